/*
 * Answers requests on a loopback port from tables that a test fills while server threads read
 * them. A request is recorded first, then looked up by method and raw path, and only then offered
 * to the mounted handler. Delayed answers are fulfilled by a thread of their own, while the
 * promises of stalled ones are merely kept. One mutex in the router guards the tables, the records
 * and both waiting lists, and the outer class locks it directly. The destructor releases what is
 * waiting before it drops the server.
 */
#include "support/FakeAccountService.hpp"

#include "platform/Json.hpp"
#include "server/HTTPWebSocketServer.hpp"

#include <arpa/inet.h>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zerva::testing {

namespace {

// Content-Length is always set from the body, over any value in the given headers, and
// Content-Type only for a body that is not empty. The reason text is coarse: 204 gives OK, 302
// gives Error.
HTTPResponseKind buffered(int status, const std::string& body, HTTPHeaderMap headers = {}) {
    headers["Content-Length"] = std::to_string(body.size());
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return HTTPResponseKind::buffered(status, status < 300 ? "OK" : "Error", std::move(headers), body);
}

} // namespace

class FakeAccountService::Router final : public GatewayRouter {
public:
    // After an earlier release() the lists are empty unless requests came in since, so calling it
    // again does no harm.
    ~Router() override { release(); }

    // Ends the delayed answers at once and lets stalled ones go (their connections then close).
    void release() {
        std::vector<std::jthread> waiting;
        std::vector<DeferredHTTPResponse::Promise> held;
        {
            // Both lists are moved out under the lock and dealt with after it. Joining with the
            // mutex held would block calls that need it, such as emitLog.
            std::lock_guard lock(mutex_);
            waiting = std::move(delayed_);
            held = std::move(stalled_);
        }
        // All threads are asked to stop before the first join, so their waits end together and not
        // one after another.
        for (auto& thread : waiting)
            thread.request_stop();
        waiting.clear(); // joins
        held.clear();
    }

    HTTPResponseKind handleHTTP(const HTTPRequestData& request) override {
        Request seen{request.method, request.rawTarget, request.path, request.headers, request.body};
        std::optional<Answer> answer;
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            // Recorded before an answer is chosen, so waitForRequests also counts requests whose
            // answer is late or never comes.
            recorded_.push_back(seen);
            arrived_.notify_all();
            // The query is cut off but escapes stay: "/a%20b?x=1" is looked up as "/a%20b".
            // Without a question mark find gives npos and the whole target is used.
            const std::string rawPath = request.rawTarget.substr(0, request.rawTarget.find('?'));
            if (auto it = routes_.find({request.method, rawPath}); it != routes_.end()) answer = it->second;
            // The handler is copied here and called without the lock, so it may itself use route()
            // or requests().
            handler = handler_;
        }
        if (!answer) {
            // An empty optional from the handler means it has no answer either, and the request
            // falls through to the 404.
            if (handler)
                if (auto mounted = handler(request)) return std::move(*mounted);
            return buffered(404, R"({"error":{"message":"no such route"}})");
        }
        if (!answer->stall && answer->delay.count() == 0)
            return buffered(answer->status, answer->body, answer->headers);
        auto [reply, promise] = DeferredHTTPResponse::make();
        std::lock_guard lock(mutex_);
        if (answer->stall) {
            stalled_.push_back(std::move(promise));
        } else {
            delayed_.emplace_back([promise = std::move(promise), answer = *answer](std::stop_token stop) {
                std::mutex m;
                std::condition_variable_any wake;
                std::unique_lock hold(m);
                // The predicate is always false, so only the delay or a stop request ends the
                // wait. In both cases the answer is sent, so stopping shortens the delay and does
                // not drop the reply.
                wake.wait_for(hold, stop, answer.delay, [] { return false; });
                promise.fulfill(buffered(answer.status, answer.body, answer.headers));
            });
        }
        return HTTPResponseKind::deferred(reply);
    }

    bool isAuthorized(const HTTPRequestData&) override { return true; }
    WSTicketResult consumeWSTicket(const std::optional<std::string>&, const std::vector<std::string>&,
                                   const HTTPRequestData*) override {
        return {};
    }
    void registerWebSocket(const std::shared_ptr<WebSocketClientSink>&, const std::optional<std::string>&,
                           const std::optional<std::string>&) override {}
    void handleWebSocketText(const std::string&, const std::string&) override {}
    void unregisterWebSocket(const std::string&) override {}
    void emitLog(const PylonLogEntry& entry) override {
        std::lock_guard lock(mutex_);
        log_.push_back(entry.message);
    }

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Answer> routes_;
    Handler handler_;
    std::vector<Request> recorded_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> log_;
    std::vector<std::jthread> delayed_;
    std::vector<DeferredHTTPResponse::Promise> stalled_;
};

