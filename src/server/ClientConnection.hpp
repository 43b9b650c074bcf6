#pragma once
// One accepted TCP connection of the gateway port (private to the server): HTTP request parsing, the
// reply writer, the event-stream pump, the WebSocket upgrade and frame loop.
//
// Thread rule: every member function and field below runs or is touched on the connection's event loop only,
// except `closed_` and `postedFrames_` (atomic, read and counted from other threads), `registered_`
// (worker strand only) and the direct-write fields (under `directMutex_`). Router calls run on the
// connection's worker strand; results are posted back to the I/O strand.
#include "core/router/GatewayRouter.hpp"
#include "server/HTTPRequestParser.hpp"
#include "server/LoopPoller.hpp"

#include <asio.hpp>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace zerva {

// Lets threads outside the server post to connection strands only while the I/O context still exists.
struct IoGate {
    std::shared_mutex mutex;
    bool open = true;
};

// How far a connection has come, for the server's admission: a connection that has not sent a whole head
// (preflights aside) may be evicted to make room; one that has signed in keeps a share of the total.
enum class ConnectionProgress { headComplete, signedIn };

struct ConnectionContext {
    std::shared_ptr<GatewayRouter> router;
    asio::thread_pool* workers = nullptr;
    std::shared_ptr<IoGate> gate;
    std::chrono::milliseconds lingerTimeout{5000};
    std::chrono::milliseconds headTimeout{10000};     // from the connection's first byte; preflights count
    std::chrono::milliseconds bodyIdleTimeout{30000}; // without a byte of the body
    // The whole body from the connection's first byte, unless the caller is signed in: a peer without
    // credentials cannot hold a connection by trickling.
    std::chrono::milliseconds bodyTotalTimeout{30000};
    bool quickRoutesOnIOThread = true; // requests the router answers at once skip the worker pool
    bool messagesOnIOThread = true;    // quick WebSocket messages go to the router from the I/O thread
    bool directFrames = true; // a frame made on another thread is written there while the loop writes nothing
    // Replaces the socket's peer address as the router's remote host (tunnel-bridged connections).
    std::optional<std::string> remoteHostOverride;
    // The TCP ports of the connection, told to the router with each request (none when bridged).
    std::optional<uint16_t> remotePort;
    std::optional<uint16_t> localPort;
    // Accepted by the preview listener: every request goes to the router (OPTIONS too), none upgrades.
    bool previewListener = false;
    // Told on the loop when the connection gets further; false for headComplete when the connection was
    // evicted meanwhile (it then answers 503 and closes instead of going on).
    std::function<bool(ConnectionProgress)> onProgress;
    // The connection's loop, told of each WebSocket message (it then polls briefly before it blocks).
    LoopPoller* poller = nullptr;
    // A file body that the peer takes nothing of for this long is abandoned (the connection closes).
    std::chrono::milliseconds sendStallTimeout{60000};
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    // The connection's event loop. Each loop runs on one thread, so its handlers never overlap: it orders
    // the connection's work as a strand would, without a strand's lock and allocation.
    using Executor = asio::io_context::executor_type;

    // Takes `socket`, a connected non-blocking descriptor of `protocol`, which the connection registers with
    // `executor`'s loop only when it first has to wait on it. `peer` is its remote address (as the server
    // looked it up), empty when unknown. `onClose` runs once, on the strand, when the connection closes.
    ClientConnection(int socket, asio::ip::tcp protocol, Executor executor, ConnectionContext context,
                     const std::string& peer, std::function<void(const ClientConnection&)> onClose);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    const std::string& connectionID() const { return connectionID_; }
    const std::optional<std::string>& remoteHost() const { return remoteHost_; }

    // Both may be called from any thread; the work is posted to the strand.
    void start();
    void close();
    // Closes on the strand, then runs `done` there; `done` runs even when the connection was closed already.
    void close(std::function<void()> done);
    // The server is stopping: a WebSocket channel ends with a close frame "going away" (1001) behind what it
    // has queued, so a peer can tell a stop from a lost network; anything else closes at once. `done` runs
    // on the strand once the connection is closed, which for a peer that reads nothing may be never.
    void closeGoingAway(std::function<void()> done);

    // From any thread: a channel ends with a close frame of `code` behind what it has queued; anything
    // else is left as it is.
    void endChannel(uint16_t code);
    // Posts `fn` to the connection's strand if the connection and the I/O context still exist.
    template <typename F>
    static void post(const std::weak_ptr<ClientConnection>& weak, const std::shared_ptr<IoGate>& gate,
                     F&& fn);

