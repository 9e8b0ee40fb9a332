#pragma once

// The application's own requests to model endpoints: one chat, and the list of models an
// endpoint serves, in the Anthropic Messages or the OpenAI chat format. Each request makes a
// fresh client and follows no redirect.
// Thread: any; blocking (run on the blocking pool).

#include "base/json.h"
#include "base/result.h"
#include "models/models.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ChatReply {
    std::string text;
    uint64_t tokens_in { 0 };
    uint64_t tokens_out { 0 };
    bool cut { false };
    uint64_t ms { 0 };
};

Result<ChatReply> model_chat(Entry const& entry, std::string const& model, std::optional<std::string> const& key,
    std::string const& system, std::string const& prompt, uint32_t max_tokens, std::chrono::seconds timeout);
Result<std::vector<std::string>> model_list_fetch(Entry const& entry, std::optional<std::string> const& key);

std::vector<std::string> model_ids_from_list(Json const& value);
std::string status_error_text(long status, std::string const& body);
// "404 Not Found"; "<unknown status code>" after a number without a standard phrase.
std::string status_words(long status);

// One plain HTTP(S) exchange as the requests above make it; also used by tests.
struct HttpAnswer {
    long status { 0 };
    std::string body;
};
struct HttpAsk {
    std::string method { "GET" };
    std::string url;
    std::vector<std::string> headers;
    std::string body;
    std::chrono::seconds timeout { 20 };
};
Result<HttpAnswer> http_exchange(HttpAsk const& ask);
