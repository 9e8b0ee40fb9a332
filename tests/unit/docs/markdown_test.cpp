/*
 * Checks the conversion of Markdown to HTML and the two rules for attributes and addresses that
 * can be called on their own. The conversion is tested by looking for fragments that must or must
 * not occur in the output, so markup around them may change without failing a row. Footnote
 * placement gets a test of its own because it depends on order, which a fragment search cannot
 * show. The attribute and address tests call their functions directly, with exact expected
 * answers.
 */
#include "docs/markdown.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace {

bool has(std::string const& html, std::string const& part)
{
    return html.find(part) != std::string::npos;
}

} // namespace

// A pipe table: a header of `columns` cells h0, h1, ..., its delimiter row, and one row of
// `row_cells` cells.
std::string pipe_table(size_t columns, size_t row_cells)
{
    // The row's length is independent of the header's, so a table can be too wide in its columns
    // or in its row alone.
    std::string head = "|", rule = "|", row = "|";
    for (size_t i = 0; i < columns; ++i) {
        head += "h" + std::to_string(i) + "|";
        rule += "-|";
    }
    for (size_t i = 0; i < row_cells; ++i)
        row += "c" + std::to_string(i) + "|";
    // For example, 2 columns and 1 row cell give the lines |h0|h1|, |-|-| and |c0|.
    return head + "\n" + rule + "\n" + row + "\n";
}

