/*
 * Fills 16 bytes, stamps the version and variant bits, and writes two digits per byte, without
 * dashes.
 */
#include "base/random.h"

#include <openssl/rand.h>
#include <random>

std::string uuid4_hex()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Never a guessable generator: fall back to the kernel's source directly.
        std::random_device rd;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rd());
    }
    // 0xff becomes 0x4f here, so the thirteenth digit is 4.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    // 0xff becomes 0xbf.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static char const* const hex = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}
