#pragma once

// Reading whole-number arguments of the console commands with their exact width: a value
// that is negative, fractional or too large is refused, never cut.

#include "app/dispatcher.h"

#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <optional>

template<typename T>
Result<std::optional<T>> arg_unsigned(Call const& call, std::string_view key, bool required)
{
    if (!call.args.is_object() || !call.args.contains(key) || call.args.at(std::string(key)).is_null()) {
        if (required)
            return Error(fmt::format("The command {} needs the argument {}.", call.cmd, key));
        return std::optional<T> {};
    }
    auto const& value = call.args.at(std::string(key));
    if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<T>::max())
        return Error(fmt::format("The argument {} of the command {} is not right: a whole number from 0 to {} is expected",
            key, call.cmd, std::numeric_limits<T>::max()));
    return std::optional<T>(static_cast<T>(value.get<uint64_t>()));
}

template<typename T>
Result<T> need_unsigned(Call const& call, std::string_view key)
{
    auto value = TRY(arg_unsigned<T>(call, key, true));
    return *value;
}
