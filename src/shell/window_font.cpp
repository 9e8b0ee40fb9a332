#include "shell/window_font.h"

#include <fmt/format.h>

namespace {

// The family as a CSS string: letters, digits, blanks and bytes of other scripts stand as they
// are; every other character (quotes, backslashes, braces, line breaks) is written as a hex
// escape, so no name can end the string or the rule.
std::string css_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
            || byte == ' ' || byte >= 0x80;
        if (plain)
            out += c;
        else
            out += fmt::format("\\{:x} ", byte);
    }
    return out + "\"";
}

}

std::string ui_font_style_sheet(std::string_view family)
{
    if (family.empty() || family.find('\0') != std::string_view::npos)
        return {};
    return ":root { --ui-font: " + css_string(family) + ", system-ui; }";
}
