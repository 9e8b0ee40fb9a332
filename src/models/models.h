#pragma once

// The configured model endpoints of models.json: reading and writing the store, saving and
// removing entries, the address rules, the row the pages see, and the environment that points
// Claude Code at one of an entry's models.
// Thread: any; changes of the file are serialised by one process-wide lock.

#include "base/json.h"
#include "base/text.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct Model {
    std::string id;
    std::string label;
    std::optional<uint32_t> context;
    std::optional<double> input;
    std::optional<double> output;
};

struct LocalRun {
    std::string file;
    uint32_t context { 65536 };
    uint16_t port { 8091 };
    uint32_t gpu_layers { 99 };
    std::optional<std::string> template_; // null: unchecked; "": the model's own serves; else a path
    std::optional<std::string> source;
};

struct Entry {
    std::string id;
    std::string name;
    std::string kind { "anthropic" };
    std::string address;
    std::optional<std::string> key; // sealed
    std::vector<Model> models;
    std::optional<LocalRun> local;
};

struct Store {
    std::vector<Entry> entries;
};

// The store as the file holds it; an absent or unreadable file reads as an empty store.
Store models_store_read(std::filesystem::path const& data_dir);
// A models.json that does not read cleanly still holds the person's entries and sealed keys:
// it is kept under another name (with its WARN line) at start and before a write replaces it.
void models_store_set_aside_damaged(std::filesystem::path const& data_dir);
// Writes the whole store through models.json.tmp and a rename. A models.json that does not
// read cleanly is first set aside beside it (".unreadable-" and the time), so the keys it
// holds are never overwritten by an empty store.
Result<void> models_store_write(std::filesystem::path const& data_dir, Store const& store);
std::string models_store_text(Store const& store);

// The first entry with that id, or "That model entry is not there any more.".
Result<Entry> model_entry_find(std::filesystem::path const& data_dir, std::string const& entry_id);
Result<void> local_run_update(std::filesystem::path const& data_dir, std::string const& entry_id, LocalRun const& run);
// An entry as a page sends it; the error is the reader's reason, for the argument sentence.
Result<Entry> model_entry_from_value(Json const& value);

// The checks and normalisation of an entry's address before it is stored or asked.
Result<std::string> model_address_check(std::string const& kind, std::string const& address);
// The scheme, host and port of an address as the HTTP client reads them ("https://h:443").
std::optional<std::string> address_origin(std::string const& address);
// A key goes over plain http only to this computer; elsewhere https is required.
Result<void> key_transport_check(std::string const& address);

struct Locality {
    bool local { false };
    std::string says;
};
Locality endpoint_locality(std::string const& address);

// A text's own key, sealed; injected so tests and builds without sealing can stand in.
using Sealer = std::function<Result<std::string>(std::string const&)>;

struct SaveOutcome {
    Entry entry;
};
// Checks, tidies and stores one entry; `key`: none keeps, blank removes, text seals anew.
Result<Entry> models_save(std::filesystem::path const& data_dir, Entry entry, std::optional<std::string> const& key,
    Sealer const& seal);
Result<void> models_remove(std::filesystem::path const& data_dir, std::string const& id);

// An entry's row for the pages; `state` is the local server's state word.
Json models_view_json(Entry const& entry, std::string const& state);

// A model file's name made into a model name ("Meta-Llama-3.1-8B.Q4_K_M.gguf" gives
// "meta-llama-3.1-8b").
std::string model_alias_from_file(std::string const& file);

struct ModelEnv {
    Json settings; // an object of texts, in a fixed order
    std::vector<std::pair<std::string, std::string>> secret;
};

ModelEnv model_env_unchecked(Entry const& entry, std::string const& model_id, std::optional<std::string> const& opened_key);
Result<ModelEnv> model_env(Entry const& entry, std::string const& model_id, std::optional<std::string> const& opened_key);

// The entry and its key opened, or the sentence of either step.
struct OpenedEntry {
    Entry entry;
    std::optional<std::string> key;
};
Result<OpenedEntry> model_entry_open(std::filesystem::path const& data_dir, std::string const& entry_id);
// The requested model when the entry lists it, else the entry's first; none without models.
std::optional<std::string> model_check_pick(Entry const& entry, std::optional<std::string> const& requested);

struct ClaudeResult {
    std::string text;
    uint64_t turns { 0 };
};
// Reads what an unattended `claude -p --output-format json` printed: the answer, or why none.
Result<ClaudeResult> claude_result_parse(std::string_view out, std::string_view err);

