#include "git/gitlog.h"

#include "base/text.h"
#include "web/row_lines.h"

#include <fmt/format.h>
#include <limits>

namespace fs = std::filesystem;

namespace {

// The number of a hunk header's range token: signs stripped, the part before the comma.
uint32_t range_number(std::string_view token, char sign)
{
    while (!token.empty() && token.front() == sign)
        token.remove_prefix(1);
    token = token.substr(0, token.find(','));
    if (!token.empty() && token.front() == '+')
        token.remove_prefix(1);
    return static_cast<uint32_t>(parse_decimal(token, std::numeric_limits<uint32_t>::max()).value_or(0));
}

Json side_value(std::optional<DiffSide> const& side)
{
    if (!side)
        return nullptr;
    Json v = Json::object();
    v["no"] = side->no;
    v["text"] = side->text;
    return v;
}

}

std::set<std::string> unpushed_commits(fs::path const& folder, UnpushedOf of, std::optional<int64_t> since)
{
    std::set<std::string> set;
    std::vector<std::string> args { "rev-list", "HEAD", "--not", "--remotes" };
    if (of == UnpushedOf::Branches) {
        auto remotes = git_run(folder, { "remote" });
        if (remotes.is_error() || trim_text(remotes.value()).empty())
            return set;
        args = { "rev-list", "--branches", "HEAD", "--not", "--remotes" };
    }
    if (since)
        args.insert(args.begin() + 1, fmt::format("--max-age={}", *since));
    auto out = git_run(folder, args);
    if (out.is_error())
        return set;
    for (auto line : split_lines(out.value()))
        if (!line.empty())
            set.emplace(line);
    return set;
}

std::vector<std::vector<std::string_view>> log_records(std::string_view text, size_t fields)
{
    std::vector<std::vector<std::string_view>> records;
    for (auto piece : split_on(text, '\x1e')) {
        while (!piece.empty() && (piece.front() == '\n' || piece.front() == '\r'))
            piece.remove_prefix(1);
        auto f = split_on(piece, '\x1f');
        if (f.size() >= fields)
            records.push_back(std::move(f));
    }
    return records;
}

uint64_t log_time_ms(std::string_view field)
{
    auto n = plus_decimal(trim_text(field), std::numeric_limits<uint64_t>::max() / 1000);
    return n ? *n * 1000 : 0;
}

std::vector<CommitInfo> parse_log_records(std::string_view text, std::set<std::string> const& unpushed)
{
    std::vector<CommitInfo> commits;
    for (auto const& fields : log_records(text, 5)) {
        CommitInfo c;
        c.hash = fields[0];
        c.short_hash = fields[1];
        c.subject = fields[2];
        c.author = fields[3];
        c.time_ms = log_time_ms(fields[4]);
        c.body = fields.size() > 5 ? trim_text(fields[5]) : std::string();
        c.pushed = !unpushed.contains(c.hash);
        commits.push_back(std::move(c));
    }
    return commits;
}

Json commit_value(CommitInfo const& c)
{
    Json v = Json::object();
    v["hash"] = c.hash;
    v["short"] = c.short_hash;
    v["subject"] = c.subject;
    v["body"] = c.body;
    v["author"] = c.author;
    v["time_ms"] = c.time_ms;
    v["pushed"] = c.pushed;
    return v;
}

Result<std::vector<CommitInfo>> git_log(fs::path const& folder, uint64_t n)
{
    auto out = TRY(git_run(folder, { "log", "-n" + std::to_string(n), LOG_FORMAT }));
    return parse_log_records(out, unpushed_commits(folder));
}

