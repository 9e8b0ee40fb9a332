#pragma once

// The recent output of one console as the phone gateway holds it: what a phone opening the
// session later is shown. Output is kept in blocks packed with Brotli as each block fills;
// only the newest, unfilled block stays as written. A console's terminal output (redraws,
// colours, the same words again) packs to about a fifth, and the gateway holds up to
// 640,000 bytes of it for every console whether or not a phone ever connects.
// Thread: whoever holds the gateway's sessions lock; a copy is read on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class HeldOutput {
public:
    static constexpr size_t BLOCK = 32 * 1024;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Adds bytes after the ones held.
    void append(std::string_view bytes);
    // Drops the oldest bytes, leaving only the last `keep`.
    void keep_last(size_t keep);
    // Drops everything, and gives the memory back.
    void clear();
    // The bytes held, in order, unpacked.
    std::string text() const;
    // Memory held for the bytes (packed blocks and the unfilled one), for telling what it costs.
    size_t footprint() const;

private:
    struct Block {
        // Packed, or the bytes as written when packing did not make them smaller.
        std::string data;
        uint32_t size { 0 };
        bool packed { false };
    };
    static Block pack(std::string_view bytes);
    static void unpack_onto(Block const& block, std::string& out);

    // Oldest first, each BLOCK bytes but the oldest, which may have lost its start; all of
    // them older than m_tail, which holds less than BLOCK bytes.
    std::vector<Block> m_blocks;
    std::string m_tail;
    size_t m_size { 0 };
};
