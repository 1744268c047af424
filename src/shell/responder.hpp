#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "commands/command.hpp"

namespace qv {

// Answers one call exactly once. A responder dropped without an answer rejects the
// call, so no page promise is left waiting forever.
class Responder {
public:
    using Send = std::function<void(bool ok, const Json& value)>;

    explicit Responder(Send send) : m_send(std::move(send)) { }
    ~Responder()
    {
        if (!m_answered.exchange(true))
            m_send(false, Json("the call ended without an answer"));
    }

    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void resolve(const Json& value) { answer(true, value); }
    void reject(const std::string& text) { answer(false, Json(text)); }
    void answer(const CommandResult& result)
    {
        if (result)
            resolve(*result);
        else
            reject(result.error());
    }

private:
    void answer(bool ok, const Json& value)
    {
        if (!m_answered.exchange(true))
            m_send(ok, value);
    }

    Send m_send;
    std::atomic<bool> m_answered{false};
};

} // namespace qv
