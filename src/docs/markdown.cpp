#include "docs/markdown.h"
#include "base/text.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
extern "C" {
// The footnote fields (a definition's label, a reference's definition) are reachable only
// through the node structure itself.
#include <cmark-gfm/node.h>
}
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// The deepest nesting of elements the output keeps: lists and quotes deeper than this are
// written as their marker text, deeper raw HTML gives its content to its parent. Parsing
// (ours and the page's) costs time that grows with the depth at every element.
constexpr size_t MARKDOWN_MAX_DEPTH = 256;
// Lists and quotes stop a little short of it, leaving room inside the deepest item for a
// paragraph, its inline elements and a line break.
constexpr size_t CONTAINER_MAX_DEPTH = MARKDOWN_MAX_DEPTH - 8;

// --- small text helpers ---

void escape_text(std::string& out, std::string_view s)
{
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

void escape_attr(std::string& out, std::string_view s)
{
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
}

// --- stage 1: the metadata block at the very start ---

// The text after a leading YAML block opened by a line "---" and closed by "---" or "...";
// the text unchanged when it has none.
std::string_view cut_front_matter(std::string_view text)
{
    auto line_end = [&](size_t from) {
        auto nl = text.find('\n', from);
        return nl == std::string_view::npos ? text.size() : nl;
    };
    auto line_is = [&](size_t from, size_t to, std::string_view want) {
        auto line = text.substr(from, to - from);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        return line == want;
    };
    size_t first_end = line_end(0);
    if (first_end == text.size() || !line_is(0, first_end, "---"))
        return text;
    size_t pos = first_end + 1;
    while (pos <= text.size()) {
        size_t end = line_end(pos);
        if (line_is(pos, end, "---") || line_is(pos, end, "..."))
            return end >= text.size() ? std::string_view {} : text.substr(end + 1);
        if (end >= text.size())
            break;
        pos = end + 1;
    }
    return text;
}

// --- stage 1b: structure too deep or too wide to lay out ---

// Tables wider than this are left as the paragraph of their text: no page lays them out,
// and the table parser's cost grows with the square of a row's cells.
constexpr size_t MAX_TABLE_COLUMNS = 1000;

// The columns a line would give as a table row: its cells between pipes, the pipes at its
// ends (after blanks and quote markers) not counted.
size_t row_columns(std::string_view line)
{
    size_t b = 0, e = line.size();
    while (b < e && (line[b] == ' ' || line[b] == '\t' || line[b] == '>'))
        ++b;
    while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t' || line[e - 1] == '\r'))
        --e;
    auto body = line.substr(b, e - b);
    size_t pipes = static_cast<size_t>(std::count(body.begin(), body.end(), '|'));
    if (pipes == 0)
        return 1;
    size_t ends = (body.front() == '|' ? 1 : 0) + (body.size() > 1 && body.back() == '|' ? 1 : 0);
    return pipes + 1 - std::min(ends, pipes + 1);
}

// A delimiter row: pipes, dashes, colons and blanks only (after quote markers), at least
// one pipe and one dash.
bool delimiter_row(std::string_view line)
{
    bool pipe = false, dash = false;
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>'))
        ++i;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '|')
            pipe = true;
        else if (c == '-')
            dash = true;
        else if (c != ':' && c != ' ' && c != '\t' && c != '\r')
            return false;
    }
    return pipe && dash;
}

// Where a line's run of list and quote markers passes the depth cap: the offset of the
// marker (for "12." its delimiter) that a backslash turns into text; npos when it does not.
// A quote costs one element, a list two (the list and its item). A line that is only a
// thematic break ("- - - -") is left alone.
size_t deep_marker(std::string_view line)
{
    size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ')
        ++i;
    auto blank_at = [&](size_t at) { return at >= line.size() || line[at] == ' ' || line[at] == '\t' || line[at] == '\r'; };
    size_t cost = 0;
    size_t first = i;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        size_t width = 0, escape_at = i, add = 2;
        char c = line[i];
        if (c == '>') {
            width = 1;
            add = 1;
        } else if ((c == '-' || c == '+' || c == '*') && blank_at(i + 1)) {
            width = 1;
        } else if (c >= '0' && c <= '9') {
            size_t d = i;
            while (d < line.size() && d - i < 9 && line[d] >= '0' && line[d] <= '9')
                ++d;
            if (d >= line.size() || (line[d] != '.' && line[d] != ')') || !blank_at(d + 1))
                break;
            width = d + 1 - i;
            escape_at = d;
        } else {
            break;
        }
        if (cost + add > CONTAINER_MAX_DEPTH) {
            auto rest = line.substr(first);
            char rule = rest.empty() ? 0 : rest[0];
            bool thematic = (rule == '-' || rule == '*' || rule == '_')
                && rest.find_first_not_of(std::string { rule, ' ', '\t', '\r' }) == std::string_view::npos;
            return thematic ? std::string_view::npos : escape_at;
        }
        cost += add;
        i += width;
    }
    return std::string_view::npos;
}

