/*
 * Opens a client WebSocket over TCP or TLS and offers it as a blocking socket on top of
 * asynchronous handlers. The connector parses the URL and calls open(), which runs resolve,
 * connect, TLS and upgrade on the caller's thread; only after a verified 101 does a thread of the
 * connection's own take over the same event loop. From then on callers post frames to that loop
 * and wait on mutex-guarded state, while onRead fills the message queue that receive() empties.
 * Closing goes through abortSocket, which clears open_ and wakes the waiters.
 */
#include "server/OutgoingWebSocket.hpp"

#include "platform/Crypto.hpp"
#include "platform/Text.hpp"
#include "server/WebSocketCodec.hpp"

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <thread>

namespace zerva {
namespace {

using asio::ip::tcp;
using WebSocketCodec::Opcode;

// Tested after each read that still lacks the blank line: 16385 bytes without it fail the upgrade,
// 16384 lead to one more read.
constexpr size_t kMaxHandshakeBytes = 16384;
constexpr size_t kMaxMessageBytes = WebSocketCodec::kMaxFragmentedMessage;
// Received messages not yet taken by receive(): past this many bytes the socket is not read until the
// reader has caught up, so a peer that floods waits on TCP instead of growing our memory.
constexpr size_t kMaxQueuedBytes = kMaxMessageBytes;
constexpr auto kWriteTimeout = std::chrono::seconds(10);

struct ParsedURL {
    bool tls = false;
    std::string host; // without brackets
    std::string port;
    std::string hostHeader;
    std::string target;
};

std::optional<ParsedURL> parseURL(const std::string& url) {
    ParsedURL parsed;
    std::string_view rest(url);
    if (Text::startsWith(rest, "wss://")) {
        parsed.tls = true;
        rest.remove_prefix(6);
    } else if (Text::startsWith(rest, "ws://")) {
        rest.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    parsed.hostHeader = std::string(authority);
    std::string_view port;
    // An IPv6 literal has colons of its own, so its port is looked for only behind the bracket:
    // "[::1]:9000" gives host "::1" and port "9000".
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parsed.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            port = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.rfind(':');
        parsed.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (parsed.host.empty()) return std::nullopt;
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    parsed.port = port.empty() ? (parsed.tls ? "443" : "80") : std::string(port);
    if (const size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    parsed.target =
        target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
    return parsed;
}

// A client frame: the codec's frame with the mask bit, a fresh key and the payload masked by it.
std::string maskedFrame(Opcode opcode, std::string_view payload) {
    std::string frame = WebSocketCodec::encodeFrame(opcode, payload);
    // The payload is the frame's tail, so the difference is the header length. For "Hi" it is 2:
    // the key goes in at offsets 2 to 5, the masked text follows at 6 and 7, and the second byte
    // turns from 0x02 into 0x82.
    const size_t header = frame.size() - payload.size();
    frame[1] = static_cast<char>(static_cast<unsigned char>(frame[1]) | 0x80);
    std::string key = Crypto::secureRandomBytes(4).value_or(std::string(4, '\x5a'));
    frame.insert(header, key);
    for (size_t i = 0; i < payload.size(); ++i)
        frame[header + 4 + i] ^= key[i % 4];
    return frame;
}

// One connection with its own event loop. open() must succeed before the other calls are of use.
// Handlers hold a bare `this`, so the object has to outlive the loop's thread, which the
// destructor ensures by joining it.
class Connection final : public RelayWebSocket {
public:
    explicit Connection(bool tls)
        : tls_(tls), sslContext_(asio::ssl::context::tls_client), stream_(io_, sslContext_), timer_(io_) {}

    ~Connection() override {
        close(1000);
        if (thread_.joinable()) {
            // abortSocket clears open_ once the close frame is written, which ends this wait
            // early; a peer that takes no data costs one second at most.
            std::unique_lock lock(mutex_);
            // Give the close frame a moment to leave; then the socket is closed regardless.
            messagesCv_.wait_for(lock, std::chrono::seconds(1), [&] { return !open_; });
        }
        asio::post(io_, [this] { abortSocket(); });
        // Without the guard, run() returns as soon as the aborted operations have delivered their
        // handlers, so the join can finish. If open() failed there is no thread and nothing to
        // join.
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }

    // Blocks until the upgrade succeeds, fails, times out or is stopped. `url`, `request` and
    // `result` are reached through pointers in handshake_, so no handshake step may run after this
    // returns.
    RelayWebSocketOpenResult open(const ParsedURL& url, const RelayWebSocketRequest& request,
                                  std::stop_token stop) {
        RelayWebSocketOpenResult result;
        if (tls_) {
            asio::error_code ec;
            sslContext_.set_default_verify_paths(ec);
            stream_.set_verify_mode(asio::ssl::verify_peer);
            SSL* ssl = stream_.native_handle();
            // Parsing serves only to tell an address from a name. An address is matched against
            // the certificate's IP entries and sends no server name, since SNI carries host names
            // only; a name is both sent and checked.
            asio::ip::make_address(url.host, ec);
            const bool isAddress = !ec;
            if (isAddress) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl, url.host.c_str());
                SSL_set1_host(ssl, url.host.c_str());
            }
        }
        bool finished = false;
        handshake_ = Handshake{};
        handshake_.url = &url;
        handshake_.request = &request;
        handshake_.result = &result;
        // Cancelling the timer takes away the loop's last pending work, which lets run() below
        // return without waiting for the time-out.
        handshake_.done = [this, &finished] {
            finished = true;
            timer_.cancel();
        };
        startResolve();
        timer_.expires_after(request.timeout);
        timer_.async_wait([this, &result](const asio::error_code& ec) {
            if (ec) return;
            // Set before the socket is aborted: the operation that then fails reports its own
            // error through failHandshake, which keeps the first one.
            result.error = "timed out";
            abortSocket();
        });
        // A stop callback runs on the thread that requests the stop, while the socket belongs to
        // the loop, hence the post. It is unregistered when open() returns, so this token does not
        // govern the established connection.
        std::stop_callback onStop(stop, [this] { asio::post(io_, [this] { abortSocket(); }); });
        io_.run();
        if (!finished || !result.error.empty() || result.httpStatus != 101) {
            if (result.error.empty()) result.error = "upgrade refused";
            return result;
        }
        // A context whose run() ended for lack of work counts as stopped; without the restart the
        // new thread's run() would return at once.
        io_.restart();
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        // Starts by decoding, not reading: the peer's first frames may have come in the same read
        // as the upgrade answer and already sit in buffer_. A count of 0 appends nothing from
        // chunk_.
        asio::post(io_, [this] { onRead({}, 0); });
        // Keeps the loop alive when no operation is pending, as when reading is paused for a full
        // queue or the socket has closed. Otherwise later posts would never run.
        work_.emplace(io_.get_executor());
        thread_ = std::thread([this] { io_.run(); });
        return result;
    }

    // Returns the oldest message, waiting for one if need be. Messages queued before the
    // connection closed or a stop was requested are still handed out; none comes back only when
    // the queue is empty.
    std::optional<std::string> receive(std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        std::condition_variable_any& cv = messagesCv_;
        cv.wait(lock, stop, [&] { return !messages_.empty() || !open_; });
        if (messages_.empty()) return std::nullopt;
        std::string message = std::move(messages_.front());
        messages_.pop_front();
        queuedBytes_ -= message.size();
        // Clearing the flag under the lock lets just one caller post the resumption, so two reads
        // never share chunk_. The posted call first decodes what was left in buffer_.
        if (readPaused_ && queuedBytes_ < kMaxQueuedBytes) {
            readPaused_ = false;
            asio::post(io_, [this] { onRead({}, 0); });
        }
        return message;
    }

    // Waits until the frame is written, so it must not be called on the loop's own thread, which
    // does the writing. False after the time-out does not mean the text was not sent: the frame
    // stays queued. The shared promise lets its completion still arrive after the caller has gone.
    bool sendText(std::string_view text) override {
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> written = done->get_future();
        if (!isOpen()) return false;
        asio::post(io_, [this, frame = maskedFrame(Opcode::text, text), done]() mutable {
            enqueue(std::move(frame), [done](bool ok) { done->set_value(ok); });
        });
        if (written.wait_for(kWriteTimeout) != std::future_status::ready) return false;
        return written.get();
    }

    bool isOpen() const override {
        std::lock_guard lock(mutex_);
        return open_;
    }

    // Returns at once; a second call does nothing. The close frame queues behind earlier frames,
    // and the socket is aborted when its write ends, whether it succeeded or not. Until then
    // isOpen() stays true.
    void close(uint16_t code) override {
        {
            std::lock_guard lock(mutex_);
            if (!open_ || closing_) return;
            closing_ = true;
        }
        // The status code goes high byte first: 1000 is 0x03E8, sent as 0x03 0xE8.
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        asio::post(io_, [this, frame = maskedFrame(Opcode::close, payload)]() mutable {
            enqueue(std::move(frame), [this](bool) { abortSocket(); });
        });
    }

private:
    using Completion = std::function<void(bool)>;

    // The upgrade, one step after another on the I/O context; `done` runs once, at its end or failure.
    struct Handshake {
        const ParsedURL* url = nullptr;
        const RelayWebSocketRequest* request = nullptr;
        RelayWebSocketOpenResult* result = nullptr;
        std::function<void()> done;
        std::string key;
        std::string head;
    };

    // Reads into the one shared chunk_, so a new read may start only after the handler has copied
    // the previous bytes out.
    template <typename Handler> void readSome(Handler&& handler) {
        if (tls_)
            stream_.async_read_some(asio::buffer(chunk_), std::forward<Handler>(handler));
        else
            stream_.next_layer().async_read_some(asio::buffer(chunk_), std::forward<Handler>(handler));
    }

    // The buffer only refers to `bytes`, which must stay alive and unchanged until the handler
    // runs; upgrade_ is a member for that reason.
    template <typename Handler> void writeAll(const std::string& bytes, Handler&& handler) {
        if (tls_)
            asio::async_write(stream_, asio::buffer(bytes), std::forward<Handler>(handler));
        else
            asio::async_write(stream_.next_layer(), asio::buffer(bytes), std::forward<Handler>(handler));
    }

    void failHandshake(const std::string& why) {
        if (handshake_.result->error.empty()) handshake_.result->error = why;
        handshake_.done();
    }

    void startResolve() {
        resolver_.async_resolve(handshake_.url->host, handshake_.url->port,
                                [this](const asio::error_code& ec, tcp::resolver::results_type endpoints) {
                                    if (ec) return failHandshake(ec.message());
                                    // Tries the resolved endpoints in turn and reports an error
                                    // only when none of them accepts.
                                    asio::async_connect(
                                        stream_.next_layer(), endpoints,
                                        [this](const asio::error_code& error, const tcp::endpoint&) {
                                            if (error) return failHandshake(error.message());
                                            onConnected();
                                        });
                                });
    }

    void onConnected() {
        asio::error_code ignored;
        stream_.next_layer().set_option(tcp::no_delay(true), ignored);
        if (!tls_) return sendUpgrade();
        stream_.async_handshake(asio::ssl::stream_base::client, [this](const asio::error_code& ec) {
            if (ec) return failHandshake(ec.message());
            sendUpgrade();
        });
    }

    void sendUpgrade() {
        const ParsedURL& url = *handshake_.url;
        handshake_.key = Crypto::base64Encode(Crypto::secureRandomBytes(16).value_or(std::string(16, 'k')));
        upgrade_ = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.hostHeader +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + handshake_.key +
                   "\r\nSec-WebSocket-Version: 13\r\n";
        for (const auto& [name, value] : handshake_.request->headers)
            upgrade_ += name + ": " + value + "\r\n";
        upgrade_ += "\r\n";
        writeAll(upgrade_, [this](const asio::error_code& ec, size_t) {
            if (ec) return failHandshake(ec.message());
            readHead();
        });
    }

    void readHead() {
        readSome([this](const asio::error_code& ec, size_t n) {
            if (ec) return failHandshake(ec.message());
            handshake_.head.append(chunk_.data(), n);
            const size_t end = handshake_.head.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (handshake_.head.size() > kMaxHandshakeBytes)
                    return failHandshake("upgrade answer too long");
                return readHead();
            }
            // Bytes past the blank line already belong to the WebSocket stream and will not be
            // read again, so they are kept for the first onRead.
            buffer_ = handshake_.head.substr(end + 4);
            checkHead(handshake_.head.substr(0, end));
        });
    }

