#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

// What long work tells the page while it runs. The engines below the commands report
// through these, so that they need nothing of the commands themselves.
namespace qv {

using Json = nlohmann::json;

// Where a command sends its events: the calling window's event facility in the
// launcher, standard output in the command harness, a recorder in tests.
class EventSink {
public:
    virtual ~EventSink() = default;
    // Returns false when the event could not be delivered.
    virtual bool emit(std::string_view event, const Json& payload) = 0;
};

} // namespace qv