// The text with two kinds of structure left as text by a backslash, which reads the same:
// list and quote markers past the depth cap at the start of a line, and the delimiter row of
// every table that has a row over the column limit (the table parser never takes it up).
// Lines inside fenced code are left alone.
std::string cap_structure(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (size_t at = 0; at <= text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    auto blank = [](std::string_view l) {
        return std::all_of(l.begin(), l.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '>'; });
    };
    std::vector<size_t> broken; // offsets that get a backslash, in order
    char fence = 0;
    size_t fence_len = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        auto l = lines[i];
        size_t ind = 0;
        while (ind < l.size() && ind < 4 && l[ind] == ' ')
            ++ind;
        if (ind < 4 && ind < l.size() && (l[ind] == '`' || l[ind] == '~')) {
            size_t run = 0;
            while (ind + run < l.size() && l[ind + run] == l[ind])
                ++run;
            if (run >= 3 && (!fence || (l[ind] == fence && run >= fence_len))) {
                if (fence) {
                    fence = 0;
                } else {
                    fence = l[ind];
                    fence_len = run;
                }
                continue;
            }
        }
        if (fence)
            continue;
        if (auto deep = deep_marker(l); deep != std::string_view::npos) {
            broken.push_back(static_cast<size_t>(l.data() - text.data()) + deep);
            continue;
        }
        if (i == 0 || !delimiter_row(l) || blank(lines[i - 1]))
            continue;
        size_t widest = std::max(row_columns(lines[i - 1]), row_columns(l));
        size_t end = i + 1;
        for (; end < lines.size() && !blank(lines[end]); ++end)
            widest = std::max(widest, row_columns(lines[end]));
        if (widest > MAX_TABLE_COLUMNS)
            broken.push_back(static_cast<size_t>(l.data() - text.data()) + l.find('-'));
        i = end - 1;
    }
    std::string out;
    out.reserve(text.size() + broken.size());
    size_t from = 0;
    for (auto at : broken) {
        out.append(text.substr(from, at - from));
        out += '\\';
        from = at;
    }
    out.append(text.substr(from));
    return out;
}

// --- stage 2: our renderer ---

struct ParserFree {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
    void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

std::string_view chunk_text(cmark_chunk const& c)
{
    return c.data ? std::string_view(reinterpret_cast<char const*>(c.data), static_cast<size_t>(c.len)) : std::string_view {};
}

std::string_view type_name(cmark_node* n)
{
    auto const* s = cmark_node_get_type_string(n);
    return s ? std::string_view(s) : std::string_view {};
}

constexpr std::array<std::pair<char const*, char const*>, 5> ALERTS { {
    { "[!NOTE]", "markdown-alert-note" },
    { "[!TIP]", "markdown-alert-tip" },
    { "[!IMPORTANT]", "markdown-alert-important" },
    { "[!WARNING]", "markdown-alert-warning" },
    { "[!CAUTION]", "markdown-alert-caution" },
} };

class Renderer {
public:
    explicit Renderer(std::string& out)
        : m_out(out)
    {
    }

    void render_document(cmark_node* doc)
    {
        // The parser moves footnote definitions to the end; they are written back where the
        // text has them, by their first line.
        std::vector<cmark_node*> blocks, defs;
        for (auto* c = cmark_node_first_child(doc); c; c = cmark_node_next(c))
            (cmark_node_get_type(c) == CMARK_NODE_FOOTNOTE_DEFINITION ? defs : blocks).push_back(c);
        // A reference is one only when its definition exists: without definitions there is
        // nothing to number, and the walk through the whole tree is saved.
        if (!defs.empty())
            number_footnotes(doc);
        std::stable_sort(defs.begin(), defs.end(),
            [](cmark_node* a, cmark_node* b) { return cmark_node_get_start_line(a) < cmark_node_get_start_line(b); });
        size_t d = 0;
        for (auto* b : blocks) {
            while (d < defs.size() && cmark_node_get_start_line(defs[d]) < cmark_node_get_start_line(b))
                render_tree(defs[d++]);
            render_tree(b);
        }
        while (d < defs.size())
            render_tree(defs[d++]);
    }

private:
    std::string& m_out;
    std::map<std::string, int, std::less<>> m_numbers;
    std::unordered_set<cmark_node*> m_skip;
    int m_in_image { 0 };
    bool m_table_body_open { false };
    // Open block elements of lists, quotes and footnotes; past the cap a list or quote opens
    // no element and its markers are written as text, so the page's parse stays shallow.
    size_t m_depth { 0 };
    cmark_node* m_flat_root { nullptr };