TEST(MarkdownToHtml, RendererAndSanitiserForms)
{
    // A row passes when every text in present occurs and none in absent does; an empty list checks
    // nothing on its side.
    struct Case {
        std::string name;
        std::string md;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Some rows hold pairs that mark a limit. A table of 1,000 columns stays a table, while 1,001
    // columns, or 3 columns with a row of 20,000 cells, come out as text; the absent backslash
    // checks that no escape character shows in that text. Footnotes are numbered by first
    // reference, not by definition: b is referenced first and gets 1, so a gets 2 although its
    // definition comes earlier. A script loses its text too, while a div with a handler loses only
    // the attribute.
    Case const cases[] = {
        { "ticked task", "- [x] done\n- [ ] open\n",
            { "<li><input checked=\"\" type=\"checkbox\" disabled=\"\">", "<li><input type=\"checkbox\" disabled=\"\"> open" }, {} },
        { "raw text input", "<input type=\"text\" value=\"v\">\n",
            { "<input type=\"checkbox\" disabled=\"\">" }, { "value=", "type=\"text\"" } },
        { "script gone with its text", "a\n\n<script>alert(1)</script>\n\nb", { "<p>a</p>", "<p>b</p>" }, { "script", "alert" } },
        { "div onclick", "<div onclick=\"x()\">kept</div>\n", { "<div>kept</div>" }, { "onclick" } },
        { "javascript link", "[x](javascript:alert(1))", { "<a rel=\"noopener noreferrer\">x</a>" }, { "javascript", "href" } },
        { "mailto and fragment", "[m](mailto:a@b.c) [f](#part)",
            { "href=\"mailto:a@b.c\"", "href=\"#part\"" }, {} },
        { "data picture", "![p](data:image/png;base64,AAAA)", { "<img alt=\"p\">" }, { "data:" } },
        { "web and relative pictures", "![a](https://x.org/a.png) ![b](pics/b.png)",
            { "src=\"https://x.org/a.png\"", "src=\"pics/b.png\"" }, {} },
        { "fence word", "```yaml extra\nk: v\n```\n", { "<code class=\"language-yaml\">" }, { "extra" } },
        { "fence odd word", "```{r}\nx\n```\n", { "<pre>\n<code>x" }, { "class" } },
        { "span class", "<span class=\"c\">s</span>", { "<span>s</span>" }, { "class" } },
        { "div classes", "<div class=\"footnote-x other\">d</div>\n", { "<div class=\"footnote-x\">d</div>" }, { "other" } },
        { "align case", "<p align=\"CENTER\">c</p><p align=\"justify\">j</p>\n", { "<p align=\"CENTER\">c</p>", "<p>j</p>" }, {} },
        { "heading id", "<h2 id=\"intro\">I</h2><h3 id=\"user-content-x\">X</h3>\n",
            { "id=\"user-content-intro\"", "id=\"user-content-x\"" }, { "user-content-user-content" } },
        { "alert", "> [!WARNING]\n> Mind the gap\n", { "<blockquote class=\"markdown-alert-warning\">", "Mind the gap" }, { "[!WARNING]" } },
        { "alert alone", "> [!NOTE]\n\n> plain\n", { "<blockquote class=\"markdown-alert-note\">" }, { "[!NOTE]" } },
        { "front matter", "---\ntitle: secret\n---\n# Head\n", { "<h1>Head</h1>" }, { "secret", "<hr" } },
        { "later rule block is not metadata", "# A\n\n---\ntitle: shown\n---\n", { "title: shown" }, {} },
        { "stays as typed", "# T {#id}\n\n$x$ \"q\" a--b", { "{#id}", "$x$", "\"q\"", "a--b" }, { "&ldquo;", "–" } },
        { "table without alignment", "|a|b|\n|:-|-:|\n|1|2|\n", { "<table>", "<th>a</th>", "<td>2</td>" }, { "style", "text-align" } },
        { "comment", "x <!-- hidden --> y", {}, { "hidden", "<!--" } },
        { "strikethrough", "~~old~~", { "<del>old</del>" }, {} },
        { "bare address not linked", "see https://x.org now", { "see https://x.org now" }, { "<a" } },
        { "footnotes in place", "Ref[^b] and[^a].\n\n[^a]: Def A\n\nMiddle\n\n[^b]: Def B\n",
            { "<sup class=\"footnote-reference\"><a href=\"#b\" rel=\"noopener noreferrer\">1</a></sup>",
                "<a href=\"#a\" rel=\"noopener noreferrer\">2</a>",
                "<div class=\"footnote-definition\" id=\"user-content-a\"><sup class=\"footnote-definition-label\">2</sup>" },
            {} },
        { "ordered start", "3. c\n4. d\n", { "<ol start=\"3\">" }, {} },
        { "table of 1,000 columns", pipe_table(1000, 1000), { "<table>", "<th>h999</th>", "<td>c999</td>" }, {} },
        { "table over 1,000 columns is its text", pipe_table(1001, 3), { "<p>|h0|h1|", "h1000|\n|-|-|", "|c2|</p>" },
            { "<table", "\\" } },
        { "narrow table with a row over 1,000 cells", "para\n\n" + pipe_table(3, 20000), { "|h2|\n|-|-|-|", "c19999" },
            { "<table", "\\" } },
        { "wide rule inside a fence is code", "```\n" + pipe_table(1001, 1) + "```\n", { "<pre>\n<code>|h0|", "|-|-|" },
            { "\\" } },
        { "img sizes", "<img src=\"a.png\" width=\"200px\" height=\"123456\"><img src=\"b.png\" width=\"50%\" height=\"10em\">",
            { "width=\"200px\"", "width=\"50%\"" }, { "123456", "10em" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto html = markdown_to_html(c.md);
        // Adds the output to the failure message, since a failed search alone would show just the
        // fragment.
        SCOPED_TRACE(html);
        for (auto const& p : c.present)
            EXPECT_TRUE(has(html, p)) << p;
        for (auto const& a : c.absent)
            EXPECT_FALSE(has(html, a)) << a;
    }
    EXPECT_EQ(markdown_to_html(""), "");
}

TEST(MarkdownToHtml, FootnoteDefinitionStaysWhereWritten)
{
    auto html = markdown_to_html("One[^n].\n\n[^n]: The note.\n\nLast paragraph.\n");
    // The reference in the first paragraph has the class footnote-reference, so the first hit here
    // is the definition itself.
    auto def = html.find("footnote-definition");
    auto last = html.find("Last paragraph");
    // These must stop the test: npos is the largest size_t, so a missing last paragraph would
    // otherwise satisfy the comparison below.
    ASSERT_NE(def, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(def, last);
}

TEST(AttributeFilter, Cases)
{
    struct Case {
        std::string element, attribute, value;
        bool drop;
        // Empty when the value is expected to stay as given; it is not looked at when drop is set.
        std::optional<std::string> replaced;
    };
    // Classes are judged word by word: of language-c++ x language-{r} only the first word stays,
    // and the attribute is dropped when no word is left. The size check applies to img and not to
    // hr, where 10em is kept. On img, 99999 passes, but the unit is case-sensitive and needs
    // digits before it, so 200PX and px are dropped.
    Case const cases[] = {
        { "code", "class", "language-c++ x language-{r}", false, "language-c++" },
        { "blockquote", "class", "markdown-alert-tip", false, std::nullopt },
        { "sup", "class", "other", true, std::nullopt },
        { "div", "class", "\tfootnote-definition\n", false, "footnote-definition" },
        { "td", "align", "Left", false, std::nullopt },
        { "td", "align", "", true, std::nullopt },
        { "img", "width", "99999", false, std::nullopt },
        { "img", "width", "200PX", true, std::nullopt },
        { "img", "width", "px", true, std::nullopt },
        { "img", "height", "", true, std::nullopt },
        { "hr", "width", "10em", false, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.element + " " + c.attribute + "=" + c.value);
        auto v = html_attribute_filter(c.element, c.attribute, c.value);
        EXPECT_EQ(v.drop, c.drop);
        // A dropped attribute has no value worth comparing, so only the flag counts for it.
        if (!c.drop) {
            // A kept value that is unchanged may come back as "keep" or as the same text.
            auto got = v.value.value_or(c.value);
            EXPECT_EQ(got, c.replaced.value_or(c.value));
        }
    }
}

TEST(AddressCheck, SchemesAsABrowserReadsThem)
{
    struct Case {
        std::string value;
        bool allowed;
    };
    // Browsers strip leading spaces and control characters and remove tabs and line breaks
    // anywhere in an address, so java, a tab, then script: still reads as javascript: and must be
    // refused. An address without a scheme is relative and allowed, even when empty. A drive
    // letter as in c:/x reads as a scheme named c and is refused.
    Case const cases[] = {
        { "https://x.org", true }, { "HTTP://x.org", true }, { "mailto:a@b", true },
        { "docs/a.md", true }, { "../a.md", true }, { "#part", true }, { "?q=1", true }, { "", true },
        { "//evil.example/x", true }, // another host over https: allowed like any https address
        { "javascript:alert(1)", false }, { "JaVaScRiPt:x", false }, { " javascript:x", false },
        { "java\tscript:x", false }, { "java\nscript:x", false }, { "\x01javascript:x", false },
        { "jav\r\nascript:x", false }, { "vbscript:x", false }, { "data:text/html,x", false },
        { "file:///etc/passwd", false }, { "c:/x", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(html_address_allowed(c.value), c.allowed);
    }
}
