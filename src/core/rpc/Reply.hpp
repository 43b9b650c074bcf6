#pragma once
// The duty to answer one incoming request, exactly once. Move-only. Answering twice is logged and the
// second answer dropped; a Reply destroyed unanswered sends an internal error, so a peer never waits for an
// answer that got lost in our code. A protocol that must stay silent says so with abandon().
// Thread rule: one owner at a time; the sender it was made with must be callable from the owner's thread.
#include "platform/Json.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace zerva::rpc {

class Reply {
public:
    // Writes one whole message. Must not throw (it may run in a destructor); write errors are its own.
    using Sender = std::function<void(const Json& message)>;
    using Logger = std::function<void(const std::string& text)>;

    Reply() = default; // answers nothing; for containers
    Reply(Json id, std::string method, Sender send, Logger log = {}, bool withVersion = true);
    Reply(Reply&& other) noexcept;
    Reply&
    operator=(Reply&& other) noexcept; // an unanswered reply being overwritten sends its internal error
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    const Json& id() const { return id_; }
    const std::string& method() const { return method_; }
    // False once answered or abandoned (and for a moved-from or default Reply).
    bool pending() const { return static_cast<bool>(send_); }

    void result(const Json& value);
    void error(int code, std::string_view message);
    // Gives up the answer: nothing is sent, now or later.
    void abandon();

private:
    void answer(const Json& message);
    void dropUnanswered();

    Json id_;
    std::string method_;
    Sender send_; // empty once answered
    Logger log_;
    bool withVersion_ = true;
};

} // namespace zerva::rpc