    // 1, 2, 3 ... in the order in which the labels are first referred to.
    void number_footnotes(cmark_node* doc)
    {
        std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc));
        cmark_event_type ev;
        while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
            auto* n = cmark_iter_get_node(it.get());
            if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_FOOTNOTE_REFERENCE || !n->parent_footnote_def)
                continue;
            auto label = std::string(chunk_text(n->parent_footnote_def->as.literal));
            if (!m_numbers.count(label))
                m_numbers.emplace(label, static_cast<int>(m_numbers.size()) + 1);
        }
    }

    int number_of(std::string_view label) const
    {
        auto it = m_numbers.find(label);
        return it == m_numbers.end() ? 0 : it->second;
    }

    static bool tight_paragraph(cmark_node* para)
    {
        auto* item = cmark_node_parent(para);
        if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM)
            return false;
        auto* list = cmark_node_parent(item);
        return list && cmark_node_get_list_tight(list);
    }

    // The alert class of a block quote whose first line is an alert marker, with the marker's
    // nodes put on the skip list; nullptr otherwise.
    char const* alert_of(cmark_node* quote)
    {
        auto* para = cmark_node_first_child(quote);
        if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH)
            return nullptr;
        std::string first;
        std::vector<cmark_node*> marker;
        cmark_node* brk = nullptr;
        for (auto* c = cmark_node_first_child(para); c; c = cmark_node_next(c)) {
            auto t = cmark_node_get_type(c);
            if (t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK) {
                brk = c;
                break;
            }
            if (t != CMARK_NODE_TEXT)
                return nullptr;
            first += cmark_node_get_literal(c) ? cmark_node_get_literal(c) : "";
            marker.push_back(c);
        }
        while (!first.empty() && (first.back() == ' ' || first.back() == '\t'))
            first.pop_back();
        for (auto const& [word, cls] : ALERTS) {
            if (!ascii_iequal(first, word))
                continue;
            if (!brk) {
                m_skip.insert(para); // the marker was the whole paragraph
            } else {
                m_skip.insert(marker.begin(), marker.end());
                m_skip.insert(brk);
            }
            return cls;
        }
        return nullptr;
    }

    void cell_open(cmark_node* cell)
    {
        auto* row = cmark_node_parent(cell);
        auto* table = row ? cmark_node_parent(row) : nullptr;
        bool header = row && type_name(row) == "table_header";
        m_out += header ? "<th" : "<td";
        if (table) {
            size_t index = 0;
            for (auto* c = cmark_node_first_child(row); c && c != cell; c = cmark_node_next(c))
                ++index;
            auto columns = cmark_gfm_extensions_get_table_columns(table);
            auto* aligns = cmark_gfm_extensions_get_table_alignments(table);
            if (aligns && index < columns) {
                switch (aligns[index]) {
                case 'l': m_out += " style=\"text-align: left\""; break;
                case 'c': m_out += " style=\"text-align: center\""; break;
                case 'r': m_out += " style=\"text-align: right\""; break;
                default: break;
                }
            }
        }
        m_out += '>';
    }

    void enter_extension(cmark_node* n, std::string_view type)
    {
        if (type == "table") {
            m_out += "<table>\n";
            m_table_body_open = false;
        } else if (type == "table_header") {
            m_out += "<thead>\n<tr>\n";
        } else if (type == "table_row") {
            if (!m_table_body_open) {
                m_out += "<tbody>\n";
                m_table_body_open = true;
            }
            m_out += "<tr>\n";
        } else if (type == "table_cell") {
            cell_open(n);
        } else if (type == "strikethrough") {
            m_out += "<del>";
        }
    }

    void exit_extension(cmark_node* n, std::string_view type)
    {
        if (type == "table") {
            if (m_table_body_open)
                m_out += "</tbody>\n";
            m_out += "</table>\n";
            m_table_body_open = false;
        } else if (type == "table_header") {
            m_out += "</tr>\n</thead>\n";
        } else if (type == "table_row") {
            m_out += "</tr>\n";
        } else if (type == "table_cell") {
            auto* row = cmark_node_parent(n);
            m_out += row && type_name(row) == "table_header" ? "</th>\n" : "</td>\n";
        } else if (type == "strikethrough") {
            m_out += "</del>";
        }
    }

    void render_tree(cmark_node* root)
    {
        std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(root));
        cmark_event_type ev;
        while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
            auto* n = cmark_iter_get_node(it.get());
            bool entering = ev == CMARK_EVENT_ENTER;
            if (m_skip.count(n)) {
                // A skipped container is left whole: jump to its end and pass that too.
                if (entering && cmark_node_first_child(n))
                    cmark_iter_reset(it.get(), n, CMARK_EVENT_EXIT);
                continue;
            }
            if (m_in_image > 0 && n->type != CMARK_NODE_IMAGE) {
                // Inside a picture only the plain text makes its alt text.
                auto t = cmark_node_get_type(n);
                if (entering && (t == CMARK_NODE_TEXT || t == CMARK_NODE_CODE || t == CMARK_NODE_HTML_INLINE))
                    escape_attr(m_out, cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "");
                else if (entering && (t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK))
                    m_out += ' ';
                continue;
            }
            visit(n, entering);
        }
    }

    // Whether a list or quote that would open `cost` more elements is written as text: it
    // lies inside one written so, or it would pass the cap. The first such container is
    // remembered until its end.
    bool flat(cmark_node* n, bool entering, size_t cost)
    {
        if (m_flat_root) {
            if (!entering && n == m_flat_root)
                m_flat_root = nullptr;
            return true;
        }
        if (entering && m_depth + cost > CONTAINER_MAX_DEPTH) {
            m_flat_root = n;
            return true;
        }
        return false;
    }

    // A container written as text starts a new line unless it is the first in its parent.
    void flat_break(cmark_node* n)
    {
        if (cmark_node_previous(n))
            m_out += "<br />\n";
    }

    void flat_marker(cmark_node* item)
    {
        flat_break(item);
        auto const& marker = item->as.list;
        if (marker.list_type == CMARK_ORDERED_LIST) {
            m_out += std::to_string(marker.start);
            m_out += marker.delimiter == CMARK_PAREN_DELIM ? ") " : ". ";
        } else {
            m_out += static_cast<char>(marker.bullet_char ? marker.bullet_char : '-');
            m_out += ' ';
        }
        if (type_name(item) == "tasklist")
            m_out += cmark_gfm_extensions_get_tasklist_item_checked(item) ? "[x] " : "[ ] ";
    }

    void visit(cmark_node* n, bool entering)
    {
        auto literal = [&] { return std::string_view(cmark_node_get_literal(n) ? cmark_node_get_literal(n) : ""); };
        auto type = cmark_node_get_type(n);
        if (type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_LIST || type == CMARK_NODE_ITEM) {
            if (flat(n, entering, type == CMARK_NODE_LIST ? 2 : 1)) {
                if (entering && type == CMARK_NODE_BLOCK_QUOTE) {
                    flat_break(n);
                    m_out += "&gt; ";
                } else if (entering && type == CMARK_NODE_ITEM) {
                    flat_marker(n);
                } else if (entering) {
                    flat_break(n);
                }
                return;
            }
            if (entering)
                ++m_depth;
            else
                --m_depth;
        }
        if (type == CMARK_NODE_PARAGRAPH && m_flat_root) {
            // Inside containers written as text, paragraphs are lines of that text.
            if (entering && cmark_node_previous(n))
                m_out += "<br />\n";
            return;
        }
        switch (type) {
        case CMARK_NODE_DOCUMENT:
            break;
        case CMARK_NODE_BLOCK_QUOTE:
            if (entering) {
                auto const* cls = alert_of(n);
                m_out += cls ? std::string("<blockquote class=\"") + cls + "\">\n" : std::string("<blockquote>\n");
            } else {
                m_out += "</blockquote>\n";
            }
            break;
        case CMARK_NODE_LIST:
            if (entering) {
                if (cmark_node_get_list_type(n) == CMARK_ORDERED_LIST) {
                    int start = cmark_node_get_list_start(n);
                    m_out += start == 1 ? std::string("<ol>\n") : "<ol start=\"" + std::to_string(start) + "\">\n";
                } else {
                    m_out += "<ul>\n";
                }
            } else {
                m_out += cmark_node_get_list_type(n) == CMARK_ORDERED_LIST ? "</ol>\n" : "</ul>\n";
            }
            break;
        case CMARK_NODE_ITEM:
            if (entering) {
                m_out += "<li>";
                if (type_name(n) == "tasklist")
                    m_out += cmark_gfm_extensions_get_tasklist_item_checked(n)
                        ? "<input type=\"checkbox\" disabled=\"\" checked=\"\" /> "
                        : "<input type=\"checkbox\" disabled=\"\" /> ";
            } else {
                m_out += "</li>\n";
            }
            break;
        case CMARK_NODE_HEADING: {
            char tag[4] = { 'h', static_cast<char>('0' + std::clamp(cmark_node_get_heading_level(n), 1, 6)), '>', 0 };
            m_out += entering ? "<" : "</";
            m_out += tag;
            if (!entering)
                m_out += '\n';
            break;
        }
        case CMARK_NODE_CODE_BLOCK: {
            std::string_view info = cmark_node_get_fence_info(n) ? cmark_node_get_fence_info(n) : "";
            auto word = info.substr(0, info.find_first_of(" \t"));
            if (word.empty()) {
                m_out += "<pre><code>";
            } else {
                m_out += "<pre><code class=\"language-";
                escape_attr(m_out, word);
                m_out += "\">";
            }
            escape_text(m_out, literal());
            m_out += "</code></pre>\n";
            break;
        }
        case CMARK_NODE_HTML_BLOCK:
            m_out += literal();
            break;
        case CMARK_NODE_CUSTOM_BLOCK:
        case CMARK_NODE_CUSTOM_INLINE: {
            auto const* s = entering ? cmark_node_get_on_enter(n) : cmark_node_get_on_exit(n);
            m_out += s ? s : "";
            break;
        }
        case CMARK_NODE_THEMATIC_BREAK:
            m_out += "<hr />\n";
            break;
        case CMARK_NODE_PARAGRAPH:
            if (tight_paragraph(n))
                break;
            m_out += entering ? "<p>" : "</p>\n";
            break;
        case CMARK_NODE_TEXT:
            escape_text(m_out, literal());
            break;
        case CMARK_NODE_LINEBREAK:
            m_out += "<br />\n";
            break;
        case CMARK_NODE_SOFTBREAK:
            m_out += '\n';
            break;
        case CMARK_NODE_CODE:
            m_out += "<code>";
            escape_text(m_out, literal());
            m_out += "</code>";
            break;
        case CMARK_NODE_HTML_INLINE:
            m_out += literal();
            break;
        case CMARK_NODE_EMPH:
            m_out += entering ? "<em>" : "</em>";
            break;
        case CMARK_NODE_STRONG:
            m_out += entering ? "<strong>" : "</strong>";
            break;
        case CMARK_NODE_LINK:
            if (entering) {
                m_out += "<a href=\"";
                escape_attr(m_out, cmark_node_get_url(n) ? cmark_node_get_url(n) : "");
                auto const* title = cmark_node_get_title(n);
                if (title && *title) {
                    m_out += "\" title=\"";
                    escape_attr(m_out, title);
                }
                m_out += "\">";
            } else {
                m_out += "</a>";
            }
            break;
        case CMARK_NODE_IMAGE:
            if (entering) {
                m_out += "<img src=\"";
                escape_attr(m_out, cmark_node_get_url(n) ? cmark_node_get_url(n) : "");
                m_out += "\" alt=\"";
                ++m_in_image;
            } else {
                --m_in_image;
                m_out += '"';
                auto const* title = cmark_node_get_title(n);
                if (title && *title) {
                    m_out += " title=\"";
                    escape_attr(m_out, title);
                    m_out += '"';
                }
                m_out += " />";
            }
            break;
        case CMARK_NODE_FOOTNOTE_DEFINITION:
            if (entering) {
                auto label = chunk_text(n->as.literal);
                m_out += "<div class=\"footnote-definition\" id=\"";
                escape_attr(m_out, label);
                m_out += "\"><sup class=\"footnote-definition-label\">";
                m_out += std::to_string(number_of(label));
                m_out += "</sup>\n";
            } else {
                m_out += "</div>\n";
            }
            break;
        case CMARK_NODE_FOOTNOTE_REFERENCE: {
            auto label = n->parent_footnote_def ? chunk_text(n->parent_footnote_def->as.literal) : literal();
            m_out += "<sup class=\"footnote-reference\"><a href=\"#";
            escape_attr(m_out, label);
            m_out += "\">";
            m_out += std::to_string(number_of(label));
            m_out += "</a></sup>";
            break;
        }
        default:
            if (entering)
                enter_extension(n, type_name(n));
            else
                exit_extension(n, type_name(n));
            break;
        }
    }
};

