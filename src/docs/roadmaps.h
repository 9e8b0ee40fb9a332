#pragma once

// Roadmaps: a folder's roadmap.yaml summarised (effort done and in progress, what is blocked,
// what could start next, the decisions still open), the port of the folder's own dashboard,
// and the repositories that have no roadmap yet.
// Thread: any (blocking file reads); nothing is kept between calls.

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct RoadmapItem {
    std::string id;
    std::string title;
};

struct RoadmapSummary {
    std::string repo;
    std::string project;
    std::string tagline;
    std::string updated;
    uint32_t tasks { 0 };
    uint32_t effort_total { 0 };
    uint32_t effort_done { 0 };
    uint32_t effort_in_progress { 0 };
    float pct_done { 0 };
    std::vector<RoadmapItem> in_progress;
    uint32_t blocked { 0 };
    std::vector<RoadmapItem> next_up;
    std::vector<RoadmapItem> open_decisions;
    std::optional<uint16_t> belvane_port;
    std::optional<std::string> error;
};

// The summary of the folder's roadmap.yaml, or none when it cannot be read as UTF-8 text.
std::optional<RoadmapSummary> roadmap_read(std::string const& folder);
std::vector<RoadmapSummary> roadmaps_collect(std::vector<std::string> const& roots);
Json roadmap_summary_json(RoadmapSummary const& summary);
// The repositories under the roots in which roadmap.yaml is not a regular file.
std::vector<std::string> repos_without_roadmap(std::vector<std::string> const& roots);

// The dashboard's default port from the first line of server.py that names "--port" and
// "default=".
std::optional<uint16_t> belvane_port_of(std::string_view server_py);