std::vector<ChangedFile> parse_diff_tree(std::string_view output)
{
    std::vector<ChangedFile> files;
    auto pieces = split_on(output, '\0');
    size_t i = 0;
    auto next = [&]() -> std::optional<std::string_view> {
        if (i >= pieces.size())
            return std::nullopt;
        return pieces[i++];
    };
    while (auto field = next()) {
        std::string status = field->empty() ? std::string() : std::string(field->substr(0, 1));
        if (status == "R" || status == "C") {
            auto old_path = next().value_or("");
            auto path = next().value_or("");
            files.push_back({ status, std::string(path), std::string(old_path) });
            continue;
        }
        auto path = next();
        if (!path)
            break;
        files.push_back({ status, std::string(*path), std::nullopt });
    }
    return files;
}

Result<std::vector<ChangedFile>> git_diff_tree(fs::path const& folder, GitEnv const& env, std::string const& a,
    std::string const& b, Renames renames)
{
    TRY(git_check_rev(a));
    TRY(git_check_rev(b));
    auto out = TRY(git_run(folder,
        { "diff-tree", "-r", "--name-status", "-z", "--no-commit-id", renames == Renames::On ? "-M" : "--no-renames", a, b }, { .env = env }));
    return parse_diff_tree(out);
}

std::string changed_files_json(std::vector<ChangedFile> files)
{
    Json list = Json::array();
    for (auto& f : files) {
        Json v = Json::object();
        v["status"] = std::move(f.status);
        v["path"] = std::move(f.path);
        v["old_path"] = f.old_path ? Json(std::move(*f.old_path)) : Json(nullptr);
        list.push_back(std::move(v));
    }
    return json_compact(list);
}

DiffView parse_diff_rows(std::string_view text, std::string const& old_path, std::string const& new_path,
    std::string const& base)
{
    DiffView view { old_path, new_path, base, false, {}, std::nullopt };
    if (text.size() > DIFF_SHOW_LIMIT) {
        view.note = fmt::format("diff too large to show ({} KB)", text.size() / 1024);
        return view;
    }
    auto lines = split_lines(text);
    for (auto line : lines) {
        if (line.starts_with("Binary files ")) {
            view.binary = true;
            view.note = "binary file";
            return view;
        }
    }
    uint32_t old_no = 0, new_no = 0;
    std::vector<DiffSide> dels, adds;
    bool in_hunk = false;
    auto pair_pending = [&] {
        for (size_t k = 0; k < std::max(dels.size(), adds.size()); ++k) {
            DiffRow row;
            if (k < dels.size())
                row.left = std::move(dels[k]);
            if (k < adds.size())
                row.right = std::move(adds[k]);
            row.kind = row.left && row.right ? "change" : row.left ? "del" : "add";
            view.rows.push_back(std::move(row));
        }
        dels.clear();
        adds.clear();
    };
    for (auto line : lines) {
        if (line.size() >= 3 && line.starts_with("@@ ")) {
            pair_pending();
            auto pieces = split_white(line.substr(3));
            auto o = range_number(pieces.size() > 0 ? pieces[0] : "-1", '-');
            auto n = range_number(pieces.size() > 1 ? pieces[1] : "+1", '+');
            old_no = o == 0 ? 0 : o - 1;
            new_no = n == 0 ? 0 : n - 1;
            if (!view.rows.empty())
                view.rows.push_back(DiffRow { "gap", std::nullopt, std::nullopt });
            in_hunk = true;
            continue;
        }
        if (!in_hunk)
            continue;
        char first = line.empty() ? ' ' : line.front();
        if (!line.empty() && first == '+') {
            adds.push_back({ ++new_no, std::string(line.substr(1)) });
        } else if (!line.empty() && first == '-') {
            dels.push_back({ ++old_no, std::string(line.substr(1)) });
        } else if (!line.empty() && first == '\\') {
            continue;
        } else {
            pair_pending();
            bool single = !line.empty() && static_cast<unsigned char>(line.front()) < 0x80;
            std::string rest = single && line.size() > 1 ? std::string(line.substr(1)) : std::string();
            ++old_no;
            ++new_no;
            view.rows.push_back(DiffRow { "same", DiffSide { old_no, rest }, DiffSide { new_no, rest } });
        }
    }
    pair_pending();
    if (view.rows.empty())
        view.note = old_path != new_path ? "renamed - content unchanged" : "no content change";
    return view;
}

