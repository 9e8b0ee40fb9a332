#pragma once

// A small handle that emits a named event with a JSON payload to all windows. Setup hands
// it to the shared states that report news to the pages.
// Thread: any.

#include "base/json.h"

#include <functional>
#include <string>

class EventEmitter {
public:
    using Sink = std::function<void(std::string const& event, Json const& payload)>;

    EventEmitter() = default;
    explicit EventEmitter(Sink sink)
        : m_sink(std::move(sink))
    {
    }
    void emit(std::string const& event, Json const& payload) const
    {
        if (m_sink)
            m_sink(event, payload);
    }

private:
    Sink m_sink;
};
