// A WebSocket JSON-RPC round-trip client for load scripts (bench/gateway_load.py): opens `sockets`
// connections to 127.0.0.1:`port` and, `rounds` times, sends one request on every socket at once and waits
// for each socket's reply (a frame naming the request's id: the gateway's answer, or an echo server's copy).
// With a token it first takes a ticket per socket from /api/auth/ws-ticket. Prints median and p99 in
// microseconds as "rtt sockets N median M p99 P".
#include "BenchSupport.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace zerva::bench;
using SteadyClock = std::chrono::steady_clock;

// 127.0.0.(10 + i / 50): the gateway admits 64 connections per peer address.
uint32_t sourceFor(int i) {
    return 0x7F000000u | static_cast<uint32_t>(10 + i / 50);
}

// Fetches one ticket over a blocking HTTP request of its own. Returns an empty string when the
// connection fails or the answer holds no ticket field.
std::string takeTicket(uint16_t port, const std::string& token, int source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and only the source address is fixed.
    local.sin_addr.s_addr = htonl(sourceFor(source));
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        std::string request =
            "POST /api/auth/ws-ticket HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char chunk[4096];
        // Reads until the peer closes, which the request asks for with "Connection: close"; no
        // Content-Length has to be parsed.
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
            answer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    const std::string key = "\"ticket\":\"";
    size_t at = answer.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return answer.substr(at, answer.find('"', at) - at);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s port sockets rounds [token]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int sockets = std::atoi(argv[2]), rounds = std::atoi(argv[3]);
    const std::string token = argc > 4 ? argv[4] : "";
    std::vector<std::unique_ptr<WebSocketClient>> clients;
    for (int i = 0; i < sockets; ++i) {
        std::string target = "/";
        if (!token.empty()) target = "/?ticket=" + takeTicket(port, token, i);
        // The same index chooses the source address for the ticket request and for the socket that
        // presents the ticket.
        clients.push_back(std::make_unique<WebSocketClient>(port, target, "", sourceFor(i)));
        if (!clients.back()->ok()) {
            std::fprintf(stderr, "socket %d did not open\n", i);
            return 1;
        }
    }
    std::vector<double> micros;
    std::vector<std::string> frames;
    // Runs on across sockets and rounds, so no two requests share an id: with 3 sockets the second
    // round sends 4, 5 and 6.
    int64_t id = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<SteadyClock::time_point> sent(clients.size());
        std::vector<std::string> expected(clients.size());
        for (size_t i = 0; i < clients.size(); ++i) {
            ++id;
            // Spelled exactly as in the request below, without spaces, so an echoed copy matches
            // as well as an answer.
            expected[i] = "\"id\":" + std::to_string(id);
            sent[i] = SteadyClock::now();
            clients[i]->sendText(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                 R"(,"method":"no.such.method"})");
        }
        size_t waiting = clients.size();
        std::vector<bool> done(clients.size(), false);
        while (waiting > 0) {
            std::vector<pollfd> fds;
            // A socket that has its reply stays in the list with no requested events, so fds[i]
            // still belongs to clients[i].
            for (size_t i = 0; i < clients.size(); ++i)
                fds.push_back({clients[i]->fd(), static_cast<short>(done[i] ? 0 : POLLIN), 0});
            // The 20 seconds start again at each poll, so they limit the silence between replies
            // and not the whole round.
            if (::poll(fds.data(), fds.size(), 20000) <= 0) {
                std::fprintf(stderr, "no reply in time\n");
                return 1;
            }
            for (size_t i = 0; i < clients.size(); ++i) {
                if (done[i] || !(fds[i].revents & POLLIN)) continue;
                frames.clear();
                if (!clients[i]->readAvailable(frames)) return 1;
                for (const std::string& frame : frames) {
                    // Frames that don't carry the awaited id are passed over and the socket keeps
                    // waiting.
                    if (frame.find(expected[i]) == std::string::npos) continue;
                    // The clock stops when this loop gets to the frame, so time spent on sockets
                    // handled earlier in the same pass counts too.
                    micros.push_back(
                        std::chrono::duration<double, std::micro>(SteadyClock::now() - sent[i]).count());
                    done[i] = true;
                    --waiting;
                    // One sample per request: a further match in the same batch would lower
                    // `waiting` twice.
                    break;
                }
            }
        }
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        // Takes the sorted sample at index q * size, capped at the last one: of 50 samples, 0.5
        // reads index 25 and 0.99 reads index 49.
        return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
    };
    std::printf("rtt sockets %d median %.1f p99 %.1f\n", sockets, at(0.5), at(0.99));
    return 0;
}
