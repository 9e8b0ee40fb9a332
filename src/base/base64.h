#pragma once

// Standard base64 (RFC 4648, "=" padding). Reading is strict: one text per byte string, so a
// padding left out, a line break, a blank or unused bits set are all refused.

#include "base/result.h"

#include <string>
#include <string_view>

std::string base64_encode(std::string_view bytes);
// The bytes, or a short description of the fault ("invalid symbol at offset 4").
Result<std::string> base64_decode(std::string_view text);
