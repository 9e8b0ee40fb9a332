#pragma once

// The token and cost tallies of every transcript, kept in memory and in usage-cache.json in
// the data folder. The scans (tally.h) copy a record under the lock, read the file without
// it and store the result; the reports (report.h) read the cache under the lock.
// Thread: any, internally locked.

#include "base/json.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

struct Tokens {
    uint64_t input { 0 };
    uint64_t output { 0 };
    uint64_t cache_read { 0 };
    uint64_t cache_write { 0 };

    uint64_t sum() const { return input + output + cache_read + cache_write; }
    Tokens& operator+=(Tokens const& o)
    {
        input += o.input;
        output += o.output;
        cache_read += o.cache_read;
        cache_write += o.cache_write;
        return *this;
    }
    bool operator==(Tokens const&) const = default;
};

struct DayAgg {
    Tokens tokens;
    double est_tallied { 0 };
    double est_tail { 0 };
    double est_before { 0 };
};

// What has been tallied of one transcript file.
struct FileState {
    uint64_t size { 0 };
    uint64_t mtime_ms { 0 };
    uint64_t offset { 0 };
    std::string session;
    std::string cwd;
    std::map<std::string, DayAgg> days;
    double tally_base { 0 };
    double tally_last { 0 };
    bool has_tally { false };
    std::string last_id;
    std::string last_day;
    Tokens last_tokens;
    double last_est { 0 };
    uint64_t messages { 0 };
    uint64_t first_ms { 0 };
    uint64_t last_ms { 0 };
    uint64_t tally_ms { 0 };
    uint64_t untallied_until_ms { 0 };
    uint64_t ctx_tokens { 0 };
    std::string model;
    std::set<std::string> unknown_models;
};

// One record's text as the last save wrote it, with what identifies the record's contents:
// a record changes only when its file is read again, which changes its size, time or offset.
struct SavedText {
    uint64_t size { 0 };
    uint64_t mtime_ms { 0 };
    uint64_t offset { 0 };
    std::string text;
};

struct SavedTexts {
    std::map<std::string, SavedText> files;
    std::map<std::string, SavedText> agents;
};

struct Cache {
    uint32_t version { 2 };
    std::map<std::string, FileState> files;  // main transcripts by full path
    std::map<std::string, FileState> agents; // subagent transcripts by full path
};

// The cache's lock, which nobody gets before the cache file has been read: the file of a long
// history takes a good part of a second to read, so a start reads it on the first scan's
// thread and whoever asks for the usage meanwhile waits for it.
class CacheMutex {
public:
    void lock()
    {
        {
            std::unique_lock wait(m_loaded_mutex);
            m_loaded_changed.wait(wait, [&] { return m_loaded; });
        }
        m_mutex.lock();
    }
    void unlock() { m_mutex.unlock(); }
    // Until loaded() is called, lock() waits.
    void unloaded()
    {
        std::lock_guard lock(m_loaded_mutex);
        m_loaded = false;
    }
    void loaded()
    {
        {
            std::lock_guard lock(m_loaded_mutex);
            m_loaded = true;
        }
        m_loaded_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::mutex m_loaded_mutex;
    std::condition_variable m_loaded_changed;
    bool m_loaded { true };
};

// What the report works out from the cache, kept while the cache is unchanged (report.cpp).
struct UsageTotals;

class UsageState {
public:
    explicit UsageState(std::filesystem::path path, Cache cache = {});

    std::filesystem::path const path;
    CacheMutex cache_mutex;
    Cache cache;
    // Guarded by cache_mutex: counts the changes of `cache`, so that what was worked out from
    // it (`totals`) is used again until the cache moves on.
    uint64_t generation { 0 };
    std::shared_ptr<UsageTotals> totals;
    SavedTexts saved; // guarded by cache_mutex: a save formats only the records that changed
    // The text a save formatted, written to the file on a thread of its own (writing and
    // renaming a long history's cache takes tens of milliseconds a scan need not wait for);
    // the writer also keeps the memory of the last text for the next save to format into.
    std::shared_ptr<struct CacheWriter> const writer;
    std::mutex last_save_mutex;
    std::optional<std::chrono::steady_clock::time_point> last_save;
    std::atomic<bool> save_pending { false };
};

Json tokens_json(Tokens const& t);

// The cache as the file holds it, and back; none when any part of the text is unusable.
std::string cache_to_text(Cache const& cache);
// The same text, taking each unchanged record's text from `saved` and keeping the new ones there.
std::string cache_to_text(Cache const& cache, SavedTexts& saved);
std::optional<Cache> cache_from_text(std::string_view text);

// Loads prices.json into the own-price list and usage-cache.json into a new state; never
// fails (what cannot be read counts as absent).
std::shared_ptr<UsageState> usage_load(std::filesystem::path const& data_dir);
// The same, with usage-cache.json left to usage_load_cache: until that has run, whoever takes
// the cache's lock waits.
std::shared_ptr<UsageState> usage_load_later(std::filesystem::path const& data_dir);
// Reads the cache file of a state from usage_load_later into it and lets the waiters on.
void usage_load_cache(UsageState& state);
// Writes the cache file whole; a failure leaves the earlier file and is not reported.
void usage_save(UsageState& state);
// The same save, the cache's text formatted now and written to the file on a thread of its own;
// a save asked for while one is written is written after it (the newest text only).
void usage_save_in_background(UsageState& state);
// Waits until the saves asked of usage_save_in_background are in the file.
void usage_wait_for_saves(UsageState& state);
