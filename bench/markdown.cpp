// Rendering a 1 MB Markdown document (tables, code, lists, raw HTML) to sanitised HTML against
// its reference in the same run: cmark-gfm's own HTML output of the same text plus one gumbo
// parse of that output. Budget: within 3x of the reference. Then hostile inputs (deep lists,
// quotes and raw HTML, a very wide table), each within 3x of as many bytes of plain prose or
// 50 ms, whichever is larger.
// Usage: bench_markdown [KB]

#include "docs/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

std::string document(size_t bytes)
{
    std::string md = "---\ntitle: bench\n---\n# A document\n\n";
    for (size_t i = 0; md.size() < bytes; ++i) {
        md += "## Section " + std::to_string(i) + "\n\nSome *emphasis*, **strong**, `code`, a [link](https://example.org/"
            + std::to_string(i) + ") and ~~old~~ text with a footnote[^n" + std::to_string(i) + "].\n\n";
        md += "| name | value | note |\n|:-----|------:|:----:|\n";
        for (int r = 0; r < 6; ++r)
            md += "| row " + std::to_string(r) + " | " + std::to_string(i * r) + " | <b>raw</b> |\n";
        md += "\n```cpp\nint f(int x) { return x * " + std::to_string(i) + "; }\n```\n\n";
        md += "- [x] done item\n- [ ] open item\n  1. nested\n  2. list <span class=\"c\">x</span>\n\n";
        md += "> [!NOTE]\n> An alert with ![pic](pics/p" + std::to_string(i) + ".png)\n\n";
        md += "[^n" + std::to_string(i) + "]: The note.\n\n";
    }
    return md;
}

std::string cmark_html(std::string const& md)
{
    cmark_parser* p = cmark_parser_new(CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES);
    for (auto const* name : { "table", "strikethrough", "tasklist" })
        cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension(name));
    cmark_parser_feed(p, md.data(), md.size());
    cmark_node* doc = cmark_parser_finish(p);
    char* html = cmark_render_html(doc, CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES, cmark_parser_get_syntax_extensions(p));
    std::string out(html);
    free(html);
    cmark_node_free(doc);
    cmark_parser_free(p);
    return out;
}

double best_of(int runs, auto&& fn)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    size_t kb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    cmark_gfm_core_extensions_ensure_registered();
    auto md = document(kb * 1024);
    size_t sink = 0;
    double reference = best_of(5, [&] {
        auto html = cmark_html(md);
        GumboOptions o = kGumboDefaultOptions;
        o.fragment_context = GUMBO_TAG_DIV;
        GumboOutput* out = gumbo_parse_with_options(&o, html.data(), html.size());
        sink += out->root != nullptr;
        gumbo_destroy_output(&kGumboDefaultOptions, out);
    });
    double ours = best_of(5, [&] { sink += markdown_to_html(md).size(); });
    double ratio = ours / reference;
    std::printf("markdown render %.1f MB: %.1f ms; cmark-gfm html + one gumbo parse %.1f ms; ratio %.2f (budget 3.00) %s\n",
        md.size() / 1048576.0, ours * 1000, reference * 1000, ratio, ratio <= 3.0 ? "ok" : "OVER");

    // Hostile inputs against the same number of bytes of ordinary prose: within 3x of it, or
    // 50 ms, whichever is larger.
    auto repeated = [](std::string const& piece, size_t times) {
        std::string out;
        for (size_t i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    std::string wide_head = "|", wide_rule = "|", wide_row = "|";
    for (int i = 0; i < 20000; ++i) {
        wide_head += "h|";
        wide_rule += "-|";
        wide_row += "c|";
    }
    struct Hostile {
        char const* name;
        std::string text;
    };
    Hostile const hostile[] = {
        { "\"- \" x 100,000", repeated("- ", 100000) + "x" },
        { "\"1. \" x 100,000", repeated("1. ", 100000) + "x" },
        { "\">\" x 100,000", std::string(100000, '>') + " x" },
        { "<div> x 100,000", repeated("<div>", 100000) + "x" },
        { "20,000-column table", wide_head + "\n" + wide_rule + "\n" + wide_row + "\n" },
    };
    bool all_ok = true;
    for (auto const& h : hostile) {
        std::string prose;
        while (prose.size() < h.text.size())
            prose += "Plain words of an ordinary paragraph, one sentence after another. ";
        prose.resize(h.text.size());
        double base = best_of(3, [&] { sink += markdown_to_html(prose).size(); });
        double took = best_of(3, [&] { sink += markdown_to_html(h.text).size(); });
        double limit = std::max(3 * base, 0.050);
        bool ok = took <= limit;
        all_ok = all_ok && ok;
        std::printf("markdown hostile %s (%.0f KB): %.1f ms; prose of the same size %.1f ms; limit %.1f ms %s\n", h.name,
            h.text.size() / 1024.0, took * 1000, base * 1000, limit * 1000, ok ? "ok" : "OVER");
    }
    return sink == 0 ? 1 : 0;
}
