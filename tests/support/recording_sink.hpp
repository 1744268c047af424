#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/sink.hpp"

// Keeps every event a command emits, in order, for the test to read afterwards.
class RecordingSink : public qv::EventSink {
public:
    bool emit(std::string_view event, const qv::Json& payload) override
    {
        events.emplace_back(std::string(event), payload);
        return true;
    }
    std::vector<std::pair<std::string, qv::Json>> events;
};