    // "HTTP/1.1 101 Switching Protocols", then the accept key of our key.
    void checkHead(const std::string& head) {
        RelayWebSocketOpenResult& result = *handshake_.result;
        const size_t space = head.find(' ');
        if (space == std::string::npos || head.size() < space + 4) return failHandshake("not an HTTP answer");
        // In "HTTP/1.1 101 Switching Protocols" the space is at 8, so characters 9 to 11 give 101;
        // the length test above ensures that they exist.
        result.httpStatus = std::atoi(head.substr(space + 1, 3).c_str());
        // Another status ends the handshake without an error text, so open() adds "upgrade
        // refused" and the caller still sees the status, such as 403.
        if (result.httpStatus != 101) return handshake_.done();
        bool accepted = false;
        for (const std::string& line : Text::split(head, '\n')) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            // Header names are compared without regard to case. Splitting at the line feed leaves
            // a carriage return on the value, so the comparison relies on the trim.
            if (Text::lowercase(Text::trim(line.substr(0, colon))) == "sec-websocket-accept")
                accepted = Text::trim(line.substr(colon + 1)) == WebSocketCodec::acceptKey(handshake_.key);
        }
        if (!accepted) {
            result.httpStatus = 0;
            return failHandshake("bad Sec-WebSocket-Accept");
        }
        handshake_.done();
    }