// --- stage 3: the sanitiser ---

struct Policy {
    std::unordered_set<std::string> elements;
    std::unordered_set<std::string> generic;
    std::unordered_map<std::string, std::unordered_set<std::string>> per_element;
    std::unordered_set<std::string> void_elements;
};

Policy const& html_sanitizer()
{
    static Policy const* policy = [] {
        auto* p = new Policy;
        for (auto const* e : { "a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo", "blockquote", "br",
                 "caption", "center", "cite", "code", "col", "colgroup", "data", "dd", "del", "details", "dfn", "div", "dl",
                 "dt", "em", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr",
                 "i", "img", "input", "ins", "kbd", "li", "map", "mark", "nav", "ol", "p", "pre", "q", "rp", "rt", "rtc",
                 "ruby", "s", "samp", "small", "span", "strike", "strong", "sub", "summary", "sup", "table", "tbody", "td",
                 "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr" })
            p->elements.insert(e);
        p->generic = { "lang", "title", "id", "align" };
        p->per_element = {
            { "a", { "href", "hreflang" } },
            { "bdo", { "dir" } },
            { "blockquote", { "cite", "class" } },
            { "code", { "class" } },
            { "col", { "align", "char", "charoff", "span" } },
            { "colgroup", { "align", "char", "charoff", "span" } },
            { "del", { "cite", "datetime" } },
            { "div", { "class" } },
            { "hr", { "align", "size", "width" } },
            { "img", { "align", "alt", "height", "src", "width" } },
            { "input", { "checked" } },
            { "ins", { "cite", "datetime" } },
            { "ol", { "start" } },
            { "q", { "cite" } },
            { "sup", { "class" } },
            { "table", { "align", "char", "charoff", "summary" } },
            { "tbody", { "align", "char", "charoff" } },
            { "td", { "align", "char", "charoff", "colspan", "headers", "rowspan" } },
            { "tfoot", { "align", "char", "charoff" } },
            { "th", { "align", "char", "charoff", "colspan", "headers", "rowspan", "scope" } },
            { "thead", { "align", "char", "charoff" } },
            { "tr", { "align", "char", "charoff" } },
        };
        p->void_elements = { "area", "br", "col", "hr", "img", "input", "wbr" };
        return p;
    }();
    return *policy;
}

