#pragma once

// The documents panel's search: the text of every listed Markdown file, read by a few worker
// threads within a time budget, each file reported with its number of matching lines and the
// first three of them.
// Thread: any; the workers share only atomic counters and a stop flag.

#include "base/json.h"
#include "docs/docs.h"

#include <cstdint>
#include <string>
#include <vector>

struct DocHit {
    std::string snippet;
    std::string text;
    uint64_t line { 0 };
};

struct DocSearchFile {
    std::string root;
    std::string name;
    std::string path;
    std::vector<DocHit> hits;
    uint64_t modified_ms { 0 };
    uint64_t total { 0 };
};

struct DocSearchResult {
    std::vector<DocSearchFile> files;
    uint64_t searched { 0 };
    bool truncated { false };
};

// The command's limit: 60 when absent, then at least 1 and at most 200.
size_t docs_search_limit(std::optional<uint64_t> given);

DocSearchResult docs_search_run(std::vector<DocsFolder> const& folders, std::string const& query, size_t limit);
Json docs_search_json(DocSearchResult const& result);
