#pragma once

// A session's digest, made from the end of its transcript: its task list, subagents, latest
// turn, permission mode, pictures in tool results and background shells. Background shells
// before the tail window are scanned incrementally, the scan's progress kept per transcript.
// Thread: any; the digest cache, the prefix cache and the session shell cache each have their
// own lock, held only to look up, insert or empty.

#include "transcripts/shells.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct DigestTask {
    std::string id;
    std::string subject;
    std::string status;
    std::string active;
};

struct DigestAgent {
    std::string id;
    std::string description;
    std::string kind;
    std::string status { "running" };
    uint64_t started_ms { 0 };
    uint64_t ended_ms { 0 };
};

struct WalkFile {
    std::string path;
    uint32_t edits { 1 };
    bool created { false };
};

struct WalkCommand {
    std::string command;
    bool ok { true };
    bool pending { true };
    bool test { false };
};

struct Walk {
    std::string prompt;
    uint64_t started_ms { 0 };
    uint64_t ended_ms { 0 };
    std::vector<WalkFile> files;
    std::vector<WalkCommand> commands;
    uint32_t tests_run { 0 };
    uint32_t tests_failed { 0 };
    uint32_t tool_calls { 0 };
    std::string summary;
};

struct SessionDigest {
    std::vector<DigestTask> tasks;
    std::vector<DigestAgent> agents;
    std::optional<Walk> walk;
    std::optional<std::string> permission_mode;
    uint32_t images { 0 };
    std::vector<ShellRecord> shells;
};

Json session_digest_json(SessionDigest const& digest);

// A fresh digest of the transcript (never fails; an unreadable file gives the empty digest).
SessionDigest digest_parse(std::filesystem::path const& path);
// The digest through the cache, parsed again only when the file's time or size changed.
SessionDigest digest_build(std::filesystem::path const& path);

// How many bytes before the tail the prefix scans have read, all transcripts together, since
// the process started (for tests and the bench).
uint64_t digest_prefix_bytes_scanned();