constexpr std::string_view ID_PREFIX = "user-content-";

std::string element_name(GumboNode const* node)
{
    auto const& el = node->v.element;
    if (el.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(el.tag);
    GumboStringPiece piece = el.original_tag;
    if (!piece.data || piece.length == 0)
        return {};
    gumbo_tag_from_original_text(&piece);
    return ascii_lower(std::string_view(piece.data, piece.length));
}

bool is_html_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

struct OutAttr {
    std::string name;
    std::string value;
};

void sanitize_attributes(std::string const& tag, GumboElement const& el, Policy const& policy, std::vector<OutAttr>& out)
{
    out.clear();
    auto allowed_here = policy.per_element.find(tag);
    for (unsigned i = 0; i < el.attributes.length; ++i) {
        auto const* a = static_cast<GumboAttribute const*>(el.attributes.data[i]);
        if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE)
            continue;
        std::string name = a->name;
        bool ok = policy.generic.count(name) || (allowed_here != policy.per_element.end() && allowed_here->second.count(name));
        if (ok)
            out.push_back({ name, a->value ? a->value : "" });
    }
    if (tag == "input") {
        out.push_back({ "type", "checkbox" });
        out.push_back({ "disabled", "" });
    }
    if (tag == "a")
        out.push_back({ "rel", "noopener noreferrer" });
    for (auto& a : out)
        if (a.name == "id" && a.value.compare(0, ID_PREFIX.size(), ID_PREFIX) != 0)
            a.value = std::string(ID_PREFIX) + a.value;
    std::vector<OutAttr> kept;
    kept.reserve(out.size());
    for (auto& a : out) {
        auto verdict = html_attribute_filter(tag, a.name, a.value);
        if (verdict.drop)
            continue;
        if (verdict.value)
            a.value = std::move(*verdict.value);
        if ((a.name == "href" || a.name == "src") && !html_address_allowed(a.value))
            continue;
        kept.push_back(std::move(a));
    }
    out = std::move(kept);
}

