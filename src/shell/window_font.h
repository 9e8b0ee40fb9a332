#pragma once

// The pages' interface font, named by its family. The main page asks for `system-ui`, which
// WebKitGTK resolves through fontconfig's alias of that name; for an alias it looks the font up
// twice for every size and weight the page uses, some 4 ms each in a fresh web process, all of
// it before the first frame. Naming the family the alias stands for gives the same font with one
// look-up each.

#include <string>
#include <string_view>

// The user style sheet that gives the pages the family as `--ui-font` (the family first, then
// `system-ui` again should it not be found). Empty for no family: the page's own
// `system-ui` stands.
std::string ui_font_style_sheet(std::string_view family);
