#pragma once

// Which addresses a session's browser may open: the site of an address, the addresses that
// are never opened (the cloud metadata services), the ones that stay on this computer, and
// the rule that keeps file: addresses inside the session's folder. Pure functions.
// Thread: any.

#include <optional>
#include <string>
#include <string_view>

// The lower-case host of an http(s) address, without trailing dots; none without one.
std::optional<std::string> address_site(std::string_view address);

enum class SiteKind {
    Never,   // a cloud metadata address: hands out the computer's own keys
    Local,   // this computer (or no site at all): opened without asking
    Internet // needs the person's yes while asking is on
};
SiteKind site_kind(std::optional<std::string> const& site);

std::string site_never_sentence(std::string_view site);
std::string site_refused_sentence(std::string_view site);
std::string site_unanswered_sentence(std::string_view site);
inline constexpr char const* FOLDER_ONLY_SENTENCE
    = "This browser opens files of this session's folder only. Read another file with your own file tools.";

// The browser_open address, completed; or the refusal sentence.
struct NormalizedAddress {
    std::optional<std::string> address;
    std::string refusal;
};
NormalizedAddress normalize_address(std::string_view text);
std::optional<std::string> normalize_open_url(std::optional<std::string> const& text);

// True when `address` is a file:/// address whose file exists inside `folder`.
bool file_url_inside(std::string_view address, std::optional<std::string> const& folder);
// True when `address` is a file: address that is not inside `folder`.
bool file_address_outside(std::optional<std::string> const& address, std::optional<std::string> const& folder);
bool starts_with_file_scheme(std::string_view address);