// The memory of one parse: the parser's many small blocks (a node, a string, a list each)
// are cut from large chunks and all go back at once with the arena, in place of one malloc
// and one free apiece. Blocks the parser gives back early stay taken until then. The chunks
// start zeroed: the parser reads a few fields of new blocks before it sets them, and zeroes
// make what it then does the same on every run.
class ParseArena {
public:
    static void* allocate(void* self, size_t size) { return static_cast<ParseArena*>(self)->take(size); }
    static void release(void*, void*) { }

private:
    static constexpr size_t CHUNK = size_t { 1 } << 20;
    static constexpr size_t ALIGN = alignof(std::max_align_t);
    std::vector<std::unique_ptr<std::byte[]>> m_chunks;
    std::byte* m_next { nullptr };
    size_t m_left { 0 };

    void* take(size_t size)
    {
        size = (std::max<size_t>(size, 1) + ALIGN - 1) & ~(ALIGN - 1);
        if (size > CHUNK / 4) // a large block gets a chunk of its own
            return m_chunks.emplace_back(std::make_unique<std::byte[]>(size)).get();
        if (size > m_left) {
            m_next = m_chunks.emplace_back(std::make_unique<std::byte[]>(CHUNK)).get();
            m_left = CHUNK;
        }
        void* at = m_next;
        m_next += size;
        m_left -= size;
        return at;
    }
};

} // namespace

AttributeVerdict html_attribute_filter(std::string_view element, std::string_view attribute, std::string_view value)
{
    if (attribute == "class" && (element == "code" || element == "blockquote" || element == "div" || element == "sup")) {
        std::string_view prefix = element == "code" ? "language-" : element == "blockquote" ? "markdown-alert-" : "footnote-";
        std::string kept;
        size_t i = 0;
        while (i < value.size()) {
            while (i < value.size() && is_html_space(value[i]))
                ++i;
            size_t start = i;
            while (i < value.size() && !is_html_space(value[i]))
                ++i;
            auto piece = value.substr(start, i - start);
            if (piece.empty() || piece.compare(0, prefix.size(), prefix) != 0 || piece.size() < prefix.size())
                continue;
            bool clean = std::all_of(piece.begin(), piece.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '+'
                    || c == '-' || c == '.' || c == '_';
            });
            if (!clean)
                continue;
            if (!kept.empty())
                kept += ' ';
            kept += piece;
        }
        if (kept.empty())
            return { true, std::nullopt };
        return { false, std::move(kept) };
    }
    if (attribute == "align") {
        if (ascii_iequal(value, "left") || ascii_iequal(value, "right") || ascii_iequal(value, "center"))
            return {};
        return { true, std::nullopt };
    }
    if (element == "img" && (attribute == "width" || attribute == "height")) {
        auto digits = value;
        if (digits.size() >= 1 && digits.back() == '%')
            digits.remove_suffix(1);
        else if (digits.size() >= 2 && digits.substr(digits.size() - 2) == "px")
            digits.remove_suffix(2);
        bool ok = !digits.empty() && digits.size() <= 5
            && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (ok)
            return {};
        return { true, std::nullopt };
    }
    return {};
}