    // Decodes what arrived, then reads on; ends the connection on a close frame, an error or a protocol
    // fault. While the queue is full it stops after the message that filled it; receive() resumes it.
    void onRead(const asio::error_code& ec, size_t n) {
        if (ec) return finish();
        buffer_.append(chunk_.data(), n);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                // Tested before each frame, so the queue can pass the limit by the message that
                // reaches it: below the limit plus at most one full message, it stays under twice
                // the limit. While paused no read is pending, so pings go unanswered and a close
                // by the peer goes unnoticed.
                if (queuedBytes_ >= kMaxQueuedBytes) {
                    readPaused_ = true;
                    return;
                }
            }
            WebSocketCodec::DecodeResult decoded = WebSocketCodec::decodeNextFrameStrict(buffer_);
            if (std::holds_alternative<WebSocketCodec::Incomplete>(decoded)) break;
            if (std::holds_alternative<WebSocketCodec::ProtocolError>(decoded)) return finish();
            auto& frame = std::get<WebSocketCodec::Frame>(decoded);
            switch (frame.opcode) {
            case Opcode::ping:
                enqueue(maskedFrame(Opcode::pong, frame.payload), nullptr);
                break;
            case Opcode::pong:
                break;
            case Opcode::close:
                return finish();
            case Opcode::text:
            case Opcode::binary:
            case Opcode::continuation:
                // Refuses a continuation with no message begun and a new text or binary frame
                // inside an unfinished one. Control frames may come between fragments: text "ab"
                // without fin, a ping, then a final continuation "c" give "abc".
                if ((frame.opcode == Opcode::continuation) != inMessage_) return finish();
                if (message_.size() + frame.payload.size() > kMaxMessageBytes) return finish();
                message_ += frame.payload;
                inMessage_ = !frame.fin;
                if (frame.fin) {
                    std::lock_guard lock(mutex_);
                    // The size is counted before the move empties message_, and the clear
                    // afterwards is needed because a moved-from string has no specified content.
                    queuedBytes_ += message_.size();
                    messages_.push_back(std::move(message_));
                    message_.clear();
                    messagesCv_.notify_all();
                }
                break;
            }
        }
        readSome([this](const asio::error_code& error, size_t count) { onRead(error, count); });
    }

    void finish() {
        {
            std::lock_guard lock(mutex_);
            open_ = false;
            messagesCv_.notify_all();
        }
        abortSocket();
    }

    // On the I/O thread.
    void enqueue(std::string frame, Completion done) {
        writes_.push_back({std::move(frame), std::move(done)});
        // One entry means nothing was being written. With more, the completion of the write in
        // flight goes on to the next frame, so writes never overlap on the stream.
        if (writes_.size() == 1) writeNext();
    }

    void writeNext() {
        if (writes_.empty()) return;
        auto onWritten = [this](const asio::error_code& ec, size_t) {
            // The front frame had to stay in the deque until now because the write refers to its
            // bytes. It is removed before `done` runs, as `done` may abort the socket.
            Completion done = std::move(writes_.front().second);
            writes_.pop_front();
            if (done) done(!ec);
            if (ec) {
                // After a failed write the stream is of no more use, so the waiting senders are
                // told now instead of running into their time-out.
                for (auto& [bytes, pending] : writes_)
                    if (pending) pending(false);
                writes_.clear();
                return;
            }
            writeNext();
        };
        if (tls_)
            asio::async_write(stream_, asio::buffer(writes_.front().first), onWritten);
        else
            asio::async_write(stream_.next_layer(), asio::buffer(writes_.front().first), onWritten);
    }

    // Runs on the loop and may run repeatedly, since errors from a socket already closed are
    // ignored. Closing makes a pending read or write complete with an error, which in turn ends
    // onRead and fails the queued writes.
    void abortSocket() {
        asio::error_code ignored;
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.next_layer().close(ignored);
        timer_.cancel();
        {
            std::lock_guard lock(mutex_);
            open_ = false;
            messagesCv_.notify_all();
        }
    }

    const bool tls_;
    // Declared before the stream, timer and resolver because they are built on it and must be
    // destroyed before it.
    asio::io_context io_;
    asio::ssl::context sslContext_;
    asio::ssl::stream<tcp::socket> stream_;
    asio::steady_timer timer_;
    tcp::resolver resolver_{io_};
    Handshake handshake_;             // during open() only
    std::string upgrade_;             // the request being written
    std::array<char, 16384> chunk_{}; // I/O thread only
    std::string message_;             // I/O thread only: a fragmented message so far
    bool inMessage_ = false;          // I/O thread only
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>>
        work_; // while the I/O thread runs
    std::thread thread_;
    std::string buffer_;                                    // I/O thread only
    std::deque<std::pair<std::string, Completion>> writes_; // I/O thread only

    mutable std::mutex mutex_;
    std::condition_variable_any messagesCv_;
    std::deque<std::string> messages_; // guarded by mutex_
    size_t queuedBytes_ = 0;           // guarded by mutex_: the bytes in messages_
    bool readPaused_ = false;          // guarded by mutex_: onRead stopped for a full queue
    bool open_ = false;                // guarded by mutex_
    bool closing_ = false;             // guarded by mutex_
};

} // namespace

// The socket is handed out only after a full success. Otherwise the connection is destroyed on
// return, and the result carries just the error and any HTTP status.
RelayWebSocketConnector makeOutgoingWebSocketConnector() {
    return [](const RelayWebSocketRequest& request, std::stop_token stop) {
        RelayWebSocketOpenResult result;
        std::optional<ParsedURL> url = parseURL(request.url);
        if (!url) {
            result.error = "not a ws:// or wss:// URL";
            return result;
        }
        auto connection = std::make_shared<Connection>(url->tls);
        result = connection->open(*url, request, stop);
        if (result.error.empty() && result.httpStatus == 101) result.socket = connection;
        return result;
    };
}

} // namespace zerva
