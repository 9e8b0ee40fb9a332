/*
 * Searches Markdown files for a phrase and turns the result into JSON. docs_search_run prepares
 * the query, has docs_walk_all list the files, then flattens them into one item list that parallel
 * workers read and match. Each worker fills only the slot of its own item, so the results are
 * gathered, ordered and cut to the limit after the parallel part without a lock. Query and file
 * text go through the same display form and case folding, which is what makes them comparable.
 */
#include "docs/docsearch.h"

#include "base/casefold.h"
#include "base/fd.h"
#include "base/pool.h"
#include "base/text.h"
#include "transcripts/search.h"
#include "transcripts/shells.h"
#include "transcripts/transcripts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Counted from before the folder walk, so a slow walk leaves less time for reading. It is checked
// before each file, and a file already begun is finished.
constexpr auto SEARCH_TIME = std::chrono::milliseconds(2500);
// Bytes read from the start of each file; a match further down is not counted.
constexpr size_t READ_LIMIT = 1048576;
constexpr size_t HITS_KEPT = 3;
constexpr size_t TEXT_CHARS = 240;

// Borrowed pointers into the walked roots, which must stay alive and unchanged while items are in
// use.
struct Item {
    DocsRoot const* root;
    DocFile const* file;
};

// The index is the file's place in the walk's order and settles ties when sorting.
struct Found {
    size_t index;
    DocSearchFile file;
};

// A file that is not regular (a named pipe above all) is passed over like one that cannot be
// opened.
std::optional<std::string> read_head(std::string const& path)
{
    auto opened = doc_file_open(path);
    if (opened.is_error())
        return std::nullopt;
    auto fd = opened.release_value();
    std::string out;
    char buf[65536];
    while (out.size() < READ_LIMIT) {
        // Asking for no more than what is left keeps the text from passing the limit: 16 full
        // buffers of 65536 bytes make exactly 1048576.
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, READ_LIMIT - out.size()));
        // An interrupted read is tried again; another error drops the whole file, including what
        // was already read.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Matches one file's text; the hits and the count of matching lines. Matching is by full
// case folding, which never folds a line end, so the folded text has the same lines.
void match_file(std::string const& text, std::string const& folded_query, DocSearchFile& out)
{
    auto folded = case_fold_text(text);
    // Most files end here, before the cost of splitting both texts into lines.
    if (folded.find(folded_query) == std::string::npos)
        return;
    auto lines = split_lines(text);
    auto folded_lines = split_lines(folded);
    size_t count = std::min(lines.size(), folded_lines.size());
    for (size_t i = 0; i < count; ++i) {
        if (folded_lines[i].find(folded_query) == std::string_view::npos)
            continue;
        // Counts lines, not occurrences: a line holding the query twice adds one. Counting goes on
        // after the kept hits are full.
        ++out.total;
        if (out.hits.size() >= HITS_KEPT)
            continue;
        auto trimmed = cut_chars(trim_unicode(lines[i]), TEXT_CHARS);
        auto snippet = match_snippet_folded(lines[i], folded_query);
        // Line numbers start at 1. Without a snippet, the trimmed line stands in for it.
        out.hits.push_back({ snippet ? *snippet : trimmed, trimmed, i + 1 });
    }
}

} // namespace

size_t docs_search_limit(std::optional<uint64_t> given)
{
    return static_cast<size_t>(std::clamp<uint64_t>(given.value_or(60), 1, 200));
}

DocSearchResult docs_search_run(std::vector<DocsFolder> const& folders, std::string const& query, size_t limit)
{
    DocSearchResult result;
    auto folded_query = case_fold_text(trim_unicode(display_form(query)));
    // The length is taken after folding, so a single "ß", which full case folding makes "ss", is
    // long enough. Shorter queries return an empty result before any folder is walked.
    if (char_count(folded_query) < 2)
        return result;
    auto started = std::chrono::steady_clock::now();
    auto roots = docs_walk_all(folders);
    std::vector<Item> items;
    for (auto const& r : roots)
        for (auto const& f : r.files)
            items.push_back({ &r, &f });

    std::atomic<uint64_t> searched { 0 };
    std::atomic<bool> stop { false };
    // One slot per item, sized before the workers start and never resized, so they can write
    // without a lock.
    std::vector<std::optional<DocSearchFile>> found(items.size());
    parallel_for(items.size(), [&](size_t i) {
        if (stop)
            return;
        if (std::chrono::steady_clock::now() - started > SEARCH_TIME) {
            stop = true;
            return;
        }
        auto const& it = items[i];
        // A root that ends in "/", such as "/" itself, gets no second slash.
        auto path = it.root->root + (it.root->root.ends_with('/') ? "" : "/") + it.file->path;
        auto bytes = read_head(path);
        if (!bytes)
            return;
        // Counts files that were read, whether or not they match.
        ++searched;
        DocSearchFile f;
        match_file(display_form(*bytes), folded_query, f);
        if (f.total == 0)
            return;
        f.root = it.root->root;
        f.name = it.root->name;
        f.path = it.file->path;
        f.modified_ms = it.file->modified_ms;
        found[i] = std::move(f);
    });
    std::vector<Found> all;
    for (size_t i = 0; i < found.size(); ++i)
        if (found[i])
            all.push_back({ i, std::move(*found[i]) });
    // Most matching lines first, then walk order: totals 5, 2, 5 come out as items 0, 2, 1. The
    // index also makes the order the same however the workers were scheduled.
    std::sort(all.begin(), all.end(), [](Found const& a, Found const& b) {
        return a.file.total != b.file.total ? a.file.total > b.file.total : a.index < b.index;
    });
    // Set when time ran out, when a folder's own listing was cut short, or, below, when the limit
    // drops files.
    result.truncated = stop || std::any_of(roots.begin(), roots.end(), [](DocsRoot const& r) { return r.truncated; });
    if (all.size() > limit) {
        all.resize(limit);
        result.truncated = true;
    }
    for (auto& f : all)
        result.files.push_back(std::move(f.file));
    result.searched = searched;
    return result;
}

// The total may be larger than the number of hits listed, since only the first few lines are kept.
Json docs_search_json(DocSearchResult const& result)
{
    Json files = Json::array();
    for (auto const& f : result.files) {
        Json hits = Json::array();
        for (auto const& h : f.hits) {
            Json hit = Json::object();
            hit["line"] = h.line;
            hit["snippet"] = h.snippet;
            hit["text"] = h.text;
            hits.push_back(std::move(hit));
        }
        Json j = Json::object();
        j["root"] = f.root;
        j["name"] = f.name;
        j["path"] = f.path;
        j["modified_ms"] = f.modified_ms;
        j["hits"] = std::move(hits);
        j["total"] = f.total;
        files.push_back(std::move(j));
    }
    Json out = Json::object();
    out["files"] = std::move(files);
    out["searched"] = result.searched;
    out["truncated"] = result.truncated;
    return out;
}
