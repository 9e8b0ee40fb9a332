#include "shell/window_font.h"

#include <gtest/gtest.h>

using namespace std::string_view_literals;

TEST(WindowFont, TheStyleSheetNamesTheFamilyAsOneCssString)
{
    struct Case {
        std::string_view family;
        std::string_view sheet;
    };
    Case const cases[] = {
        { "DejaVu Sans", R"(:root { --ui-font: "DejaVu Sans", system-ui; })" },
        { "Noto Sans UI", R"(:root { --ui-font: "Noto Sans UI", system-ui; })" },
        { "Ñoño Sans", R"(:root { --ui-font: "Ñoño Sans", system-ui; })" },
        // A name can neither close the string nor the rule, nor start a comment.
        { R"(A"; } body { color: red; } x {)", R"(:root { --ui-font: "A\22 \3b  \7d  body \7b  color\3a  red\3b  \7d  x \7b ", system-ui; })" },
        { "Back\\slash/*", R"(:root { --ui-font: "Back\5c slash\2f \2a ", system-ui; })" },
        { "Two\nlines", R"(:root { --ui-font: "Two\a lines", system-ui; })" },
        // No family: the page's own system-ui stands.
        { "", "" },
        { "Nul\0Sans"sv, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.family));
        EXPECT_EQ(ui_font_style_sheet(c.family), c.sheet);
    }
}