    // On the strand: queues one encoded WebSocket frame unless the channel is closing.
    void sendWebSocketFrame(std::string frame);
    // True on the connection's own loop when no frame posted from elsewhere still waits, so a frame may be
    // queued at once without overtaking one.
    bool sendsHere() const;
    // From any thread: writes the frame on the calling thread when the loop has nothing of its own to write
    // (one wake-up fewer on the way out), else queues it on the loop behind frames sent before it.
    static void postFrame(const std::weak_ptr<ClientConnection>& weak, const std::shared_ptr<IoGate>& gate,
                          std::string frame);
    // On the strand: sends one text message made piece by piece (see WebSocketClientSink::sendTextPieces),
    // a frame a piece, each asked for once the socket has taken the one before.
    void sendWebSocketPieces(WebSocketClientSink::TextPieces next);
    // The same from any thread, behind the frames sent before it.
    static void postTextPieces(const std::weak_ptr<ClientConnection>& weak,
                               const std::shared_ptr<IoGate>& gate, WebSocketClientSink::TextPieces next);

    // Instead of start(): answers `status` at once and closes, reading nothing (the server is full).
    void refuse(int status, std::string statusText);
    // From any thread: the server gave this connection's slot to a newer one. Unless it has got further
    // than its head meanwhile, it answers 503 and closes at once, without lingering.
    void evict();

private:
    enum class CloseMode { graceful, abort };

    enum class Deadline { none, head, body, send };

    // What a write does once it is on the wire. A value, not a callback holding the connection: a queued
    // write whose handler never runs (the loop stopped) must not keep its connection, and so the router,
    // alive.
    enum class AfterWrite { nothing, closeGracefully, pumpEventStream, sendFileBody, pumpTextPieces };

    // `readNow`: the last read filled its buffer, so read again without waiting for readiness.
    void receiveNextChunk(bool readNow = false);
    void onReadable(const asio::error_code& error);
    // A channel's wait for its next bytes (see the .cpp for why it differs from the readiness wait).
    void receiveFrames();
    void onFrameBytes(const asio::error_code& error, size_t received);
    bool peerHasEnded();
    // `restarted`: the limits count from a new moment (the first byte), so the timer is set again.
    void updateDeadline(bool bodyProgressed, bool restarted = false);
    void tryParseHTTPRequest();
    template <typename Then> bool askAuthorization(Then then);
    void checkBodyAuthorization(bool sendContinue);
    void probeBodyAuthorization();
    void routeRequest(HTTPRequestData request);
    // The request as the router sees it: this connection's peer, ports and listener.
    HTTPRequestData requestData(std::string_view method, std::string rawTarget, HTTPHeaderMap headers,
                                std::string body) const;
    void sendTerminalHTTPError(int status, const std::string& statusText, const std::string& body);
    void writeHTTPResponse(HTTPResponseKind answer);
    void pumpEventStream();
    // Sends the file body from disk (sendfile) while the socket takes it, then waits until it can again.
    void sendFileBody();
    void waitToSendFile();
    void armSendDeadline(std::chrono::steady_clock::duration after);
    void onEventStreamChunk(std::optional<std::string> chunk);
    void pumpTextPieces();
    void sendRaw(std::string bytes, AfterWrite then);
    void writeQueued();
    void onWritten(const asio::error_code& error);
    void closeNow(CloseMode mode);
    void lingerRead();
    // On the loop: hands the descriptor to socket_ before an asynchronous wait or write. False when it could
    // not be registered (the connection is then closed).
    bool registerSocket();
    // Non-blocking receive and send on the descriptor, with asio's error codes (eof for an ended stream).
    size_t receiveSome(char* data, size_t size, asio::error_code& error);
    size_t sendSome(const char* data, size_t size, asio::error_code& error);
    void closeSocket();
    void setNoDelay();
    asio::strand<asio::thread_pool::executor_type>& workerStrand();
    void finishLinger();
    // Direct writes: opened by the loop when its queue ran empty, closed before it writes or closes again.
    void openDirectWrites();
    void closeDirectWrites();
    bool tryDirectWrite(std::string& frame);

    void handleWebSocketUpgrade(HTTPRequestData request);
    void finishWebSocketUpgrade(const HTTPRequestData& request, const std::vector<std::string>& protocols,
                                const std::string& key, const WebSocketAdmission& admission);
    void drainWebSocketFrames();
    void deliverText(std::string text);
    void failChannel(uint16_t code);
    void compactReadBuffer();
    // Tells the server; false when the connection was evicted (and is now closing).
    bool reportProgress(ConnectionProgress progress);
    void closeEvicted();

