// The least a WebSocket server can do for a round trip, as a reference beside the gateway and Node `ws` in
// bench/gateway_load.py: on 127.0.0.1, a thread per connection that answers the upgrade, then spins on a
// non-blocking receive (yielding after each empty one, as the gateway's polling loops do) and sends every
// text message back. No event loop, no JSON, no router: what is left of a round trip is the client's and the
// kernel's share. Prints "port N" once listening and runs until killed. Never use it as a real server: it
// checks nothing and keeps a processor busy for as long as a connection is open.
#include "server/WebSocketCodec.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace zerva;

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string headerValue(const std::string& head, std::string_view name) {
    size_t at = head.find(name);
    if (at == std::string::npos) return {};
    at += name.size();
    return head.substr(at, head.find("\r\n", at) - at);
}

void serve(int fd) {
    std::string buffer;
    char chunk[16384];
    while (buffer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    const size_t headEnd = buffer.find("\r\n\r\n") + 4;
    const std::string key = headerValue(buffer.substr(0, headEnd), "Sec-WebSocket-Key: ");
    buffer.erase(0, headEnd);
    if (!sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                         WebSocketCodec::acceptKey(key) + "\r\n\r\n"))
        return;
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            sched_yield();
            continue;
        }
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t offset = 0;
        for (;;) {
            auto result = WebSocketCodec::decodeFrameAt(buffer, offset, WebSocketCodec::MaskRule::required);
            auto* frame = std::get_if<WebSocketCodec::Frame>(&result);
            if (!frame) {
                if (std::holds_alternative<WebSocketCodec::ProtocolError>(result)) return;
                break;
            }
            if (frame->opcode == WebSocketCodec::Opcode::close) return;
            if (frame->opcode == WebSocketCodec::Opcode::text &&
                !sendAll(fd, WebSocketCodec::encodeText(frame->payload)))
                return;
        }
        buffer.erase(0, offset);
    }
}

} // namespace

int main() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("port %u\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd] {
            serve(fd);
            ::close(fd);
        }).detach();
    }
}
