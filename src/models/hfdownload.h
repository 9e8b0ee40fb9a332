#pragma once

// Model files from the Hugging Face site: a pasted link resolved to one .gguf file, and its
// download into "{}.part" with resume, progress events, cancel and the SHA-256 check.
// Thread: any; the transfer runs on a task of its own.

#include "base/events.h"
#include "base/json.h"
#include "base/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

inline constexpr char const* HF_MAIN_HOST = "huggingface.co";
inline constexpr char const* HF_SHORT_HOST = "hf.co";

struct HfInfo {
    std::string repo;
    std::string revision;
    std::string path;
    std::string url;
    uint64_t size { 0 };
    std::optional<std::string> sha256;
};

Json hf_info_json(HfInfo const& info);
bool hf_host_allowed(std::string const& address);
bool hf_name_ok(std::string const& text);

// The link read as the site's file, before any request: repo, revision, path and url.
Result<HfInfo> hf_link_parse(std::string const& link);
// The link read and its file found in the site's listing.
Result<HfInfo> hf_link_resolve(std::string const& link);

// Starts a download; answers its id at once. Refuses a second download into the same target
// while one runs.
Result<std::string> models_download_start(EventEmitter events, std::string const& link, std::optional<std::string> const& folder);
// Raises the cancel flag of a running download; an unknown id changes nothing.
void models_download_cancel(std::string const& id);