    const std::string connectionID_;
    // The descriptor, owned here until the connection first waits on it: then it is handed to socket_ (and
    // so registered with the loop's epoll, two system calls with the removal). A request that came with its
    // connection is read, answered and closed without that. -1 once closed.
    int fd_;
    asio::ip::tcp protocol_;
    asio::ip::tcp::socket socket_; // open once registered, and then the descriptor's owner
    Executor strand_;              // the event loop, which orders this connection's work
    // Made when the connection first needs the pool (most plain requests never do); I/O thread only.
    std::optional<asio::strand<asio::thread_pool::executor_type>> workerStrand_;
    ConnectionContext context_;
    std::function<void(const ClientConnection&)> onClose_;
    std::optional<std::string> remoteHost_;

    std::string readBuffer_;
    size_t readOffset_ = 0;        // bytes of readBuffer_ already consumed by the frame loop
    bool receivingFrames_ = false; // a channel's receive into readBuffer_ is pending
    size_t receivingAt_ = 0;       // ... and its bytes go from here
    HTTPRequestParser parser_;
    bool readPending_ = false;
    bool drainingClose_ = false;
    bool upgrading_ = false;
    bool awaitingGate_ = false; // the large-body authorisation check is running
    bool routing_ = false;      // a routed request awaits its answer
    bool headRequest_ = false;  // the routed request was HEAD: its answer goes without a body
    bool peerEnded_ = false;    // the peer ended its side after its request; its answer still goes out
    bool lastReadFull_ = false; // the last read filled its buffer, so more may be waiting
    bool quietClose_ = false;   // the routed request was all the peer sent: no linger after the reply
    bool isWebSocket_ = false;
    bool isSSEActive_ = false;
    bool inFragmentedText_ = false;
    std::string fragmentedTextData_;
    std::atomic<bool> closed_{false};
    std::function<void()> whenClosed_; // closeGoingAway's `done`
    bool registered_ = false;          // worker strand only
    // Messages handed to the worker strand and not yet handled; a message goes on the I/O thread only when
    // none is, so the router still sees them in order. Incremented on the I/O thread, decremented by the
    // pool.
    std::shared_ptr<std::atomic<size_t>> workerMessages_; // made with the first message
    // Frames posted to the loop from other threads and not yet queued.
    std::atomic<size_t> postedFrames_{0};
    // Whether another thread may write a frame to the socket itself: the channel is open and nothing is
    // queued, in flight or posted. What a direct write leaves unsent waits in directRest_, which the loop
    // writes before anything else.
    std::mutex directMutex_;
    bool directOpen_ = false; // guarded by directMutex_
    int directFd_ = -1;       // guarded by directMutex_: the socket, while direct writes are open
    std::string directRest_;  // guarded by directMutex_
    // The message going out piece by piece, and the messages sent meanwhile, which wait behind it: nothing
    // may go between a message's frames.
    struct HeldMessage {
        std::string frame;
        WebSocketClientSink::TextPieces pieces; // instead of the frame
    };
    WebSocketClientSink::TextPieces pieces_;
    bool piecesStarted_ = false; // its first frame is queued: the next are continuations
    bool pumpingPieces_ = false;
    bool pumpPiecesAgain_ = false;
    std::deque<HeldMessage> heldMessages_;
    // The file body being sent: never in memory, only its place. Kept until all of it is on its way.
    std::shared_ptr<const OpenFile> fileBody_;
    uint64_t fileOffset_ = 0;
    uint64_t fileRemaining_ = 0;
    std::chrono::steady_clock::time_point fileProgressAt_; // when the socket last took some of it
    std::shared_ptr<SSEChunkStream> sseStream_;
    std::shared_ptr<DeferredHTTPResponse> deferred_; // a routed answer still to come
    std::shared_ptr<WebSocketClientSink> sink_;

    struct PendingWrite {
        std::string bytes;
        AfterWrite then;
    };
    std::deque<PendingWrite> writes_;
    size_t writesInFlight_ = 0;
    asio::steady_timer deadlineTimer_; // the head or body deadline, then the linger bound
    bool lingering_ = false;
    size_t writesStarted_ = 0;
    Deadline deadline_ = Deadline::none;
    // When the connection opened, then when its first byte came: the head and body limits count from it.
    std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
    bool firstByteSeen_ = false;
    bool bodyAuthorized_ = false; // the caller is signed in: only the idle limit holds the body
    bool bodyProbed_ = false;     // probeBodyAuthorization asked the router
    bool headReported_ = false;   // the server knows a whole head came
    bool signedInReported_ = false;
};

template <typename F>
void ClientConnection::post(const std::weak_ptr<ClientConnection>& weak, const std::shared_ptr<IoGate>& gate,
                            F&& fn) {
    std::shared_lock lock(gate->mutex);
    if (!gate->open) return;
    auto self = weak.lock();
    if (!self) return;
    Executor strand = self->strand_;
    asio::post(strand, [self = std::move(self), fn = std::forward<F>(fn)]() mutable { fn(*self); });
}

} // namespace zerva
