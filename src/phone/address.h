#pragma once

// The one form of the address a phone opens: a scheme ("https", or "http" for this computer
// only), "://" and a host with an optional port; the empty text when the input cannot serve.

#include <string>
#include <string_view>

std::string phone_address_normalize(std::string_view text);
