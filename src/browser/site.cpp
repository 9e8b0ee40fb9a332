/*
 * Turns address text into decisions: it cuts the host out of an http(s) address, sorts that host
 * into never, local or internet, and compares file addresses with a folder on disk. address_site
 * feeds site_kind, which takes a missing host as local; a file: address has no host here, so
 * file_address_outside must judge it separately. normalize_address completes typed text into
 * something those checks can read. Nothing is kept between calls, and the folder check reflects
 * the disk only at the moment it runs.
 */
#include "browser/site.h"

#include "base/text.h"
#include "base/utf8.h"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {


// `prefix` must already be lower case, since only `text` is lowered here.
bool iequals_prefix(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// Four plain decimal parts of 0..255, no leading zeros.
std::optional<std::array<int, 4>> plain_ipv4(std::string_view text)
{
    std::array<int, 4> parts {};
    size_t part = 0, i = 0;
    while (part < 4) {
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        size_t len = i - start;
        // Refuses an empty part, a fourth digit and a leading zero: "0" passes, "01" does not. The
        // three-digit cap also keeps std::stoi within range.
        if (len == 0 || len > 3 || (len > 1 && text[start] == '0'))
            return std::nullopt;
        int v = std::stoi(std::string(text.substr(start, len)));
        if (v > 255)
            return std::nullopt;
        parts[part++] = v;
        if (part < 4) {
            if (i >= text.size() || text[i] != '.')
                return std::nullopt;
            ++i;
        }
    }
    // Text left over after the fourth part, as in "127.0.0.1.example", makes this a name and not
    // an address.
    if (i != text.size())
        return std::nullopt;
    return parts;
}

// The four bytes of an IPv4 address however the resolver would read the host: dotted forms
// with fewer parts, octal and hex parts (inet_aton's rules).
std::optional<std::array<unsigned char, 4>> any_ipv4(std::string const& host)
{
    struct in_addr addr {};
    if (::inet_aton(host.c_str(), &addr) == 0)
        return std::nullopt;
    // s_addr is in network byte order, so its bytes copy out in reading order: "0xa9fe0101" gives
    // 169, 254, 1, 1.
    std::array<unsigned char, 4> out {};
    std::memcpy(out.data(), &addr.s_addr, 4);
    return out;
}

std::optional<std::array<unsigned char, 16>> ipv6(std::string const& host)
{
    std::array<unsigned char, 16> out {};
    if (::inet_pton(AF_INET6, host.c_str(), out.data()) != 1)
        return std::nullopt;
    return out;
}

bool link_local_v4(std::array<unsigned char, 4> const& a)
{
    return a[0] == 169 && a[1] == 254;
}

}

std::optional<std::string> address_site(std::string_view address)
{
    auto text = trim(address);
    auto sep = text.find("://");
    if (sep == std::string::npos)
        return std::nullopt;
    auto scheme = ascii_lower(std::string_view(text).substr(0, sep));
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    std::string_view rest = std::string_view(text).substr(sep + 3);
    // The authority ends at the first /, ? or #, so an @ or a colon in the path or query is not
    // taken for part of it.
    auto auth = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = auth.rfind('@'); at != std::string_view::npos)
        auth = auth.substr(at + 1);
    std::string_view host;
    if (!auth.empty() && auth.front() == '[') {
        auto inner = auth.substr(1);
        host = inner.substr(0, inner.find(']'));
    } else {
        host = auth.substr(0, auth.find(':'));
    }
    // "localhost." names the same host as "localhost"; with the dot left on, the comparisons in
    // site_kind would miss it.
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    if (host.empty())
        return std::nullopt;
    return ascii_lower(host);
}

