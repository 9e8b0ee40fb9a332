#include "phone/held.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Output shaped like a console's: redraws of a status line, colours and lines of text that
// differ in their numbers.
std::string terminal_output(size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out;
    for (size_t i = 0; out.size() < size; ++i) {
        out += "\x1b[2K\x1b[1G\x1b[38;5;174m* Working\xe2\x80\xa6\x1b[39m (" + std::to_string(rng() % 600) + "s \xc2\xb7 "
            + std::to_string(rng() % 90000) + " tokens)\r\n";
        out += "Line " + std::to_string(i) + " says what the build does with file " + std::to_string(rng() % 17) + ".\r\n";
    }
    out.resize(size);
    return out;
}

std::string noise(size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(rng());
    return out;
}

}

// Every append and every cut leaves exactly the bytes a plain string would hold, whether the
// cut falls on a block's edge, inside a block, inside the unfilled block or takes everything.
TEST(HeldOutput, HoldsExactlyWhatAPlainStringWould)
{
    size_t const B = HeldOutput::BLOCK;
    struct Step {
        char what; // 'a': append, 'k': keep the last n bytes, 'c': clear
        size_t n;
        bool noisy;
    };
    static Step const steps[] = {
        { 'a', 1, false }, { 'a', B - 2, false }, { 'a', 1, true }, { 'a', 1, false }, { 'a', 3 * B + 7, false },
        { 'k', 2 * B, false }, { 'a', B, true }, { 'k', 2 * B + 5, false }, { 'a', 100000, false }, { 'k', 100000 - 3, false },
        { 'k', 10, false }, { 'a', 5, false }, { 'k', 15, false }, { 'a', 700000, false }, { 'k', 512000, false },
        { 'a', 2 * B, true }, { 'k', B, false }, { 'k', 0, false }, { 'a', B + 1, false }, { 'c', 0, false }, { 'a', 17, false },
    };
    HeldOutput held;
    std::string model;
    unsigned seed = 1;
    for (auto const& step : steps) {
        SCOPED_TRACE(std::string(1, step.what) + " " + std::to_string(step.n));
        if (step.what == 'a') {
            auto bytes = step.noisy ? noise(step.n, seed++) : terminal_output(step.n, seed++);
            held.append(bytes);
            model += bytes;
        } else if (step.what == 'k') {
            held.keep_last(step.n);
            if (model.size() > step.n)
                model.erase(0, model.size() - step.n);
        } else {
            held.clear();
            model.clear();
        }
        ASSERT_EQ(held.size(), model.size());
        ASSERT_EQ(held.empty(), model.empty());
        ASSERT_EQ(held.text(), model);
    }
}

// What the gateway holds for every console costs a fraction of the bytes when they are a
// console's output, and no more than the bytes when they do not pack at all.
TEST(HeldOutput, ConsoleOutputIsHeldPacked)
{
    HeldOutput packed;
    auto output = terminal_output(640000, 7);
    for (size_t at = 0; at < output.size(); at += 1500)
        packed.append(std::string_view(output).substr(at, 1500));
    EXPECT_EQ(packed.text(), output);
    EXPECT_LT(packed.footprint(), output.size() / 4);

    HeldOutput raw;
    auto bytes = noise(640000, 8);
    raw.append(bytes);
    EXPECT_EQ(raw.text(), bytes);
    EXPECT_LT(raw.footprint(), bytes.size() + 2 * HeldOutput::BLOCK);

    // Cleared, it gives its memory back.
    packed.clear();
    EXPECT_LT(packed.footprint(), 64u);
}
