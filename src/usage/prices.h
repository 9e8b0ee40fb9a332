#pragma once

// Prices per model: the person's own list from prices.json and the built-in list, and the
// matching of dated or tagged model names to the key of their family.
// Thread: any; the own list sits behind a read-write lock, set once at start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OwnPrice {
    std::string model;
    double input { 0 };
    double output { 0 };
    double cache_read { 0 };
    std::optional<uint64_t> context;
};

// Dollars per million tokens, and the context size in tokens.
struct ModelPrice {
    double input { 0 };
    double output { 0 };
    double cache_read { 0 };
    uint64_t context { 0 };
};

inline constexpr uint64_t DEFAULT_CONTEXT = 1000000;
inline constexpr char const* PRICES_AS_OF = "2026-09-25";

bool price_key_matches(std::string_view name, std::string_view key);
std::optional<ModelPrice> model_price(std::string_view name);

// The kept entries of a prices.json text; none when the text is not one array of entries.
std::optional<std::vector<OwnPrice>> own_prices_parse(std::string_view text);
// Replaces the process-wide own list.
void own_prices_set(std::vector<OwnPrice> prices);
