/*
 * Reports whether a session's remote control is on, reading its transcript bit by bit.
 * session_remote copies the session's cached entry, reads what the file gained past the stored
 * offset, hands the complete lines to remote_scan and stores status and offset together. The cache
 * is shared between calls, so its mutex is taken twice, once to copy out and once to store.
 */
#include "console/remote.h"

#include "base/files.h"
#include "claude/paths.h"
#include "transcripts/transcripts.h"

#include <unistd.h>

// Later records overwrite earlier ones. No value means these lines say nothing on the matter, so
// the caller keeps the status it had.
std::optional<RemoteStatus> remote_scan(std::string_view lines)
{
    std::optional<RemoteStatus> status;
    size_t start = 0;
    while (start < lines.size()) {
        auto end = lines.find('\n', start);
        auto line = lines.substr(start, (end == std::string_view::npos ? lines.size() : end) - start);
        start = end == std::string_view::npos ? lines.size() : end + 1;
        // Both branches below look for one of these texts, so other lines are dropped before the
        // costlier JSON parse.
        if (line.find("bridge_status") == std::string_view::npos && line.find("Remote Control") == std::string_view::npos)
            continue;
        auto record = json_parse(line);
        if (!record || !record->is_object() || json_string(*record, "type") != "system")
            continue;
        auto content = json_text(*record, "content");
        uint64_t at_ms = entry_time_ms(*record);
        if (json_string(*record, "subtype") == "bridge_status" && content.starts_with("/remote-control is active")) {
            status = RemoteStatus { true, json_string(*record, "url"), at_ms };
        } else if (content.find("Remote Control") != std::string::npos) {
            // Content that names Remote Control with none of these words leaves the status as it
            // was.
            for (auto const* word : { "disconnected", "not started", "stopped", "ended", "expired" }) {
                if (content.find(word) != std::string::npos) {
                    status = RemoteStatus { false, std::nullopt, at_ms };
                    break;
                }
            }
        }
    }
    return status;
}

Json remote_status_json(std::optional<RemoteStatus> const& status)
{
    if (!status)
        return nullptr;
    Json out = Json::object();
    out["active"] = status->active;
    out["url"] = status->url ? Json(*status->url) : Json(nullptr);
    out["at_ms"] = status->at_ms;
    return out;
}

Json session_remote(Locked<std::map<std::string, RemoteStatusEntry>>& cache, std::string const& session_id)
{
    auto path = transcript_path(claude_projects_dir(), session_id);
    if (!path)
        return nullptr;
    std::error_code ec;
    auto size = std::filesystem::file_size(*path, ec);
    // A size that cannot be read counts as 0, which resets an entry that had advanced.
    uint64_t length = ec ? 0 : size;

    // The file is read with no lock held; the entry changes only when no other call moved
    // it on meanwhile.
    RemoteStatusEntry entry;
    {
        std::lock_guard lock(cache.mutex);
        entry = cache.value[session_id];
    }
    auto const seen = entry.offset;
    // A file shorter than the offset is not the one read before, so reading starts over.
    if (length < entry.offset)
        entry = RemoteStatusEntry {};
    if (entry.offset < length) {
        auto opened = open_regular_file(*path);
        if (!opened.is_error() && ::lseek(opened.value().fd.get(), static_cast<off_t>(entry.offset), SEEK_SET) >= 0) {
            // At most a window per look: what lies past it is read at the next.
            auto read = read_prefix(opened.value(), STATE_FILE_CAP);
            if (!read.is_error()) {
                auto rest = read.release_value();
                // A line still being written waits for the next call: with the last newline at
                // index 79 of 100 bytes, 80 are scanned and the offset grows by 80.
                auto last = rest.rfind('\n');
                if (last != std::string::npos) {
                    rest.resize(last + 1);
                    if (auto found = remote_scan(rest))
                        entry.status = found;
                    entry.offset += rest.size();
                }
            }
        }
    }
    {
        std::lock_guard lock(cache.mutex);
        auto& held = cache.value[session_id];
        // If two calls start at 500 and the first stores 800, the second drops its own result and
        // answers with the held one.
        if (held.offset == seen)
            held = entry;
        else
            entry = held;
    }
    return remote_status_json(entry.status);
}
