#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

using Json = nlohmann::json;

// What a command answers: a JSON value (null when it has none) or one error text.
using CommandResult = std::expected<Json, std::string>;

// Where a command sends its events: the calling window's event facility in the
// launcher, standard output in the command harness, a recorder in tests.
class EventSink {
public:
    virtual ~EventSink() = default;
    // Returns false when the event could not be delivered.
    virtual bool emit(std::string_view event, const Json& payload) = 0;
};

} // namespace qv