SiteKind site_kind(std::optional<std::string> const& site)
{
    if (!site)
        return SiteKind::Local;
    auto const& s = *site;
    static constexpr std::string_view METADATA_NAMES[] = {
        "metadata", "metadata.aws", "metadata.google.internal", "100.100.100.200", "fd00:ec2::254"
    };
    for (auto name : METADATA_NAMES)
        if (s == name)
            return SiteKind::Never;
    // The address is judged as the resolver reads it, so no other spelling of 169.254.x.y
    // (fewer parts, octal, hex, IPv4-mapped IPv6) gets past.
    if (auto v4 = any_ipv4(s); v4 && link_local_v4(*v4))
        return SiteKind::Never;
    if (auto v6 = ipv6(s)) {
        auto const& b = *v6;
        // fe80::/10, the IPv6 link-local range: the mask keeps the top two bits of the second
        // byte, so fe80 to febf match.
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
            return SiteKind::Never;
        static constexpr unsigned char EC2[16] = { 0xfd, 0, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54 };
        if (std::memcmp(b.data(), EC2, 16) == 0)
            return SiteKind::Never;
        // An IPv4-mapped address has ten zero bytes, then ff ff, then the IPv4 address in bytes 12
        // to 15.
        bool mapped = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; }) && b[10] == 0xff && b[11] == 0xff;
        if (mapped && b[12] == 169 && b[13] == 254)
            return SiteKind::Never;
        if (mapped && b[12] == 100 && b[13] == 100 && b[14] == 100 && b[15] == 200)
            return SiteKind::Never;
    }
    if (auto v4 = any_ipv4(s); v4 && (*v4)[0] == 100 && (*v4)[1] == 100 && (*v4)[2] == 100 && (*v4)[3] == 200)
        return SiteKind::Never;
    if (s == "localhost" || s.ends_with(".localhost") || s == "::1" || s == "0.0.0.0")
        return SiteKind::Local;
    // The plain form is demanded because "127.example.com" is a name that can lead anywhere; it
    // falls through to Internet.
    if (s.starts_with("127.") && s.size() <= 15 && plain_ipv4(s))
        return SiteKind::Local;
    return SiteKind::Internet;
}

std::string site_never_sentence(std::string_view site)
{
    return fmt::format("{} is never opened: it is an address that hands out a computer's own keys.", site);
}

std::string site_refused_sentence(std::string_view site)
{
    return fmt::format("The person did not allow {} in this session's browser. Do not try it again; ask them, or go on without it.", site);
}

std::string site_unanswered_sentence(std::string_view site)
{
    return fmt::format("The person was asked whether {} may be opened in this session's browser and did not answer in time. "
                       "Tell them what you wanted there; try again when they say so.",
        site);
}

NormalizedAddress normalize_address(std::string_view text)
{
    auto trimmed = trim(text);
    if (trimmed.empty())
        return { std::nullopt, "Give the address to open." };
    auto lower = ascii_lower(trimmed);
    if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("file:///") || lower == "about:blank")
        return { trimmed, {} };
    static constexpr std::string_view REFUSED[] = { "javascript:", "data:", "chrome:", "edge:", "about:", "view-source:" };
    bool refused = lower.find("://") != std::string::npos;
    for (auto p : REFUSED)
        refused = refused || lower.starts_with(p);
    if (refused)
        return { std::nullopt, fmt::format("This browser opens http and https addresses, and files of this session's folder, not {}.", trimmed) };
    if (lower.starts_with("localhost") || lower.starts_with("127.") || lower.starts_with("[::1]") || lower.starts_with("0.0.0.0"))
        return { "http://" + trimmed, {} };
    return { "https://" + trimmed, {} };
}

std::optional<std::string> normalize_open_url(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    return normalize_address(*text).address;
}

bool starts_with_file_scheme(std::string_view address)
{
    auto start = address.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos)
        return false;
    return iequals_prefix(address.substr(start), "file:");
}

bool file_url_inside(std::string_view address, std::optional<std::string> const& folder)
{
    auto text = trim(address);
    if (!iequals_prefix(text, "file:///"))
        return false;
    std::string_view path = std::string_view(text).substr(7);
    path = path.substr(0, path.find_first_of("?#"));
    std::string decoded;
    for (size_t i = 0; i < path.size(); ++i) {
        // "%41" becomes 4 * 16 + 1 = 65, "A". A broken escape such as "%4" or "%zz" stays in the
        // path as written.
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                decoded.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        decoded.push_back(path[i]);
    }
    // A NUL would end the path early at the system call, so the path looked up would differ from
    // the decoded text.
    if (!is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos)
        return false;
    if (!folder)
        return false;
    std::error_code ec;
    // canonical resolves links and ".." and fails for a path that does not exist, so a link that
    // leads out of the folder is judged by its target.
    auto real_folder = fs::canonical(*folder, ec);
    if (ec)
        return false;
    auto real_file = fs::canonical(decoded, ec);
    if (ec)
        return false;
    auto f = real_folder.begin();
    auto p = real_file.begin();
    // Compares whole path parts, so /a/bc is not inside /a/b; the folder itself counts as inside.
    for (; f != real_folder.end(); ++f, ++p) {
        if (p == real_file.end() || *f != *p)
            return false;
    }
    return true;
}

// No address, or one of another scheme, is not outside. With no folder, or for a file that does
// not exist, a file: address counts as outside.
bool file_address_outside(std::optional<std::string> const& address, std::optional<std::string> const& folder)
{
    if (!address || !starts_with_file_scheme(*address))
        return false;
    return !file_url_inside(*address, folder);
}
