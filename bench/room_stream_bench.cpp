// Room event stream fan-out over loopback: ten clients follow one room's stream through the gateway server
// and a user message is posted, either in process (the room engine's call) or as a POST over a kept-alive
// loopback connection. Each sample is the time from the post until the last of the ten streams has the
// message's "message.added" record. Prints median and p99; figures are for comparing runs on one machine.
#include "BenchSupport.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "server/HTTPWebSocketServer.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace zerva;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kToken = "RoomBenchTokenRoomBenchToken";
constexpr size_t kSubscribers = 10;
constexpr int kWarmUp = 50;
constexpr int kSamples = 2000;
// The history is cleared this often, so a sample's cost does not grow with the room.
constexpr int kClearEvery = 250;

// A loopback socket that has sent one request and read its response head.
class Connection {
public:
    explicit Connection(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    std::string& buffer() { return buffer_; }

    bool send(const std::string& bytes) {
        std::string_view rest = bytes;
        while (ok_ && !rest.empty()) {
            ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
            ok_ = n > 0;
            if (ok_) rest.remove_prefix(static_cast<size_t>(n));
        }
        return ok_;
    }
    // Reads once (waiting up to 20 s); false when the peer closed or nothing came.
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return ok_ = false;
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return ok_ = false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    // Reads until `text` is buffered, then drops the buffer up to and including it.
    bool waitFor(const std::string& text) {
        size_t at;
        while ((at = buffer_.find(text)) == std::string::npos)
            if (!fill()) return false;
        buffer_.erase(0, at + text.size());
        return true;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string buffer_;
};

std::string auth() {
    return std::string("Authorization: Bearer ") + kToken + "\r\n";
}

// Waits until every stream holds `marker`; false when one ended or stalled.
bool awaitAll(std::vector<std::unique_ptr<Connection>>& streams, const std::string& marker) {
    std::vector<bool> done(streams.size(), false);
    size_t left = streams.size();
    for (size_t i = 0; i < streams.size(); ++i) {
        size_t at = streams[i]->buffer().find(marker);
        if (at != std::string::npos) {
            streams[i]->buffer().erase(0, at + marker.size());
            done[i] = true;
            --left;
        }
    }
    while (left > 0) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < streams.size(); ++i)
            if (!done[i]) {
                fds.push_back({streams[i]->fd(), POLLIN, 0});
                which.push_back(i);
            }
        if (::poll(fds.data(), fds.size(), 20000) <= 0) return false;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Connection& stream = *streams[which[k]];
            if (!stream.fill()) return false;
            size_t at = stream.buffer().find(marker);
            if (at == std::string::npos) continue;
            stream.buffer().erase(0, at + marker.size());
            done[which[k]] = true;
            --left;
        }
    }
    return true;
}

// Runs warm-up and samples; `post` posts the message with the given text and returns false on failure.
bool measure(SpaceOrchestrator& rooms, const std::string& roomID,
             std::vector<std::unique_ptr<Connection>>& streams, const std::string& label,
             const std::function<bool(const std::string&)>& post, const std::function<bool()>& afterSample) {
    std::vector<double> micros;
    for (int i = -kWarmUp; i < kSamples; ++i) {
        if (i > 0 && i % kClearEvery == 0) rooms.clearRoom(roomID);
        const std::string text = label + "-" + std::to_string(i + kWarmUp);
        const std::string marker = "\"content\":\"" + text + "\"";
        const auto start = SteadyClock::now();
        if (!post(text) || !awaitAll(streams, marker)) return false;
        const auto end = SteadyClock::now();
        if (!afterSample()) return false;
        if (i >= 0) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    bench::report(label.c_str(), micros);
    return true;
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char pattern[] = "/tmp/zerva-room-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");

    int status = 0;
    {
        auto configStore = std::make_shared<ConfigStore>();
        configStore->update([](ZervaConfig& c) {
            c.pairingToken = kToken;
            c.allowLANNoAuth = false;
        });
        auto sessionStore = std::make_shared<SessionStore>();
        auto coordinator = AgentExecutionCoordinator::make();
        auto router = std::make_shared<ZervaRouter>(configStore, sessionStore, coordinator);
        auto server = makeHTTPWebSocketServer(router);
        server->start(0);
        if (!server->isRunning()) return 1;
        const uint16_t port = server->boundPort();
        SpaceOrchestrator& rooms = *router->spaceOrchestrator();
        const std::string roomID = rooms.createRoom("Bench", "", {}, true, 4)->id;
        const std::string path = "/api/zerva/spaces/" + roomID;

        std::vector<std::unique_ptr<Connection>> streams;
        for (size_t i = 0; i < kSubscribers; ++i) {
            auto stream = std::make_unique<Connection>(port);
            if (!stream->ok() ||
                !stream->send("GET " + path + "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n") ||
                !stream->waitFor("\"type\":\"snapshot\""))
                return 1;
            streams.push_back(std::move(stream));
        }
        std::printf("%zu subscribers of one room, %d samples each\n", kSubscribers, kSamples);

        // Posted from a thread of its own: the call also writes spaces.json after the event went out, and
        // that write is not part of the delivery.
        std::thread poster;
        bool ok = measure(
            rooms, roomID, streams, "post in process",
            [&](const std::string& text) {
                poster = std::thread([&rooms, roomID, text] { rooms.postUserMessage(roomID, text, {}); });
                return true;
            },
            [&] {
                poster.join();
                return true;
            });
        if (poster.joinable()) poster.join();

        // The gateway closes each HTTP connection after its answer, so every post opens its own.
        std::unique_ptr<Connection> connection;
        ok = ok &&
             measure(
                 rooms, roomID, streams, "post over loopback HTTP",
                 [&](const std::string& text) {
                     const std::string body = "{\"text\":\"" + text + "\"}";
                     connection = std::make_unique<Connection>(port);
                     return connection->ok() &&
                            connection->send("POST " + path + "/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                             auth() + "Content-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
                 },
                 // The answer (sent after the file is written) is read before the next post.
                 [&] { return connection->waitFor("\"sender_type\":\"user\""); });
        if (!ok) {
            std::printf("a stream or the post failed\n");
            status = 1;
        }
        streams.clear();
        server.reset();
        router.reset();
        coordinator.reset();
    }
    std::filesystem::remove_all(home);
    return status;
}
