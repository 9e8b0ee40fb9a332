/*
 * Converts between bytes and padded base64 text, three bytes to four symbols. Encoding cannot be
 * refused, while decoding checks length, then symbols, then the unused bits of a padded group, and
 * returns an error at the first fault.
 */
#include "base/base64.h"

#include <algorithm>
#include <fmt/format.h>

namespace {

// The symbol's value from 0 to 63, or -1 for the rest, "=" included.
int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}

std::string base64_encode(std::string_view bytes)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Goes through unsigned char because a negative char would spread its sign bits over the other
    // bytes of the group.
    auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += ALPHABET[v >> 6 & 63];
        out += ALPHABET[v & 63];
    }
    size_t rest = bytes.size() - i;
    // One byte fills two symbols, the second ending in four zero bits: "M" gives 19 and 16, so
    // "TQ==".
    if (rest == 1) {
        unsigned v = byte(i) << 16;
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += ALPHABET[v >> 6 & 63];
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return Error("invalid length");
    // At most two trailing "=" count as padding; a third stays in the body and is refused there as
    // invalid padding.
    size_t pad = 0;
    if (!text.empty() && text.back() == '=')
        pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    size_t body = text.size() - pad;
    for (size_t i = 0; i < body; ++i) {
        if (sextet(text[i]) < 0)
            return Error(text[i] == '=' ? "invalid padding" : fmt::format("invalid symbol at offset {}", i));
    }
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4] = { 0, 0, 0, 0 };
        // 4 except in a padded last group, where it is 3 or 2, so the first byte always exists.
        // "TR==" has 2 symbols, 19 and 17; 17 & 0xf is 1, so it is refused at offset 1.
        size_t have = std::min<size_t>(4, body > i ? body - i : 0);
        for (size_t k = 0; k < have; ++k)
            v[k] = sextet(text[i + k]);
        unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out += static_cast<char>(bits >> 16 & 0xff);
        if (have >= 3)
            out += static_cast<char>(bits >> 8 & 0xff);
        if (have == 4)
            out += static_cast<char>(bits & 0xff);
        // The bits a padded group does not use must be zero, so each byte string has one form.
        if ((have == 3 && (v[2] & 0x3)) || (have == 2 && (v[1] & 0xf)))
            return Error(fmt::format("invalid last symbol at offset {}", i + have - 1));
    }
    return out;
}