bool html_address_allowed(std::string_view value)
{
    // As a browser's URL parser reads it: C0 controls and blanks at both ends removed, then
    // every tab and line break anywhere.
    size_t b = 0, e = value.size();
    while (b < e && static_cast<unsigned char>(value[b]) <= 0x20)
        ++b;
    while (e > b && static_cast<unsigned char>(value[e - 1]) <= 0x20)
        --e;
    std::string v;
    v.reserve(e - b);
    for (size_t i = b; i < e; ++i)
        if (value[i] != '\t' && value[i] != '\n' && value[i] != '\r')
            v += value[i];
    // An address beginning with "//" is an https address of another host.
    if (v.size() >= 2 && (v[0] == '/' || v[0] == '\\') && (v[1] == '/' || v[1] == '\\'))
        return true;
    // A scheme: an ASCII letter, then letters, digits, "+", "-" or ".", then ":".
    if (v.empty() || !((v[0] >= 'a' && v[0] <= 'z') || (v[0] >= 'A' && v[0] <= 'Z')))
        return true; // relative: a path, "../x", "#part", "?q"
    size_t i = 1;
    while (i < v.size()) {
        char c = v[i];
        bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!scheme_char)
            break;
        ++i;
    }
    if (i >= v.size() || v[i] != ':')
        return true; // no scheme: relative
    auto scheme = ascii_lower(std::string_view(v).substr(0, i));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

namespace {

bool ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where `</name` next starts at or after `from`, case-insensitively; npos when nowhere.
size_t find_end_tag(std::string_view html, std::string_view name, size_t from)
{
    for (size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2))
        if (at + 2 + name.size() <= html.size() && ascii_iequal(html.substr(at + 2, name.size()), name))
            return at;
    return std::string_view::npos;
}

// The markup with the tags of elements nested deeper than the cap taken out, their content
// left in place: what the sanitiser keeps of them anyway, in one pass of the text, so that
// the HTML parser never sees a deep tree (its cost grows with the depth at every element).
// Nesting is counted from start and end tags as written; void elements do not nest.
std::string cap_html_depth(std::string_view html)
{
    static std::unordered_set<std::string> const VOIDS = { "area", "base", "br", "col", "embed", "hr", "img", "input",
        "link", "meta", "param", "source", "track", "wbr" };
    static std::unordered_set<std::string> const RAW_TEXT = { "script", "style", "textarea", "title", "xmp", "iframe",
        "noembed", "noframes", "noscript", "plaintext" };
    std::string out;
    out.reserve(html.size());
    size_t depth = 0;
    size_t i = 0;
    while (i < html.size()) {
        size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) {
            out.append(html.substr(i));
            break;
        }
        out.append(html.substr(i, lt - i));
        i = lt;
        if (html.compare(i, 4, "<!--") == 0) {
            size_t end = html.find("-->", i + 4);
            size_t stop = end == std::string_view::npos ? html.size() : end + 3;
            out.append(html.substr(i, stop - i));
            i = stop;
            continue;
        }
        bool closing = i + 1 < html.size() && html[i + 1] == '/';
        size_t name_at = i + 1 + (closing ? 1 : 0);
        if (name_at >= html.size() || !ascii_alpha(html[name_at])) {
            out += '<';
            ++i;
            continue;
        }
        size_t k = name_at;
        while (k < html.size() && !is_html_space(html[k]) && html[k] != '/' && html[k] != '>')
            ++k;
        auto name = ascii_lower(html.substr(name_at, k - name_at));
        char quote = 0;
        while (k < html.size() && (quote || html[k] != '>')) {
            if (quote && html[k] == quote)
                quote = 0;
            else if (!quote && (html[k] == '"' || html[k] == '\'') && k > 0 && (html[k - 1] == '=' || is_html_space(html[k - 1])))
                quote = html[k];
            ++k;
        }
        size_t stop = k < html.size() ? k + 1 : html.size();
        auto tag = html.substr(i, stop - i);
        i = stop;
        if (closing) {
            if (depth > 0)
                --depth;
            if (depth < MARKDOWN_MAX_DEPTH)
                out.append(tag);
            continue;
        }
        if (VOIDS.count(name) || (tag.size() >= 2 && tag[tag.size() - 2] == '/')) {
            out.append(tag);
            continue;
        }
        ++depth;
        if (depth <= MARKDOWN_MAX_DEPTH)
            out.append(tag);
        if (RAW_TEXT.count(name)) {
            size_t end = find_end_tag(html, name, i);
            size_t text_end = end == std::string_view::npos ? html.size() : end;
            out.append(html.substr(i, text_end - i));
            i = text_end;
        }
    }
    return out;
}

