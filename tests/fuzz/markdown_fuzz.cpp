// libFuzzer target for the Markdown renderer and the sanitiser: no input may crash them, and a
// second sanitising pass over their output must change nothing (what the page parses is
// exactly what was checked). Built and run by tests/fuzz/run.sh.

#include "docs/markdown.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string text(reinterpret_cast<char const*>(data), size);
    auto html = markdown_to_html(text);
    auto again = html_sanitize(html);
    if (again != html) {
        std::fprintf(stderr, "second pass changed the output\n--- first\n%s\n--- second\n%s\n", html.c_str(), again.c_str());
        std::abort();
    }
    // Raw HTML straight into the sanitiser as well.
    auto raw = html_sanitize(text);
    if (html_sanitize(raw) != raw) {
        std::fprintf(stderr, "second pass changed raw output\n%s\n", raw.c_str());
        std::abort();
    }
    return 0;
}
