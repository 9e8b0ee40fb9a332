#include "phone/held.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>

namespace {

// The fastest level that still finds the repeats of terminal output: a block is packed on the
// console's reader thread, so packing must keep up with a flood.
constexpr int QUALITY = 1;
constexpr int WINDOW_BITS = 16;

}

HeldOutput::Block HeldOutput::pack(std::string_view bytes)
{
    Block block;
    block.size = static_cast<uint32_t>(bytes.size());
    size_t room = BrotliEncoderMaxCompressedSize(bytes.size());
    std::string packed(room, '\0');
    if (room > 0
        && BrotliEncoderCompress(QUALITY, WINDOW_BITS, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<uint8_t const*>(bytes.data()),
               &room, reinterpret_cast<uint8_t*>(packed.data()))
        && room < bytes.size()) {
        packed.resize(room);
        packed.shrink_to_fit();
        block.data = std::move(packed);
        block.packed = true;
    } else {
        block.data.assign(bytes);
    }
    return block;
}

void HeldOutput::unpack_onto(Block const& block, std::string& out)
{
    if (!block.packed) {
        out += block.data;
        return;
    }
    size_t at = out.size();
    out.resize(at + block.size);
    size_t size = block.size;
    auto result = BrotliDecoderDecompress(block.data.size(), reinterpret_cast<uint8_t const*>(block.data.data()), &size,
        reinterpret_cast<uint8_t*>(out.data() + at));
    // Packed in this process from exactly block.size bytes, so this cannot fail short of a
    // fault of ours; the length stays right for the phone whatever happens.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != block.size)
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '?');
}

void HeldOutput::append(std::string_view bytes)
{
    m_size += bytes.size();
    if (!m_tail.empty()) {
        size_t take = std::min(BLOCK - m_tail.size(), bytes.size());
        m_tail.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (m_tail.size() < BLOCK)
            return;
        m_blocks.push_back(pack(m_tail));
        m_tail.clear();
    }
    while (bytes.size() >= BLOCK) {
        m_blocks.push_back(pack(bytes.substr(0, BLOCK)));
        bytes.remove_prefix(BLOCK);
    }
    if (!bytes.empty()) {
        m_tail.reserve(BLOCK);
        m_tail.assign(bytes);
    }
}

void HeldOutput::keep_last(size_t keep)
{
    if (m_size <= keep)
        return;
    size_t drop = m_size - keep;
    m_size = keep;
    size_t whole = 0;
    while (whole < m_blocks.size() && m_blocks[whole].size <= drop)
        drop -= m_blocks[whole++].size;
    m_blocks.erase(m_blocks.begin(), m_blocks.begin() + static_cast<std::ptrdiff_t>(whole));
    if (drop == 0)
        return;
    if (m_blocks.empty()) {
        m_tail.erase(0, drop);
        return;
    }
    // The oldest block left begins with bytes that go: it is packed again from the rest.
    std::string bytes;
    unpack_onto(m_blocks.front(), bytes);
    m_blocks.front() = pack(std::string_view(bytes).substr(drop));
}

void HeldOutput::clear()
{
    std::vector<Block>().swap(m_blocks);
    std::string().swap(m_tail);
    m_size = 0;
}

std::string HeldOutput::text() const
{
    std::string out;
    out.reserve(m_size);
    for (auto const& block : m_blocks)
        unpack_onto(block, out);
    out += m_tail;
    return out;
}

size_t HeldOutput::footprint() const
{
    size_t bytes = m_tail.capacity() + m_blocks.capacity() * sizeof(Block);
    for (auto const& block : m_blocks)
        bytes += block.data.capacity();
    return bytes;
}