// One parse and rebuild. `unsettled` tells whether the output may read differently when
// parsed again: the markup had a parse error (misnested or stray tags, which the parser
// repairs into trees that do not always survive being written out), or an element was taken
// out around content of its own. Without either, the output is a tree written as it was
// parsed, and parsing it again gives the same tree.
std::string sanitize_pass(std::string_view html, bool& unsettled)
{
    unsettled = false;
    auto const& policy = html_sanitizer();
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 1; // only whether there was one counts
    // Everything the parser allocates lives in the arena, so the tree is released with it,
    // without a walk through the tree.
    ParseArena arena;
    options.allocator = ParseArena::allocate;
    options.deallocator = ParseArena::release;
    options.userdata = &arena;
    GumboOutput const* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
    std::string out;
    out.reserve(html.size() + html.size() / 8);
    if (!parsed || !parsed->root)
        return out;
    unsettled = parsed->errors.length > 0;

    // An explicit stack in place of recursion: the markup may nest as deep as it likes.
    struct Frame {
        GumboNode const* node;
        unsigned next;
        std::string close; // written when the frame ends: "</tag>" of a kept element
    };
    std::vector<Frame> stack;
    stack.push_back({ parsed->root, 0, {} });
    // Elements nested deeper than this give their content to their parent: no page needs
    // it, and every later parse of the output (ours and the page's) stays cheap.
    constexpr size_t MAX_KEPT_DEPTH = MARKDOWN_MAX_DEPTH;
    size_t kept_depth = 0;
    std::vector<OutAttr> attrs;
    while (!stack.empty()) {
        auto& top = stack.back();
        GumboVector const* children = (top.node->type == GUMBO_NODE_ELEMENT || top.node->type == GUMBO_NODE_TEMPLATE)
            ? &top.node->v.element.children
            : nullptr;
        if (!children || top.next >= children->length) {
            if (!top.close.empty())
                --kept_depth;
            out += top.close;
            stack.pop_back();
            continue;
        }
        auto const* child = static_cast<GumboNode const*>(children->data[top.next++]);
        switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            escape_text(out, child->v.text.text ? child->v.text.text : "");
            break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            auto name = element_name(child);
            if (name == "script" || name == "style")
                break; // gone with everything inside
            bool keep = child->v.element.tag_namespace == GUMBO_NAMESPACE_HTML && child->type == GUMBO_NODE_ELEMENT
                && policy.elements.count(name) && kept_depth < MAX_KEPT_DEPTH;
            if (!keep) {
                if (child->v.element.children.length > 0 && child != parsed->root)
                    unsettled = true;
                stack.push_back({ child, 0, {} }); // its content takes its place
                break;
            }
            sanitize_attributes(name, child->v.element, policy, attrs);
            out += '<';
            out += name;
            for (auto const& a : attrs) {
                out += ' ';
                out += a.name;
                out += "=\"";
                escape_attr(out, a.value);
                out += '"';
            }
            out += '>';
            if (policy.void_elements.count(name))
                break;
            // A line feed that opens a pre would be eaten when the page parses the fragment.
            if (name == "pre")
                out += '\n';
            stack.push_back({ child, 0, "</" + name + ">" });
            ++kept_depth;
            break;
        }
        default: // comments, the document
            break;
        }
    }
    return out;
}

} // namespace

std::string html_sanitize(std::string_view html)
{
    auto markup = cap_html_depth(html);
    // Inside SVG or MathML a CDATA section is text, and where such an element stands in a
    // table the HTML parser stops the program on a failed assertion. Everywhere else the
    // section is a bogus comment, which goes anyway; turned into one everywhere, by a
    // character that makes it no section, it never reaches that path.
    for (auto at = markup.find("<![CDATA["); at != std::string::npos; at = markup.find("<![CDATA[", at))
        markup[at + 2] = '-';
    bool unsettled = false;
    auto out = sanitize_pass(markup, unsettled);
    // A tree the parser built from broken markup does not always come back the same when its
    // text is parsed again (a link inside a link, a paragraph left inside a paragraph once an
    // element around it was taken out). Rebuilding from the output until it stands still
    // means that what the page parses is exactly what was checked. A pass that was settled
    // has written a fixed point already, so well-formed markup is parsed once.
    for (int pass = 0; unsettled && pass < 4; ++pass) {
        auto next = sanitize_pass(out, unsettled);
        if (next == out)
            break;
        out = std::move(next);
    }
    return out;
}

std::string markdown_render_raw(std::string_view markdown)
{
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    auto const narrow = cap_structure(cut_front_matter(markdown));
    std::string_view body = narrow;
    std::string out;
    out.reserve(markdown.size() + markdown.size() / 2);
    if (body.empty())
        return out;
    int options = CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8;
    std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
    for (auto const* name : { "table", "strikethrough", "tasklist" })
        if (auto* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    cmark_parser_feed(parser.get(), body.data(), body.size());
    std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
    if (!doc)
        return out;
    Renderer(out).render_document(doc.get());
    return out;
}

std::string markdown_to_html(std::string_view markdown)
{
    if (markdown.empty())
        return {};
    return html_sanitize(markdown_render_raw(markdown));
}
