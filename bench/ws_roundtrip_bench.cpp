// WebSocket round trips through the gateway server over loopback: a text message goes in, the router echoes
// it back through sendJSON. Prints median and p99 latency with 1 and with 100 connected sockets, and the
// resident memory per idle connected socket. Figures are for comparing runs on one machine.
#include "BenchSupport.hpp"
#include "server/HTTPWebSocketServer.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace zerva;
using SteadyClock = std::chrono::steady_clock;

// Answers each text message on the connection it came from. Registration files the sink under its
// connection id, a message looks it up by that id, and unregistering drops it. The mutex guards
// the map and the counter, which the server's callbacks share with the main thread waiting in
// waitForRegistered.
class EchoRouter final : public GatewayRouter {
public:
    HTTPResponseKind handleHTTP(const HTTPRequestData&) override {
        return HTTPResponseKind::buffered(404, "Not Found", {{"Content-Length", "0"}}, "");
    }
    bool isAuthorized(const HTTPRequestData&) override { return true; }
    bool messageAnswersAtOnce(const std::string&) override { return true; } // an echo
    WSTicketResult consumeWSTicket(const std::optional<std::string>&, const std::vector<std::string>&,
                                   const HTTPRequestData*) override {
        return {};
    }
    void registerWebSocket(const std::shared_ptr<WebSocketClientSink>& sink,
                           const std::optional<std::string>&, const std::optional<std::string>&) override {
        {
            std::lock_guard lock(mutex_);
            // Held weakly, so this map doesn't keep a closed connection's sink alive.
            sinks_[sink->connectionID()] = sink;
            ++registered_;
        }
        // Notified after the lock is released, so the woken waiter doesn't run straight into a
        // held mutex.
        changed_.notify_all();
    }
    void handleWebSocketText(const std::string& text, const std::string& id) override {
        std::shared_ptr<WebSocketClientSink> sink;
        {
            // The lock covers the lookup only. Sending happens outside it, so one connection's
            // send doesn't hold up the others' lookups; if the sink is already gone, the message
            // is dropped.
            std::lock_guard lock(mutex_);
            auto it = sinks_.find(id);
            if (it != sinks_.end()) sink = it->second.lock();
        }
        if (sink) sink->sendJSON(Json{{"echo", text}});
    }
    void unregisterWebSocket(const std::string& id) override {
        std::lock_guard lock(mutex_);
        // registered_ is left as it is: it counts registrations made, not connections open.
        sinks_.erase(id);
    }
    void emitLog(const PylonLogEntry&) override {}

    // `n` is a total since the router was created. The predicate is checked before sleeping, so
    // registrations that came earlier are not missed; false means 30 seconds passed without
    // reaching it.
    bool waitForRegistered(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return registered_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::weak_ptr<WebSocketClientSink>> sinks_;
    size_t registered_ = 0;
};

// A blocking client socket that has done the upgrade.
// The upgrade request names "/ws", which the echo router accepts like any other path.
struct Client : bench::WebSocketClient {
    explicit Client(uint16_t port) : bench::WebSocketClient(port, "/ws") {}
};
using bench::report;
using bench::residentKiB;

} // namespace