Json diff_view_value(DiffView const& view)
{
    Json v = Json::object();
    v["old_path"] = view.old_path;
    v["new_path"] = view.new_path;
    v["base"] = view.base;
    v["binary"] = view.binary;
    Json rows = Json::array();
    for (auto const& r : view.rows) {
        Json row = Json::object();
        row["kind"] = r.kind;
        row["left"] = side_value(r.left);
        row["right"] = side_value(r.right);
        rows.push_back(std::move(row));
    }
    v["rows"] = std::move(rows);
    v["note"] = view.note ? Json(*view.note) : Json(nullptr);
    return v;
}

std::string diff_view_json(DiffView const& view)
{
    return json_compact(diff_view_value(view));
}

std::string diff_view_row_lines(DiffView const& view)
{
    std::string out = json_compact(diff_view_value(DiffView { view.old_path, view.new_path, view.base, view.binary, {}, view.note }));
    out.reserve(out.size() + view.rows.size() * 16);
    DiffRowLines lines;
    auto side = [](std::optional<DiffSide> const& s) -> std::optional<DiffRowLines::Side> {
        if (!s)
            return std::nullopt;
        return DiffRowLines::Side { s->no, s->text };
    };
    for (auto const& row : view.rows)
        lines.append(out, row.kind, side(row.left), side(row.right));
    return out;
}

Result<DiffView> git_diff_view(fs::path const& folder, GitEnv const& env, std::string const& a, std::string const& b,
    std::string const& old_path, std::string const& new_path, bool ignore_ws, std::string const& base)
{
    TRY(git_check_rev(a));
    TRY(git_check_rev(b));
    // The paths come from the page: a name such as "*.txt" must name that one file, never a
    // pattern that would fold several files into one view.
    std::vector<std::string> args { "--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "--no-textconv", "-M",
        "--unified=1000000" };
    if (ignore_ws)
        args.push_back("-w");
    args.insert(args.end(), { a, b, "--", old_path, new_path });
    auto out = TRY(git_run(folder, args, { .env = env }));
    return parse_diff_rows(out, old_path, new_path, base);
}

Result<std::string> first_parent(fs::path const& folder, std::string const& commit)
{
    auto out = TRY(git_run(folder, { "rev-list", "--parents", "-n1", commit }));
    auto words = split_white(out);
    return words.size() > 1 ? words[1] : std::string(EMPTY_TREE_ID);
}

// first_parent's failure, in a sentence when git does not know the commit.
static Error commit_unknown_or(fs::path const& folder, std::string const& hash, Error error)
{
    auto known = git_output(folder, { "rev-parse", "--verify", "-q", hash + "^{commit}" });
    if (!known.is_error() && known.value().code == 1)
        return Error(NO_SUCH_COMMIT_SENTENCE);
    return error;
}

Result<std::string> gv_files(fs::path const& folder, std::string const& hash)
{
    TRY(git_check_rev(hash));
    auto parent = first_parent(folder, hash);
    if (parent.is_error())
        return commit_unknown_or(folder, hash, parent.release_error());
    auto base = parent.release_value();
    auto files = TRY(git_diff_tree(folder, {}, base, hash, Renames::On));
    return changed_files_json(std::move(files));
}

Result<DiffView> gv_diff(fs::path const& folder, std::string const& hash, std::string const& file,
    std::optional<std::string> const& old_file, bool ignore_ws)
{
    TRY(git_check_rev(hash));
    auto parent = first_parent(folder, hash);
    if (parent.is_error())
        return commit_unknown_or(folder, hash, parent.release_error());
    auto base = parent.release_value();
    auto label = base == EMPTY_TREE_ID ? std::string() : base.substr(0, 8);
    return git_diff_view(folder, {}, base, hash, old_file.value_or(file), file, ignore_ws, label);
}
