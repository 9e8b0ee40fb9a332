/*
 * Reduces a typed address to scheme, host and optional port, or to an empty string when a part is
 * not acceptable. A missing scheme becomes https, and plain http is kept only for hosts that
 * host_local takes for this machine. The small checks above the main function work on text alone;
 * no name is looked up.
 */
#include "phone/address.h"

#include "phone/phone_text.h"

namespace {

bool all_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool port_text_valid(std::string_view port)
{
    if (!port.empty() && port.front() == '+')
        port.remove_prefix(1);
    if (!all_digits(port))
        return false;
    // Leading zeros go before the length test, so "000443" counts as 443. At most five digits then
    // reach stoul, which cannot overflow.
    while (port.size() > 1 && port.front() == '0')
        port.remove_prefix(1);
    return port.size() <= 5 && std::stoul(std::string(port)) <= 65535;
}

bool ipv4_valid(std::string_view host)
{
    if (host.size() > 15)
        return false;
    int parts = 0;
    size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        auto part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The digit and length tests come first, so stoi sees one to three digits and cannot
        // throw.
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0') || std::stoi(std::string(part)) > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts == 4;
}

bool host_local(std::string_view host)
{
    // The prefix alone is not enough: a name such as "127.a.b" starts the same way but can belong
    // to another machine.
    return host == "localhost" || host.ends_with(".localhost") || (host.starts_with("127.") && ipv4_valid(host));
}

}

std::string phone_address_normalize(std::string_view input)
{
    std::string text = unicode_trim(input);
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    if (text.empty())
        return {};
    if (text.find("://") == std::string::npos)
        text = "https://" + text;
    auto sep = text.find("://");
    std::string scheme = text.substr(0, sep);
    std::string rest = text.substr(sep + 3);
    std::string authority = rest.substr(0, rest.find_first_of("#/?"));
    auto colon = authority.find(':');
    std::string host = authority.substr(0, colon);
    if (host.empty())
        return {};
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return {};
    if (colon != std::string::npos && !port_text_valid(std::string_view(authority).substr(colon + 1)))
        return {};
    if (scheme != "http" && scheme != "https")
        return {};
    if (scheme == "http" && !host_local(host))
        return {};
    return scheme + "://" + authority;
}
