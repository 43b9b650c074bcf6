/*
 * Gives tests a gateway whose answers they choose and whose calls they can inspect while server
 * threads are running. A test sets handlers, tickets or a greeting, the server's threads call the
 * overrides, and those append to the record vectors under a single mutex. Handlers are copied out
 * under that mutex and run after it is released, so a handler may itself call the snapshot
 * methods. Changes made through the setters and the recorded calls of requests, texts and
 * registrations notify one condition variable, on which waitFor rechecks its predicate.
 */
#pragma once
// A small router for the server's tests: answers through a settable handler, keeps a ticket table and an
// authorisation flag, and records every call so a test can wait for it with a deadline.
#include "core/router/GatewayRouter.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace zerva::testing {

// A count that other threads raise and a test waits on with a deadline.
class Counter {
public:
    // The inner scope ends before the notify, so a woken waiter can take the mutex at once instead
    // of blocking on it again.
    void add() {
        {
            std::lock_guard lock(mutex_);
            ++value_;
        }
        changed_.notify_all();
    }
    int value() {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // The condition is tested before sleeping, so a count already reached returns true at once. At
    // the deadline the result is the condition's value at that moment.
    bool waitFor(int atLeast, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return value_ >= atLeast; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int value_ = 0;
};

class TestRouter : public GatewayRouter {
public:
    struct Registration {
        std::shared_ptr<WebSocketClientSink> sink;
        std::optional<std::string> agentID, targetID;
    };
    struct TicketCall {
        std::optional<std::string> ticket;
        std::vector<std::string> protocols;
    };

    using HTTPHandler = std::function<HTTPResponseKind(const HTTPRequestData&)>;
    using TextHandler = std::function<void(TestRouter&, const std::string& text, const std::string& id)>;

    // The length is taken in a statement of its own because the body is moved in the next one. The
    // default body "ok" gives Content-Length 2.
    static HTTPResponseKind ok(std::string body = "ok") {
        std::string length = std::to_string(body.size());
        return HTTPResponseKind::buffered(200, "OK", {{"Content-Length", length}}, std::move(body));
    }

    void setHTTPHandler(HTTPHandler handler) {
        locked([&] { httpHandler_ = std::move(handler); });
    }
    void setTextHandler(TextHandler handler) {
        locked([&] { textHandler_ = std::move(handler); });
    }
    // Which messages messageAnswersAtOnce calls quick (none by default).
    void setQuickMessages(std::function<bool(const std::string&)> quick) {
        locked([&] { quickMessages_ = std::move(quick); });
    }
    void setAuthorized(bool value) {
        locked([&] { authorized_ = value; });
    }
    void addTicket(const std::string& ticket, WSTicketResult result) {
        locked([&] { tickets_[ticket] = std::move(result); });
    }
    // Sent through the sink from inside registerWebSocket, as the real router does with its snapshot.
    void setGreeting(std::optional<Json> greeting) {
        locked([&] { greeting_ = std::move(greeting); });
    }

    // The request is recorded before the handler runs, and without a handler the answer is the
    // plain 200 from ok().
    HTTPResponseKind handleHTTP(const HTTPRequestData& request) override {
        HTTPHandler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            handler = httpHandler_;
        }
        changed_.notify_all();
        return handler ? handler(request) : ok();
    }

    bool isAuthorized(const HTTPRequestData&) override {
        std::lock_guard lock(mutex_);
        return authorized_;
    }

    // A ticket works once: the found entry is copied, erased and returned, so a second call with
    // the same ticket gets a default-constructed result, as a missing or unknown one does. The
    // call is recorded before any of these checks, so refused tickets are counted too.
    WSTicketResult consumeWSTicket(const std::optional<std::string>& ticket,
                                   const std::vector<std::string>& protocols,
                                   const HTTPRequestData*) override {
        std::lock_guard lock(mutex_);
        ticketCalls_.push_back({ticket, protocols});
        if (!ticket) return {};
        auto it = tickets_.find(*ticket);
        if (it == tickets_.end()) return {};
        WSTicketResult result = it->second;
        tickets_.erase(it);
        return result;
    }

    void registerWebSocket(const std::shared_ptr<WebSocketClientSink>& sink,
                           const std::optional<std::string>& agentID,
                           const std::optional<std::string>& targetID) override {
        std::optional<Json> greeting;
        {
            std::lock_guard lock(mutex_);
            registrations_.push_back({sink, agentID, targetID});
            greeting = greeting_;
        }
        // Sent after the mutex is released but before waiters are notified. The registration is
        // already recorded by then, so a waiter that checks in between can see it before the
        // greeting has gone out.
        if (greeting) sink->sendJSON(*greeting);
        changed_.notify_all();
    }

    // With no function set the answer is false. The copy lets the test's function run without the
    // router's mutex held.
    bool messageAnswersAtOnce(const std::string& text) override {
        std::function<bool(const std::string&)> quick;
        locked([&] { quick = quickMessages_; });
        return quick && quick(text);
    }

    // The text is recorded on entry, so the order of texts_ is the order in which calls took the
    // mutex, not the order in which handlers finished.
    void handleWebSocketText(const std::string& text, const std::string& id) override {
        TextHandler handler;
        {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
            handler = textHandler_;
        }
        if (handler) handler(*this, text, id);
        changed_.notify_all();
    }

    void unregisterWebSocket(const std::string& id) override {
        locked([&] { unregistered_.push_back(id); });
    }

    void emitLog(const PylonLogEntry& entry) override {
        locked([&] { logs_.push_back(entry); });
    }

    // Waits until `predicate` holds over the router's state; false when the deadline passes first.
    template <typename P>
    bool waitFor(P predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The predicate runs with this non-recursive mutex held. It must read the public vectors
        // directly, since a snapshot method such as texts() would lock again on the same thread.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return predicate(*this); });
    }

    // Snapshots; the waitFor predicate reads the fields directly under the lock.
    std::vector<HTTPRequestData> requests() { return copy(requests_); }
    std::vector<std::string> texts() { return copy(texts_); }
    std::vector<Registration> registrations() { return copy(registrations_); }
    std::vector<std::string> unregistered() { return copy(unregistered_); }
    std::vector<TicketCall> ticketCalls() { return copy(ticketCalls_); }
    std::vector<PylonLogEntry> logs() { return copy(logs_); }

    // Outside a waitFor predicate use the snapshot methods, because server threads may be
    // appending to these vectors.
    std::vector<HTTPRequestData> requests_;
    std::vector<std::string> texts_;
    std::vector<Registration> registrations_;
    std::vector<std::string> unregistered_;
    std::vector<TicketCall> ticketCalls_;
    std::vector<PylonLogEntry> logs_;

private:
    // The callback runs under the mutex, so it must stay short and must not call a method that
    // locks again.
    template <typename F> void locked(F&& f) {
        {
            std::lock_guard lock(mutex_);
            f();
        }
        changed_.notify_all();
    }
    // The returned copy is built before the guard is destroyed, so the caller's vector cannot
    // change under it.
    template <typename T> T copy(const T& value) {
        std::lock_guard lock(mutex_);
        return value;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    HTTPHandler httpHandler_;
    TextHandler textHandler_;
    std::function<bool(const std::string&)> quickMessages_;
    bool authorized_ = false;
    std::map<std::string, WSTicketResult> tickets_;
    std::optional<Json> greeting_;
};

} // namespace zerva::testing
