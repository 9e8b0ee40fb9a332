#pragma once

// A reader of the console frame written from its description alone (little-endian: the next
// position, then per chunk a 16-bit id length, the id, a 32-bit output length, the output),
// so that the tests check the bytes, not the writer against itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DecodedChunk {
    std::string id;
    std::string output;
    bool operator==(DecodedChunk const&) const = default;
};

struct DecodedFrame {
    uint64_t next { 0 };
    std::vector<DecodedChunk> chunks;
};

inline std::optional<DecodedFrame> decode_frame(std::string const& bytes)
{
    auto u = [&](size_t at, int width) {
        uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
        return v;
    };
    if (bytes.size() < 8)
        return std::nullopt;
    DecodedFrame frame;
    frame.next = u(0, 8);
    size_t at = 8;
    while (at < bytes.size()) {
        if (at + 2 > bytes.size())
            return std::nullopt;
        size_t n = u(at, 2);
        at += 2;
        if (at + n + 4 > bytes.size())
            return std::nullopt;
        std::string id = bytes.substr(at, n);
        at += n;
        size_t m = u(at, 4);
        at += 4;
        if (at + m > bytes.size())
            return std::nullopt;
        frame.chunks.push_back({ id, bytes.substr(at, m) });
        at += m;
    }
    return frame;
}