std::optional<std::string> FakeAccountService::Request::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

FakeAccountService::FakeAccountService() : router_(std::make_shared<Router>()) {
    HTTPWebSocketServer::Options options;
    options.ioThreads = 1;
    options.workerThreads = 4;
    server_ = makeHTTPWebSocketServer(router_, options);
    // Port 0 lets the system choose a free port, so the number can be read only after the start.
    server_->start(0);
    port_ = server_->boundPort();
    if (!server_->isRunning() || port_ == 0) throw std::runtime_error("fake account service did not start");
}

FakeAccountService::~FakeAccountService() {
    // Threads waiting now are woken and joined while the server still exists. Otherwise a long
    // delay would hold up the router's destruction.
    router_->release();
    server_.reset();
}

std::string FakeAccountService::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Replaces an earlier answer for the same method and path. rawPath must be spelled as the client
// sends it, without a query; a request already matched keeps its own copy of the old answer.
void FakeAccountService::route(const std::string& method, const std::string& rawPath, Answer answer) {
    std::lock_guard lock(router_->mutex_);
    router_->routes_[{method, rawPath}] = std::move(answer);
}

void FakeAccountService::mount(Handler handler) {
    std::lock_guard lock(router_->mutex_);
    router_->handler_ = std::move(handler);
}

std::vector<FakeAccountService::Request> FakeAccountService::requests() const {
    std::lock_guard lock(router_->mutex_);
    return router_->recorded_;
}

FakeAccountService::Request FakeAccountService::lastRequest() const {
    auto all = requests();
    if (all.empty()) {
        ADD_FAILURE() << "the fake account service saw no request";
        return {};
    }
    return all.back();
}

bool FakeAccountService::waitForRequests(size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(router_->mutex_);
    // The condition is checked before waiting, so earlier requests count, but only those since the
    // last clearRequests().
    return router_->arrived_.wait_for(lock, deadline, [&] { return router_->recorded_.size() >= count; });
}

void FakeAccountService::clearRequests() {
    std::lock_guard lock(router_->mutex_);
    router_->recorded_.clear();
}

std::vector<std::string> FakeAccountService::logLines() const {
    std::lock_guard lock(router_->mutex_);
    return router_->log_;
}

FakeAccountService::Answer FakeAccountService::error(ErrorShape shape, int status, const std::string& text) {
    switch (shape) {
    case ErrorShape::nestedMessage:
        return json(status, Json{{"error", {{"message", text}}}}.dump());
    case ErrorShape::nestedEmptyWithTop:
        return json(status, Json{{"error", {{"message", ""}}}, {"message", text}}.dump());
    case ErrorShape::topEmpty:
        return json(status, R"({"message":""})");
    case ErrorShape::errorString:
        return json(status, Json{{"error", text}}.dump());
    // Still sent as application/json, since buffered() sets that type for every body with content.
    case ErrorShape::notJSON:
        return json(status, "<html><body>" + text + "</body></html>");
    case ErrorShape::empty:
        break;
    }
    return json(status, "");
}

uint16_t FakeAccountService::closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the system for a free one, which getsockname then reads back. The
    // socket never listens, so connecting to the port is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace zerva::testing
