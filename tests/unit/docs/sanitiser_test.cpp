// The sanitiser as a security boundary: its output, read back by an HTML parser, holds only
// allowed elements and attributes and no address with a scheme that could run anything,
// whatever the input; and a second pass changes nothing.

#include "docs/markdown.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace {

std::set<std::string> const ELEMENTS = { "a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo", "blockquote",
    "br", "caption", "center", "cite", "code", "col", "colgroup", "data", "dd", "del", "details", "dfn", "div", "dl", "dt", "em",
    "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "i", "img", "input", "ins",
    "kbd", "li", "map", "mark", "nav", "ol", "p", "pre", "q", "rp", "rt", "rtc", "ruby", "s", "samp", "small", "span", "strike",
    "strong", "sub", "summary", "sup", "table", "tbody", "td", "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr",
    // The parser adds these around table rows of its own accord.
    "html", "tfoot" };

std::set<std::string> const ATTRIBUTES = { "lang", "title", "id", "align", "href", "hreflang", "dir", "cite", "class", "char",
    "charoff", "span", "datetime", "size", "width", "alt", "height", "src", "checked", "start", "summary", "colspan",
    "headers", "rowspan", "scope", "rel", "type", "disabled" };

std::string tag_name(GumboNode const* n)
{
    if (n->v.element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(n->v.element.tag);
    GumboStringPiece p = n->v.element.original_tag;
    gumbo_tag_from_original_text(&p);
    std::string s(p.data ? std::string(p.data, p.length) : "");
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Every problem found in the HTML, as text; empty when it is safe.
std::string unsafe_parts(std::string const& html)
{
    GumboOptions o = kGumboDefaultOptions;
    o.fragment_context = GUMBO_TAG_DIV;
    GumboOutput* out = gumbo_parse_with_options(&o, html.data(), html.size());
    std::string problems;
    std::vector<GumboNode const*> stack { out->root };
    while (!stack.empty()) {
        auto const* n = stack.back();
        stack.pop_back();
        if (n->type == GUMBO_NODE_COMMENT)
            problems += "comment; ";
        if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE)
            continue;
        auto name = tag_name(n);
        if (n->type == GUMBO_NODE_TEMPLATE || n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML || !ELEMENTS.count(name))
            problems += "element " + name + "; ";
        for (unsigned i = 0; i < n->v.element.attributes.length; ++i) {
            auto const* a = static_cast<GumboAttribute const*>(n->v.element.attributes.data[i]);
            std::string an = a->name;
            if (!ATTRIBUTES.count(an))
                problems += "attribute " + an + " on " + name + "; ";
            if ((an == "href" || an == "src") && !html_address_allowed(a->value))
                problems += "address " + std::string(a->value) + "; ";
            if (an == "id" && std::string(a->value).rfind("user-content-", 0) != 0)
                problems += "id " + std::string(a->value) + "; ";
        }
        for (unsigned i = 0; i < n->v.element.children.length; ++i)
            stack.push_back(static_cast<GumboNode const*>(n->v.element.children.data[i]));
    }
    gumbo_destroy_output(&kGumboDefaultOptions, out);
    return problems;
}

std::string fixture(std::string const& name)
{
    std::ifstream in(test_source_dir().string() + "/tests/fixtures/docs/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(Sanitiser, InjectionCorpusLeavesNothingThatRuns)
{
    auto corpus = fixture("injection.md");
    ASSERT_FALSE(corpus.empty());
    // The whole document, and each block on its own (an earlier block cannot then shield a
    // later one by swallowing it as text).
    std::vector<std::string> inputs { corpus };
    size_t pos = 0;
    while (pos < corpus.size()) {
        auto end = corpus.find("\n\n", pos);
        if (end == std::string::npos)
            end = corpus.size();
        inputs.push_back(corpus.substr(pos, end - pos));
        pos = end + 2;
    }
    for (auto const& md : inputs) {
        SCOPED_TRACE(md);
        auto html = markdown_to_html(md);
        SCOPED_TRACE(html);
        EXPECT_EQ(unsafe_parts(html), "");
        EXPECT_EQ(html.find("javascript"), std::string::npos) << "only as escaped text may it stay";
        EXPECT_EQ(html_sanitize(html), html) << "a second pass changed the output";
    }
}

TEST(Sanitiser, RawHtmlVectors)
{
    // Straight into the sanitiser, without Markdown around them.
    std::string const vectors[] = {
        "<a href=\"java\tscript:x\">t</a>",
        "<a href=\"&#0000106avascript:x\">t</a>",
        "<svg><style><img src=x onerror=alert(1)></style></svg>",
        "<math><mi><mglyph><svg><mtext><textarea><path id=\"</textarea><img onerror=alert(1) src=1>\">",
        "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
        "<noscript><style></noscript><img src=x onerror=alert(1)>",
        "<a><table><a href=javascript:x>t",
        "<p><button><p>x</button>",
        "<div><!-- <p></div> --></div>",
        "<img src=\"//127.0.0.1:9/x\" onload=alert(1)>",
        "<input type=hidden value=secret onfocus=x>",
        "</p></div></span><script>x</script>",
        "<custom-el onclick=x><b>kept</b></custom-el>",
        // A CDATA section in SVG or MathML inside a table once stopped the parser on an
        // assertion, ending the program.
        "<table><svg><foreignObject><![CDATA[x]]>y",
        "<table><svg><title><![CDATA[x]]>\n",
        "<table><math><mi><![CDATA[x]]>\n",
        "<p>a<table><svg><desc><![CDATA[<img src=x onerror=alert(1)>]]></desc></svg></table>",
        // Markup without a parse error, which is written out in a form of its own and must
        // read back the same: the implied tbody, a pre's leading line feed, items and
        // paragraphs that end by themselves, comments and scripts between text.
        "<table><tr><td>x</td></tr></table>",
        "<pre>\n\nx</pre>",
        "<pre><!--c-->\nx</pre>",
        "<ul><li>a<li>b</ul><li>c",
        "<p>a<p>b<div>c</div>",
        "a<!--c-->b<p>x<script>y</script>z</p>",
        "<p id=x title='a&quot;b'>&amp;&lt;&nbsp;</p>",
    };
    for (auto const& v : vectors) {
        SCOPED_TRACE(v);
        auto html = html_sanitize(v);
        SCOPED_TRACE(html);
        EXPECT_EQ(unsafe_parts(html), "");
        EXPECT_EQ(html_sanitize(html), html);
    }
}

// The deepest nesting of elements in a fragment, counted from its tags.
size_t element_depth(std::string const& html)
{
    static std::set<std::string> const voids = { "br", "hr", "img", "input", "wbr", "col", "area" };
    size_t depth = 0, deepest = 0;
    for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        if (html.compare(at, 2, "</") == 0) {
            depth -= depth > 0;
            continue;
        }
        size_t end = html.find_first_of(" />", at + 1);
        if (voids.count(html.substr(at + 1, end - at - 1)))
            continue;
        deepest = std::max(deepest, ++depth);
    }
    return deepest;
}

size_t occurrences(std::string const& text, std::string const& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::string repeated(std::string const& piece, size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Past the depth a page needs, lists and quotes are written as their markers' text and raw
// HTML gives its content to its parent: nothing is lost, nothing nests deeper than the cap,
// and the cost stays linear (these inputs took minutes when every level was parsed).
TEST(Sanitiser, DeepNestingEndsWithoutRecursion)
{
    constexpr size_t DEEP = 100000;
    struct Case {
        char const* name;
        std::string markdown;
        std::string element; // an element each level opens while under the cap
        std::string marker;  // the text each level leaves past the cap
    };
    Case const cases[] = {
        { "bullets", repeated("- ", DEEP) + "deep", "<ul>", "- " },
        { "numbers", repeated("1. ", DEEP) + "deep", "<ol>", "1. " },
        { "quotes", std::string(DEEP, '>') + " deep", "<blockquote>", "&gt;" },
        { "divs", repeated("<div>", DEEP) + "deep", "<div>", "" },
        { "divs and spans", repeated("<div><span>", 3000) + "deep", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto html = markdown_to_html(c.markdown);
        EXPECT_NE(html.find("deep"), std::string::npos) << "the innermost text is kept";
        EXPECT_LE(element_depth(html), 256u);
        if (!c.marker.empty()) {
            EXPECT_EQ(occurrences(html, c.element) + occurrences(html, c.marker), DEEP) << "every level shows";
        } else if (!c.element.empty()) {
            EXPECT_EQ(occurrences(html, c.element), 256u);
        }
        EXPECT_EQ(html_sanitize(html), html);
    }

    // Lists nested by indentation, one level a line: 40 levels stay lists; of 200 levels the
    // first 124 are lists (each a list and an item, leaving room for the innermost text) and
    // the rest their markers, a line each.
    struct Indented {
        size_t levels, lists, markers;
    };
    for (auto const& c : { Indented { 40, 40, 0 }, Indented { 200, 124, 76 } }) {
        SCOPED_TRACE(c.levels);
        std::string lists;
        for (size_t i = 0; i < c.levels; ++i)
            lists += std::string(i * 2, ' ') + "- item " + std::to_string(i) + "\n";
        auto html = markdown_to_html(lists);
        EXPECT_EQ(occurrences(html, "<ul>"), c.lists);
        EXPECT_EQ(occurrences(html, "<br>\n- item "), c.markers);
        EXPECT_NE(html.find("item " + std::to_string(c.levels - 1)), std::string::npos);
        EXPECT_LE(element_depth(html), 256u);
    }
}

// Random documents made of the pieces attacks are made of: no crash, nothing unsafe, and a
// second pass changes nothing.
TEST(Sanitiser, GeneratedInputs)
{
    std::string const pieces[] = { "<", ">", "</", "/>", "\"", "'", "=", " ", "\n", "\n\n", "\t", "&", "&#", ";", "x", "#",
        "a", "p", "div", "img", "svg", "math", "table", "td", "tr", "script", "style", "template", "noscript", "textarea",
        "select", "option", "button", "form", "iframe", "mglyph", "mtext", "foreignObject", "title", "xmp", "details",
        "href", "src", "on", "onerror", "id", "class", "javascript:", "java\tscript:", "data:", "http://h/", "//h",
        "<!--", "-->", "--!>", "<![CDATA[", "]]>", "[", "]", "(", ")", "*", "_", "`", "```", "~~", "- [x] ", "> ", "> [!NOTE]",
        "|a|b|\n|-|-|\n", "[^1]", "[^1]: ", "---\n", "\xff", "\xe2\x80\xae", "\0", "\\" };
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 120);
    for (int round = 0; round < 4000; ++round) {
        std::string md;
        int n = length(rng);
        for (int i = 0; i < n; ++i)
            md += pieces[pick(rng)];
        auto html = markdown_to_html(md);
        auto problems = unsafe_parts(html);
        auto again = html_sanitize(html);
        if (!problems.empty() || again != html) {
            ADD_FAILURE() << "input: " << md << "\nhtml: " << html << "\nproblems: " << problems << "\nsecond pass: " << again;
            break;
        }
    }
}
