#pragma once

// A QR picture of a text as an SVG document: error correction M, the smallest version that
// holds the text, a quiet zone of four modules and square modules large enough for a picture
// of at least 240 pixels.

#include "base/result.h"

#include <string>
#include <string_view>

Result<std::string> qr_svg(std::string_view text);