int main() {
    // Both ends of each connection live in this process, so the 2,000 idle sockets further down
    // need about 4,000 descriptors. The soft limit is raised to the hard one, as far as a process
    // may go without privileges.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    // Messages handed to the router through the worker pool, then on the connection's own I/O thread.
    auto measure = [](bool messagesOnIOThread) -> int {
        // A new router and server for each mode, so the registration count starts at 0 again.
        auto router = std::make_shared<EchoRouter>();
        HTTPWebSocketServer::Options options;
        options.messagesOnIOThread = messagesOnIOThread;
        options.maxConnectionsPerPeer = options.maxConnections = 4096; // every client is 127.0.0.1
        auto server = makeHTTPWebSocketServer(router, options);
        server->start(0);
        if (!server->isRunning()) return 1;
        // Started on port 0, so the port the clients need is known only once the server is bound.
        const uint16_t port = server->boundPort();
        const std::string message = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
        const std::string mode = messagesOnIOThread ? " (I/O thread)" : " (worker pool)";
        // Follows the router's running total: 1 after the single client, 101 after the hundred,
        // although the first has closed by then.
        size_t expectedRegistrations = 0;
        {
            Client client(port);
            if (!client.ok() || !router->waitForRegistered(++expectedRegistrations)) return 1;
            std::vector<double> samples;
            for (int i = 0; i < 6000; ++i) {
                auto start = SteadyClock::now();
                client.sendText(message);
                if (!client.readFrame()) return 1;
                // The first 1,000 trips are warm-up, which leaves 5,000 samples.
                if (i >= 1000)
                    samples.push_back(
                        std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
            }
            report(("round trip, 1 socket" + mode).c_str(), samples);
        }

        {
            const size_t count = 100;
            std::vector<std::unique_ptr<Client>> clients;
            for (size_t i = 0; i < count; ++i) {
                clients.push_back(std::make_unique<Client>(port));
                if (!clients.back()->ok()) return 1;
            }
            expectedRegistrations += count;
            if (!router->waitForRegistered(expectedRegistrations)) return 1;
            std::vector<double> samples;
            for (int round = 0; round < 300; ++round) {
                std::vector<SteadyClock::time_point> sent(count);
                std::vector<bool> done(count, false);
                // Every socket sends before any reply is read, so a sample includes the wait
                // behind the other 99 messages.
                for (size_t i = 0; i < count; ++i) {
                    sent[i] = SteadyClock::now();
                    clients[i]->sendText(message);
                }
                size_t left = count;
                std::vector<pollfd> fds(count);
                while (left > 0) {
                    // poll skips entries with a negative descriptor, so finished sockets drop out
                    // while the indexes still match `clients`.
                    for (size_t i = 0; i < count; ++i)
                        fds[i] = {done[i] ? -1 : clients[i]->fd(), POLLIN, 0};
                    if (::poll(fds.data(), fds.size(), 10000) <= 0) return 1;
                    for (size_t i = 0; i < count; ++i) {
                        if (done[i] || !(fds[i].revents & POLLIN)) continue;
                        // A readable socket need not hold a whole frame yet; without one it stays
                        // pending for the next poll.
                        if (clients[i]->pollFrame()) {
                            done[i] = true;
                            --left;
                            // Rounds 0 to 49 are warm-up; the other 250 give 25,000 samples.
                            if (round >= 50)
                                samples.push_back(
                                    std::chrono::duration<double, std::micro>(SteadyClock::now() - sent[i])
                                        .count());
                        }
                    }
                }
            }
            report(("round trip, 100 sockets" + mode).c_str(), samples);
        }
        return 0;
    };
    for (bool onIOThread : {false, true})
        if (measure(onIOThread) != 0) return 1;

    // A separate server for the memory figure, with the messagesOnIOThread option left at its
    // default.
    auto router = std::make_shared<EchoRouter>();
    HTTPWebSocketServer::Options options;
    options.maxConnectionsPerPeer = options.maxConnections = 4096;
    auto server = makeHTTPWebSocketServer(router, options);
    server->start(0);
    if (!server->isRunning()) return 1;
    const uint16_t port = server->boundPort();
    size_t expectedRegistrations = 0;

    {
        const size_t count = 2000;
        // Read once the server is running, so its own start-up memory stays out of the difference.
        double before = residentKiB();
        std::vector<std::unique_ptr<Client>> idle;
        // The vector keeps all the clients open until the second reading is taken.
        for (size_t i = 0; i < count; ++i) {
            idle.push_back(std::make_unique<Client>(port));
            if (!idle.back()->ok()) return 1;
        }
        expectedRegistrations += count;
        // A finished upgrade on the client's side doesn't show that the router has the sink yet;
        // waiting makes the second reading cover all 2,000 registrations.
        if (!router->waitForRegistered(expectedRegistrations)) return 1;
        double after = residentKiB();
        // Growth is divided by the socket count: 30,000 KiB more over 2,000 sockets prints 15.00
        // KiB per connection.
        std::printf("idle sockets %zu: resident +%.0f KiB, %.2f KiB per connection (server and client in one "
                    "process; client side holds only a descriptor and an empty buffer)\n",
                    count, after - before, (after - before) / static_cast<double>(count));
    }
    // The idle clients were closed at the end of the block above, before the server is released.
    server.reset();
    return 0;
}
