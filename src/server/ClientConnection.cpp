#include "server/ClientConnection.hpp"

#include "platform/Random.hpp"
#include "platform/Sigpipe.hpp"
#include "platform/Text.hpp"
#include "server/HTTPWebSocketServer.hpp"
#include "server/WebSocketCodec.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zerva {
namespace {

constexpr size_t kMaxReceive = 262144;
constexpr size_t kReadChunk = 16384;
// A channel's receive has room for this much at least and at most (what does not fit is read at once).
constexpr size_t kMinFrameRoom = 128;
constexpr size_t kMaxFrameRoom = 4096;
constexpr size_t kMaxGather = 64; // writes handed to the socket at once
constexpr size_t kKeptBufferCapacity = 65536;
// From this size a frame's payload is made in the read buffer's own bytes rather than copied out.
constexpr size_t kTakenFrameBytes = 65536;
// A file body goes out in sendfile calls of at most this much, a few a turn of the loop, so one download
// never holds the loop from its other connections for long.
constexpr size_t kFilePiece = 1 << 20;
constexpr int kFilePiecesPerTurn = 4;
constexpr std::string_view kPreflightReply =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, PATCH, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization, X-Zerva-Agent, X-Zerva-Target\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The one subprotocol this server speaks; it is echoed when offered.
constexpr std::string_view kSpokenProtocol = "raduzo-redarud-u1";
constexpr std::string_view kWebSocketVersion = "13";
constexpr uint16_t kCloseGoingAway = 1001;
constexpr uint16_t kCloseUnsupportedData = 1003;
constexpr uint16_t kCloseInvalidPayload = 1007;

// Cancels an event stream or a deferred reply that never reached a connection (its answer was dropped on the
// way).
class AnswerGuard {
public:
    explicit AnswerGuard(const HTTPResponseKind& answer) {
        if (auto* sse = answer.asSSE()) stream_ = sse->stream;
        if (auto* deferred = answer.asDeferred()) deferred_ = deferred->reply;
    }
    AnswerGuard(AnswerGuard&& other) noexcept
        : stream_(std::move(other.stream_)), deferred_(std::move(other.deferred_)) {}
    AnswerGuard(const AnswerGuard&) = delete;
    AnswerGuard& operator=(const AnswerGuard&) = delete;
    AnswerGuard& operator=(AnswerGuard&&) = delete;
    ~AnswerGuard() {
        if (stream_) stream_->cancel();
        if (deferred_) deferred_->cancel();
    }
    void release() {
        stream_.reset();
        deferred_.reset();
    }

private:
    std::shared_ptr<SSEChunkStream> stream_;
    std::shared_ptr<DeferredHTTPResponse> deferred_;
};

// The router's view of an upgraded connection. It holds the connection weakly, so a sink the router keeps
// alive never keeps a socket (or the server's I/O context) alive.
class ConnectionSink final : public WebSocketClientSink {
public:
    ConnectionSink(std::string id, std::weak_ptr<ClientConnection> connection, std::shared_ptr<IoGate> gate)
        : id_(std::move(id)), connection_(std::move(connection)), gate_(std::move(gate)) {}

    const std::string& connectionID() const override { return id_; }

    void closeChannel(uint16_t code) override {
        if (auto connection = connection_.lock()) connection->endChannel(code);
    }

    void sendJSON(const Json& object) override {
        std::string text;
        try {
            text = object.dump(); // throws on invalid UTF-8: such a message is dropped
        } catch (const Json::exception&) {
            return;
        }
        sendText(std::move(text));
    }

    void sendTextPieces(TextPieces next, size_t) override {
        if (auto connection = connection_.lock(); connection && connection->sendsHere()) {
            connection->sendWebSocketPieces(std::move(next));
            return;
        }
        ClientConnection::postTextPieces(connection_, gate_, std::move(next));
    }

    void sendText(std::string text) override {
        std::string frame = WebSocketCodec::encodeOwnedText(std::move(text));
        // On the connection's own loop (a message the router answered there) the frame is queued at once,
        // saving a trip through the loop, unless frames posted from other threads still wait: they go
        // first.
        if (auto connection = connection_.lock(); connection && connection->sendsHere()) {
            connection->sendWebSocketFrame(std::move(frame));
            return;
        }
        ClientConnection::postFrame(connection_, gate_, std::move(frame));
    }

private:
    const std::string id_;
    std::weak_ptr<ClientConnection> connection_;
    std::shared_ptr<IoGate> gate_;
};

std::optional<std::string> firstNonEmptySegmentAfterAgentPrefix(const std::string& path) {
    if (!Text::startsWith(path, "/a/")) return std::nullopt;
    for (const std::string& segment : Text::split(std::string_view(path).substr(3), '/'))
        if (!segment.empty()) return segment;
    return std::nullopt;
}

// The router promises not to throw; should it anyway, the peer gets a 500 instead of the process ending.
HTTPResponseKind routeGuarded(GatewayRouter& router, const HTTPRequestData& request) {
    try {
        return router.handleHTTP(request);
    } catch (const std::exception&) {
        return HTTPResponseKind::buffered(500, "Internal Server Error", {{"Content-Length", "0"}}, "");
    }
}

std::string bigEndianCode(uint16_t code) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// RFC 7230 token characters: what a subprotocol name may be made of.
bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Close codes a peer may send: the registered ones below 1012 (but not the three that never go on the
// wire) and the ranges for libraries and applications.
bool isSendableCloseCode(uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1011 && code != 1004 && code != 1005 && code != 1006;
}

// The router's refusal of a request without valid credentials.
HTTPResponseKind unauthorizedAnswer() {
    std::string body = R"({"error":{"message":"Unauthorized: invalid or missing pairing token"}})";
    std::string length = std::to_string(body.size());
    return HTTPResponseKind::buffered(401, "Unauthorized",
                                      {{"Content-Type", "application/json; charset=utf-8"},
                                       {"Content-Length", length},
                                       {"Access-Control-Allow-Origin", "*"}},
                                      std::move(body));
}

// A header whose name or value holds CR, LF or NUL would end early and start another: it is left out.
bool isSingleHeaderLine(std::string_view name, std::string_view value) {
    constexpr std::string_view kBreaks("\r\n\0", 3);
    return name.find_first_of(kBreaks) == std::string_view::npos &&
           value.find_first_of(kBreaks) == std::string_view::npos;
}

// The status line and headers, in one allocation with room for `bodySize` more bytes.
std::string responseHead(int status, std::string_view statusText, const HTTPHeaderMap& headers,
                         bool addConnectionClose, size_t bodySize) {
    constexpr std::string_view kClose = "Connection: close\r\n";
    const std::string code = std::to_string(status);
    size_t size = 9 + code.size() + 1 + statusText.size() + 2 + (addConnectionClose ? kClose.size() : 0) + 2;
    for (const auto& [name, value] : headers)
        size += name.size() + 2 + value.size() + 2;
    std::string out;
    out.reserve(size + bodySize);
    out.append("HTTP/1.1 ").append(code).append(" ").append(statusText).append("\r\n");
    if (addConnectionClose) out.append(kClose);
    for (const auto& [name, value] : headers)
        if (isSingleHeaderLine(name, value)) out.append(name).append(": ").append(value).append("\r\n");
    out.append("\r\n");
    return out;
}

} // namespace

ClientConnection::ClientConnection(int socket, asio::ip::tcp protocol, Executor executor,
                                   ConnectionContext context, const std::string& peer,
                                   std::function<void(const ClientConnection&)> onClose)
    : connectionID_(Uuid::make()), fd_(socket), protocol_(protocol), socket_(executor),
      strand_(std::move(executor)), context_(std::move(context)), onClose_(std::move(onClose)),
      deadlineTimer_(strand_) {
    if (!peer.empty()) remoteHost_ = HTTPWebSocketServer::normalizeRemoteHost(peer);
    if (context_.remoteHostOverride) remoteHost_ = context_.remoteHostOverride;
}

ClientConnection::~ClientConnection() {
    if (sseStream_) sseStream_->cancel();
    if (deferred_) deferred_->cancel();
    if (!socket_.is_open() && fd_ >= 0) ::close(fd_);
}

void ClientConnection::start() {
    // Run at once when called on the connection's own loop (the server opens connections there).
    asio::dispatch(strand_, [self = shared_from_this()] {
        // No TCP_NODELAY yet: a plain reply goes out in one write; streams and channels turn it on.
        // The request usually arrived with the connection: try it before waiting for readiness. The head's
        // deadline is armed only when it has to be waited for (a timer costs a system call).
        self->readPending_ = true;
        self->onReadable({});
    });
}

void ClientConnection::refuse(int status, std::string statusText) {
    asio::dispatch(strand_, [self = shared_from_this(), status, statusText = std::move(statusText)] {
        self->sendTerminalHTTPError(status, statusText, "");
    });
}

void ClientConnection::evict() {
    asio::post(strand_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->closed_ && !self->headReported_) self->closeEvicted();
    });
}

void ClientConnection::closeEvicted() {
    if (closed_) return;
    quietClose_ = true; // its slot is someone else's now: no linger
    sendTerminalHTTPError(503, "Service Unavailable", "");
}

bool ClientConnection::reportProgress(ConnectionProgress progress) {
    if (!context_.onProgress) return true;
    bool& reported = progress == ConnectionProgress::headComplete ? headReported_ : signedInReported_;
    if (reported) return true;
    reported = true;
    if (context_.onProgress(progress)) return true;
    closeEvicted();
    return false;
}

void ClientConnection::close(std::function<void()> done) {
    asio::post(strand_, [self = shared_from_this(), done = std::move(done)] {
        self->closeNow(CloseMode::abort);
        done();
    });
}

void ClientConnection::closeGoingAway(std::function<void()> done) {
    asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
        if (self->closed_) {
            done();
            return;
        }
        if (!self->isWebSocket_) {
            self->closeNow(CloseMode::abort);
            done();
            return;
        }
        self->whenClosed_ = std::move(done);
        if (self->drainingClose_) return; // our close frame is on its way already
        self->drainingClose_ = true;
        self->sendRaw(
            WebSocketCodec::encodeFrame(WebSocketCodec::Opcode::close, bigEndianCode(kCloseGoingAway)),
            AfterWrite::closeGracefully);
    });
}

void ClientConnection::endChannel(uint16_t code) {
    asio::post(strand_, [weak = weak_from_this(), code] {
        auto self = weak.lock();
        if (self && !self->closed_ && self->isWebSocket_ && !self->drainingClose_) self->failChannel(code);
    });
}

void ClientConnection::close() {
    asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->closeNow(CloseMode::abort);
    });
}

// ---- receiving ------------------------------------------------------------------------------------------

void ClientConnection::receiveNextChunk(bool readNow) {
    if (closed_ || readPending_ || upgrading_ || awaitingGate_ || peerEnded_) return;
    // While a routed answer is awaited or streamed, reading goes on only to notice the peer leaving.
    if (drainingClose_ && !isSSEActive_ && !routing_) return;
    readPending_ = true;
    if (readNow) {
        asio::post(strand_, [self = shared_from_this()] { self->onReadable({}); });
        return;
    }
    if (!registerSocket()) return;
    if (isWebSocket_) {
        receiveFrames();
        return;
    }
    socket_.async_wait(
        asio::ip::tcp::socket::wait_read,
        [self = shared_from_this()](const asio::error_code& error) { self->onReadable(error); });
}

void ClientConnection::onReadable(const asio::error_code& waitError) {
    readPending_ = false;
    if (closed_) return;
    if (waitError) {
        closeNow(CloseMode::abort);
        return;
    }
    asio::error_code error;
    // Read into spare room instead of asking the kernel how much is there: one call fewer per read. Where
    // the buffer has little room (a new connection's), a chunk on the stack takes the read, and only what
    // came is kept: most requests are a few hundred bytes.
    const size_t spare = readBuffer_.capacity() - readBuffer_.size();
    const bool keep = !drainingClose_ && !isSSEActive_;
    const bool direct = keep && spare >= kReadChunk;
    const size_t available = direct ? std::min(spare, kMaxReceive) : kReadChunk;
    size_t received = 0;
    if (direct) {
        size_t old = readBuffer_.size();
        readBuffer_.resize(old + available);
        received = receiveSome(readBuffer_.data() + old, available, error);
        readBuffer_.resize(old + received);
    } else {
        char scratch[kReadChunk];
        received = receiveSome(scratch, sizeof(scratch), error);
        if (keep) readBuffer_.append(scratch, received);
    }
    // A full read may leave bytes behind, which the edge-triggered wait would not report again.
    const bool full = received == available;
    lastReadFull_ = full;
    if (error == asio::error::would_block || error == asio::error::try_again) {
        updateDeadline(false);
        receiveNextChunk();
        return;
    }
    if (error == asio::error::eof && (routing_ || fileBody_) && !deferred_ && !isSSEActive_) {
        // A half-close after a complete request: the short route still running (or the file being sent)
        // gets its answer out.
        peerEnded_ = true;
        return;
    }
    if (error) { // end of stream or a receive error; a pending deferred or streamed answer is cancelled
        closeNow(CloseMode::abort);
        return;
    }
    bool firstBytes = false;
    if (received > 0 && !firstByteSeen_) {
        firstByteSeen_ = firstBytes = true;
        startedAt_ = std::chrono::steady_clock::now();
    }
    if (!keep && received > 0) quietClose_ = false;
    if (keep && received > 0) {
        if (isWebSocket_)
            drainWebSocketFrames();
        else
            tryParseHTTPRequest();
    }
    // A peer that ended its side together with its upgrade request cannot use the channel.
    if (!closed_ && upgrading_ && peerHasEnded()) {
        closeNow(CloseMode::abort);
        return;
    }
    updateDeadline(keep && received > 0, firstBytes);
    receiveNextChunk(full);
}

// A readiness wait re-arms the descriptor in epoll (one epoll_ctl) each time it starts; a receive operation
// does not, and the loop's reactor reads the bytes when they come. A channel waits for each message, so it
// waits this way, into the spare room of its read buffer: an idle channel keeps no buffer of its own. The
// buffer is lent to the receive until it completes (closeNow cancels it first).
void ClientConnection::receiveFrames() {
    const size_t old = readBuffer_.size();
    if (readBuffer_.capacity() - old < kMinFrameRoom) readBuffer_.reserve(old + kMinFrameRoom);
    const size_t room = std::min(readBuffer_.capacity() - old, kMaxFrameRoom);
    readBuffer_.resize(old + room);
    receivingAt_ = old;
    receivingFrames_ = true;
    socket_.async_receive(asio::buffer(readBuffer_.data() + old, room),
                          [self = shared_from_this()](const asio::error_code& error, size_t received) {
                              self->onFrameBytes(error, received);
                          });
}

void ClientConnection::onFrameBytes(const asio::error_code& error, size_t received) {
    readPending_ = false;
    receivingFrames_ = false;
    if (closed_) return; // the buffer was cleared
    const size_t room = readBuffer_.size() - receivingAt_;
    readBuffer_.resize(receivingAt_ + (drainingClose_ ? 0 : received));
    if (error) { // the peer ended the channel or the socket failed
        closeNow(CloseMode::abort);
        return;
    }
    if (context_.poller) context_.poller->noteMessage();
    if (!drainingClose_) drainWebSocketFrames();
    // A full receive may leave bytes behind, which the edge-triggered reactor would not report again.
    receiveNextChunk(received == room);
}

bool ClientConnection::peerHasEnded() {
    char probe;
    return ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A head must be complete within headTimeout of the connection's first byte, however many preflights came
// before it; a body may pause at most bodyIdleTimeout between bytes and, unless the large-body check let
// it in, must be complete within bodyTotalTimeout of that first byte. Nothing is timed once the request is
// routed, upgraded or being checked.
void ClientConnection::updateDeadline(bool bodyProgressed, bool restarted) {
    if (deadline_ == Deadline::send) return; // a file body being sent keeps its own limit
    Deadline wanted = Deadline::none;
    if (!closed_ && !drainingClose_ && !upgrading_ && !isWebSocket_ && !awaitingGate_)
        wanted = parser_.readingBody() ? Deadline::body : Deadline::head;
    if (wanted == Deadline::none) {
        if (deadline_ != Deadline::none) deadlineTimer_.cancel();
        deadline_ = Deadline::none;
        return;
    }
    if (wanted == deadline_ && !restarted && !(wanted == Deadline::body && bodyProgressed)) return;
    deadline_ = wanted;
    auto expiry = startedAt_ + context_.headTimeout;
    if (wanted == Deadline::body) {
        expiry = std::chrono::steady_clock::now() + context_.bodyIdleTimeout;
        if (!bodyAuthorized_) expiry = std::min(expiry, startedAt_ + context_.bodyTotalTimeout);
    }
    deadlineTimer_.expires_at(expiry);
    deadlineTimer_.async_wait([self = shared_from_this(), wanted](const asio::error_code& error) {
        if (error || self->closed_ || self->deadline_ != wanted) return;
        self->deadline_ = Deadline::none;
        self->sendTerminalHTTPError(408, "Request Timeout", "");
    });
}

// ---- HTTP -----------------------------------------------------------------------------------------------

void ClientConnection::tryParseHTTPRequest() {
    if (isWebSocket_ || upgrading_ || awaitingGate_) return;
    while (!closed_ && !drainingClose_) {
        auto result = parser_.parse(readBuffer_);
        if (std::holds_alternative<HTTPRequestParser::NeedMore>(result)) {
            probeBodyAuthorization();
            return;
        }
        if (auto* gate = std::get_if<HTTPRequestParser::BodyGate>(&result)) {
            if (!reportProgress(ConnectionProgress::headComplete)) return;
            if (gate->authorize) {
                checkBodyAuthorization(gate->sendContinue);
                return;
            }
            if (gate->sendContinue) sendRaw(std::string(kContinue), AfterWrite::nothing);
            parser_.openBodyGate();
            continue;
        }
        if (auto* error = std::get_if<HTTPRequestParser::TerminalError>(&result)) {
            sendTerminalHTTPError(error->status, error->statusText, "");
            return;
        }
        if (std::holds_alternative<HTTPRequestParser::CloseWithoutReply>(result)) {
            // Preflight replies already queued still go out first.
            drainingClose_ = true;
            sendRaw(std::string(), AfterWrite::closeGracefully);
            return;
        }
        auto& parsed = std::get<HTTPRequestParser::Request>(result);
        // HEAD is answered as GET without the body.
        headRequest_ = parsed.method == "HEAD";
        HTTPRequestData request =
            requestData(headRequest_ ? "GET" : parsed.method, std::move(parsed.rawTarget),
                        std::move(parsed.headers), std::move(parsed.body));
        // The preview listener serves previewed pages alone: their preflights and upgrades are theirs.
        if (auto upgrade = request.header("upgrade");
            !context_.previewListener && upgrade && Text::asciiLower(*upgrade) == "websocket") {
            if (reportProgress(ConnectionProgress::headComplete)) handleWebSocketUpgrade(std::move(request));
            return;
        }
        if (request.method == "OPTIONS" && !context_.previewListener) {
            // The next head keeps the deadline of the first: preflights do not buy time.
            sendRaw(std::string(kPreflightReply), AfterWrite::nothing);
            continue;
        }
        if (reportProgress(ConnectionProgress::headComplete)) routeRequest(std::move(request));
        return;
    }
}

// Asks the router, on the worker strand, whether the pending head is authorised; `then` runs on the
// connection's loop with the answer unless the connection has gone meanwhile. False when no head waits.
template <typename Then> bool ClientConnection::askAuthorization(Then then) {
    auto head = parser_.pendingHead();
    if (!head) return false;
    HTTPRequestData request = requestData(head->method, head->rawTarget, head->headers, std::string());
    asio::post(workerStrand(), [weak = weak_from_this(), router = context_.router,
                                request = std::move(request), then = std::move(then)]() mutable {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        bool authorized = false;
        try {
            authorized = router->isAuthorized(request);
        } catch (const std::exception&) {
        }
        Executor strand = self->strand_;
        asio::post(strand, [self = std::move(self), authorized, then = std::move(then)]() mutable {
            then(*self, authorized);
        });
    });
    return true;
}

// A body that did not come with its head: whether its caller is signed in decides whether the total limit
// holds it. Asked once, while reading goes on.
void ClientConnection::probeBodyAuthorization() {
    if (bodyProbed_ || bodyAuthorized_ || !parser_.readingBody()) return;
    bodyProbed_ = askAuthorization([](ClientConnection& self, bool authorized) {
        if (self.closed_ || !authorized) return;
        self.bodyAuthorized_ = true;
        self.reportProgress(ConnectionProgress::signedIn);
        if (self.deadline_ == Deadline::body) self.updateDeadline(false, true);
    });
}

// Asks the router whether the head alone is authorised before a large body is read, so a request that would
// be refused never makes us buffer its body. No reads meanwhile.
void ClientConnection::checkBodyAuthorization(bool sendContinue) {
    const bool asked = askAuthorization([sendContinue](ClientConnection& self, bool authorized) {
        self.awaitingGate_ = false;
        if (self.closed_) return;
        if (!authorized) {
            self.drainingClose_ = true;
            self.readBuffer_.clear();
            self.writeHTTPResponse(unauthorizedAnswer());
            return;
        }
        if (sendContinue) self.sendRaw(std::string(kContinue), AfterWrite::nothing);
        self.bodyAuthorized_ = true;
        self.reportProgress(ConnectionProgress::signedIn);
        self.parser_.openBodyGate();
        self.tryParseHTTPRequest();
        self.updateDeadline(true);
        self.receiveNextChunk();
    });
    if (!asked) return;
    awaitingGate_ = true;
    updateDeadline(false);
}

HTTPRequestData ClientConnection::requestData(std::string_view method, std::string rawTarget,
                                              HTTPHeaderMap headers, std::string body) const {
    HTTPRequestData request(method, std::move(rawTarget), std::move(headers), std::move(body), remoteHost_);
    request.remotePort = context_.remotePort;
    request.localPort = context_.localPort;
    request.previewListener = context_.previewListener;
    return request;
}

void ClientConnection::routeRequest(HTTPRequestData request) {
    // One routed request per connection: nothing behind it is parsed; reads go on only to notice the peer
    // leaving.
    drainingClose_ = true;
    routing_ = true;
    // All the peer sent was this request: nothing unread to answer our close with a reset.
    quietClose_ = readBuffer_.empty() && !lastReadFull_;
    updateDeadline(false);
    if (context_.quickRoutesOnIOThread && context_.router->answersAtOnce(request)) {
        writeHTTPResponse(routeGuarded(*context_.router, request));
        return;
    }
    asio::post(workerStrand(),
               [weak = weak_from_this(), router = context_.router, request = std::move(request)] {
                   auto self = weak.lock();
                   if (!self || self->closed_) return;
                   HTTPResponseKind answer = routeGuarded(*router, request);
                   AnswerGuard guard(answer);
                   // An answer that holds the connection a while is counted in the share kept for signed-in
                   // callers when its caller is one.
                   bool signedIn = false;
                   if (answer.asSSE() || answer.asDeferred()) {
                       try {
                           signedIn = router->isAuthorized(request);
                       } catch (const std::exception&) {
                       }
                   }
                   Executor strand = self->strand_;
                   asio::post(strand, [self = std::move(self), answer = std::move(answer),
                                       guard = std::move(guard), signedIn]() mutable {
                       guard.release();
                       if (signedIn) self->reportProgress(ConnectionProgress::signedIn);
                       self->writeHTTPResponse(std::move(answer));
                   });
               });
}

void ClientConnection::sendTerminalHTTPError(int status, const std::string& statusText,
                                             const std::string& body) {
    drainingClose_ = true;
    readBuffer_.clear();
    writeHTTPResponse(HTTPResponseKind::buffered(status, statusText,
                                                 {{"Content-Length", std::to_string(body.size())}}, body));
}

void ClientConnection::writeHTTPResponse(HTTPResponseKind answer) {
    if (closed_) {
        AnswerGuard dropped(answer);
        return;
    }
    if (auto* deferred = answer.asDeferred()) {
        if (!deferred->reply) {
            writeHTTPResponse(
                HTTPResponseKind::buffered(500, "Internal Server Error", {{"Content-Length", "0"}}, ""));
            return;
        }
        if (peerEnded_) {
            // The peer ended its side before the answer could be given: it has left.
            deferred->reply->cancel();
            closeNow(CloseMode::abort);
            return;
        }
        deferred_ = deferred->reply;
        deferred_->onReady([weak = weak_from_this(), gate = context_.gate](HTTPResponseKind ready) {
            AnswerGuard guard(ready);
            ClientConnection::post(
                weak, gate,
                [ready = std::move(ready), guard = std::move(guard)](ClientConnection& c) mutable {
                    guard.release();
                    c.deferred_.reset();
                    c.writeHTTPResponse(std::move(ready));
                });
        });
        return;
    }
    routing_ = false;
    if (auto* file = answer.asFile()) {
        std::string head = responseHead(file->status, file->statusText, file->headers,
                                        !file->headers.contains("Connection"), 0);
        if (headRequest_ || file->length == 0 || !file->file) {
            sendRaw(std::move(head), AfterWrite::closeGracefully);
            return;
        }
        fileBody_ = file->file;
        fileOffset_ = file->offset;
        fileRemaining_ = file->length;
        // The kernel reads ahead further for a file read from start to end, so the loop's sendfile calls
        // mostly find their pages in the cache instead of waiting for the disk.
        ::posix_fadvise(fileBody_->descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
        sendRaw(std::move(head), AfterWrite::sendFileBody);
        return;
    }
    if (auto* buffered = answer.asBuffered()) {
        const std::string_view body = headRequest_ ? std::string_view() : std::string_view(buffered->body);
        std::string out = responseHead(buffered->status, buffered->statusText, buffered->headers,
                                       !buffered->headers.contains("Connection"), body.size());
        out += body;
        sendRaw(std::move(out), AfterWrite::closeGracefully);
        return;
    }
    const auto& sse = *answer.asSSE();
    std::string head = responseHead(sse.status, "OK", sse.headers, false, 0);
    if (headRequest_) {
        if (sse.stream) sse.stream->cancel();
        sendRaw(std::move(head), AfterWrite::closeGracefully);
        return;
    }
    isSSEActive_ = true;
    sseStream_ = sse.stream;
    if (peerEnded_) {
        closeNow(CloseMode::abort);
        return;
    }
    receiveNextChunk(); // notices the peer leaving; what it sends is discarded
    sendRaw(std::move(head), AfterWrite::nothing);
    pumpEventStream();
}

void ClientConnection::pumpEventStream() {
    if (closed_ || !sseStream_) return;
    sseStream_->nextAll([weak = weak_from_this(), gate = context_.gate](std::optional<std::string> chunk) {
        ClientConnection::post(weak, gate, [chunk = std::move(chunk)](ClientConnection& c) mutable {
            c.onEventStreamChunk(std::move(chunk));
        });
    });
}

void ClientConnection::sendFileBody() {
    if (closed_ || !fileBody_) return;
    for (int piece = 0; fileRemaining_ > 0; ++piece) {
        if (piece == kFilePiecesPerTurn) {
            asio::post(strand_, [self = shared_from_this()] { self->sendFileBody(); });
            return;
        }
        auto offset = static_cast<off_t>(fileOffset_);
        const size_t size = static_cast<size_t>(std::min<uint64_t>(fileRemaining_, kFilePiece));
        // The pieces after this one are read while this one goes out.
        ::posix_fadvise(fileBody_->descriptor(), offset + static_cast<off_t>(size),
                        static_cast<off_t>(kFilePiecesPerTurn * kFilePiece), POSIX_FADV_WILLNEED);
        const ssize_t sent =
            withoutSigpipe([&] { return ::sendfile(fd_, fileBody_->descriptor(), &offset, size); });
        if (sent > 0) {
            fileOffset_ += static_cast<uint64_t>(sent);
            fileRemaining_ -= static_cast<uint64_t>(sent);
            fileProgressAt_ = std::chrono::steady_clock::now();
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitToSendFile();
            return;
        }
        // The peer went away, or the file became shorter than the length the head promised: the answer
        // cannot be completed, and closing at once tells the peer so.
        closeNow(CloseMode::abort);
        return;
    }
    fileBody_.reset();
    if (deadline_ == Deadline::send) deadlineTimer_.cancel();
    deadline_ = Deadline::none;
    closeNow(CloseMode::graceful);
}

// A peer that takes nothing for sendStallTimeout loses the connection: it must not hold a descriptor and a
// slot for ever. The timer is set once and moved on when it fires, not at every piece.
void ClientConnection::waitToSendFile() {
    if (!registerSocket()) return;
    if (deadline_ != Deadline::send) {
        deadline_ = Deadline::send;
        fileProgressAt_ = std::chrono::steady_clock::now();
        armSendDeadline(context_.sendStallTimeout);
    }
    socket_.async_wait(asio::ip::tcp::socket::wait_write,
                       [self = shared_from_this()](const asio::error_code& error) {
                           if (self->closed_) return;
                           if (error) return self->closeNow(CloseMode::abort);
                           self->sendFileBody();
                       });
}

void ClientConnection::armSendDeadline(std::chrono::steady_clock::duration after) {
    deadlineTimer_.expires_after(after);
    deadlineTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (error || self->closed_ || self->deadline_ != Deadline::send) return;
        const auto idle = std::chrono::steady_clock::now() - self->fileProgressAt_;
        if (idle < self->context_.sendStallTimeout)
            return self->armSendDeadline(self->context_.sendStallTimeout - idle);
        self->deadline_ = Deadline::none;
        self->closeNow(CloseMode::abort);
    });
}

void ClientConnection::onEventStreamChunk(std::optional<std::string> chunk) {
    if (closed_) return;
    if (!chunk) {
        sseStream_.reset(); // ended by its producer: nothing to cancel
        sendRaw(std::string(), AfterWrite::closeGracefully);
        return;
    }
    // The next chunk is asked for once this one is on its way, so a slow peer holds the producer's queue,
    // not ours.
    sendRaw(std::move(*chunk), AfterWrite::pumpEventStream);
}

// ---- sending and closing --------------------------------------------------------------------------------

void ClientConnection::sendRaw(std::string bytes, AfterWrite then) {
    if (closed_) return;
    if (isWebSocket_) closeDirectWrites();
    // Nagle only ever holds back a write behind an earlier one still unacknowledged; most connections
    // write once, so the option is set when the second write comes.
    if (!bytes.empty() && writesStarted_++ == 1) setNoDelay();
    writes_.push_back({std::move(bytes), then});
    if (writesInFlight_ == 0) writeQueued();
}

void ClientConnection::writeQueued() {
    writesInFlight_ = std::min(writes_.size(), kMaxGather);
    if (writesInFlight_ == 1) {
        // An HTTP answer or a frame is mostly one write the socket takes whole: send it here instead of
        // posting its completion, which costs the loop another pass and an epoll_wait.
        std::string& bytes = writes_.front().bytes;
        asio::error_code error;
        const size_t sent = sendSome(bytes.data(), bytes.size(), error);
        if (!error && sent == bytes.size()) {
            onWritten({});
            return;
        }
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            onWritten(error);
            return;
        }
        bytes.erase(0, sent);
    }
    if (!registerSocket()) {
        onWritten(asio::error::bad_descriptor);
        return;
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(writesInFlight_);
    for (size_t i = 0; i < writesInFlight_; ++i)
        buffers.push_back(asio::buffer(writes_[i].bytes));
    asio::async_write(socket_, buffers, [self = shared_from_this()](const asio::error_code& error, size_t) {
        self->onWritten(error);
    });
}

// The writes in flight are done (or failed): what they asked for next runs, then the queue moves on.
void ClientConnection::onWritten(const asio::error_code& error) {
    size_t done = writesInFlight_;
    writesInFlight_ = 0;
    if (closed_) {
        writes_.clear();
        return;
    }
    if (error) {
        closeNow(CloseMode::abort);
        return;
    }
    std::array<AfterWrite, kMaxGather> completions;
    size_t count = 0;
    for (size_t i = 0; i < done; ++i) {
        if (writes_.front().then != AfterWrite::nothing) completions[count++] = writes_.front().then;
        writes_.pop_front();
    }
    for (size_t i = 0; i < count; ++i) {
        const AfterWrite then = completions[i];
        if (closed_) break;
        if (then == AfterWrite::closeGracefully)
            closeNow(CloseMode::graceful);
        else if (then == AfterWrite::sendFileBody)
            sendFileBody();
        else if (then == AfterWrite::pumpTextPieces)
            pumpTextPieces();
        else
            pumpEventStream();
    }
    if (closed_ || writesInFlight_ != 0) return;
    if (!writes_.empty())
        writeQueued();
    else if (isWebSocket_)
        openDirectWrites();
}

void ClientConnection::openDirectWrites() {
    if (!context_.directFrames || closed_ || drainingClose_ || pieces_ || !heldMessages_.empty()) return;
    std::lock_guard lock(directMutex_);
    // Counted under the lock by postFrame, so no posted frame can be overtaken.
    if (postedFrames_.load(std::memory_order_acquire) != 0 || !directRest_.empty()) return;
    directOpen_ = true;
    directFd_ = fd_;
}

void ClientConnection::closeDirectWrites() {
    std::string rest;
    {
        std::lock_guard lock(directMutex_);
        directOpen_ = false;
        rest.swap(directRest_);
    }
    if (!rest.empty()) writes_.push_back({std::move(rest), AfterWrite::nothing});
}

// Called with directMutex_ held and the channel open for direct writes. False, with `frame` cut to what is
// left, when the socket did not take all of it.
bool ClientConnection::tryDirectWrite(std::string& frame) {
    const ssize_t sent = ::send(directFd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(frame.size())) return true;
    // A full socket buffer or an error: the loop takes over, and finds the error itself.
    if (sent > 0) frame.erase(0, static_cast<size_t>(sent));
    return false;
}

void ClientConnection::closeNow(CloseMode mode) {
    if (closed_.exchange(true)) return;
    if (isWebSocket_) closeDirectWrites(); // no other thread touches the socket from here on
    if (receivingFrames_) {
        // The pending receive writes into readBuffer_, which is freed below. A write still in flight ends
        // with the socket's close below anyway: only a close without one lingers.
        asio::error_code ignored;
        socket_.cancel(ignored);
    }
    auto self = shared_from_this(); // onClose_ drops the server's reference
    // The slot is free before the peer can see our FIN: a client that reconnects at once is not refused.
    if (onClose_) onClose_(*this);
    deadlineTimer_.cancel();
    deadline_ = Deadline::none;
    if (sseStream_) {
        sseStream_->cancel();
        sseStream_.reset();
    }
    if (deferred_) {
        deferred_->cancel();
        deferred_.reset();
    }
    pieces_ = nullptr;
    heldMessages_.clear();
    fileBody_.reset();
    if (isWebSocket_) {
        // Ordered after the registration, which runs on the same worker strand.
        asio::post(workerStrand(), [self = shared_from_this()] {
            if (self->registered_) self->context_.router->unregisterWebSocket(self->connectionID_);
            self->registered_ = false;
        });
    }
    // Buffers of a write in flight must live until its handler runs.
    writes_.erase(writes_.begin() + static_cast<std::ptrdiff_t>(writesInFlight_), writes_.end());
    readBuffer_.clear();
    readBuffer_.shrink_to_fit();
    fragmentedTextData_.clear();
    readOffset_ = 0;

    // Lingering costs a shutdown, a timer and a wake-up per connection, so it is kept for peers that may
    // still be sending: a close with nothing unread ends in a FIN after the reply, as a linger would.
    if (mode == CloseMode::graceful && writesInFlight_ == 0 && !quietClose_ && !peerEnded_) {
        // Shut down our sending side and read what the peer still sends, so the kernel does not answer
        // unread input with a reset that would destroy the reply.
        ::shutdown(fd_, SHUT_WR);
        lingering_ = true;
        deadlineTimer_.expires_after(context_.lingerTimeout);
        deadlineTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) self->finishLinger();
        });
        lingerRead();
    } else {
        closeSocket();
    }
    if (auto done = std::exchange(whenClosed_, nullptr)) done();
}

void ClientConnection::lingerRead() {
    if (!registerSocket()) {
        finishLinger();
        return;
    }
    socket_.async_wait(
        asio::ip::tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& error) {
            if (error) {
                self->finishLinger();
                return;
            }
            char scratch[kReadChunk];
            asio::error_code readError;
            self->receiveSome(scratch, sizeof scratch, readError);
            if (readError && readError != asio::error::would_block && readError != asio::error::try_again) {
                self->finishLinger();
                return;
            }
            self->lingerRead();
        });
}

asio::strand<asio::thread_pool::executor_type>& ClientConnection::workerStrand() {
    if (!workerStrand_) workerStrand_.emplace(asio::make_strand(*context_.workers));
    return *workerStrand_;
}

void ClientConnection::setNoDelay() {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void ClientConnection::finishLinger() {
    if (lingering_) deadlineTimer_.cancel();
    lingering_ = false;
    closeSocket();
}

bool ClientConnection::registerSocket() {
    if (socket_.is_open()) return true;
    if (fd_ < 0) return false;
    asio::error_code error;
    socket_.assign(protocol_, fd_, error);
    if (!error) return true;
    closeNow(CloseMode::abort);
    return false;
}

size_t ClientConnection::receiveSome(char* data, size_t size, asio::error_code& error) {
    for (;;) {
        const ssize_t received = ::recv(fd_, data, size, MSG_DONTWAIT);
        if (received > 0) {
            error = {};
            return static_cast<size_t>(received);
        }
        if (received == 0) {
            error = size == 0 ? asio::error_code() : asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        error = asio::error_code(errno, asio::error::get_system_category());
        return 0;
    }
}

size_t ClientConnection::sendSome(const char* data, size_t size, asio::error_code& error) {
    error = {};
    if (size == 0) return 0;
    for (;;) {
        const ssize_t sent = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<size_t>(sent);
        if (errno == EINTR) continue;
        error = asio::error_code(errno, asio::error::get_system_category());
        return 0;
    }
}

// Closes the descriptor once; asio's close also ends any wait still on it.
void ClientConnection::closeSocket() {
    asio::error_code ignored;
    if (socket_.is_open())
        socket_.close(ignored);
    else if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// ---- WebSocket ------------------------------------------------------------------------------------------

void ClientConnection::handleWebSocketUpgrade(HTTPRequestData request) {
    auto key = request.header("sec-websocket-key");
    if (!key || key->empty()) {
        drainingClose_ = true;
        readBuffer_.clear();
        writeHTTPResponse(HTTPResponseKind::buffered(400, "Bad Request", {{"Content-Length", "0"}}, ""));
        return;
    }
    if (request.header("sec-websocket-version") != kWebSocketVersion) {
        drainingClose_ = true;
        readBuffer_.clear();
        writeHTTPResponse(HTTPResponseKind::buffered(
            426, "Upgrade Required",
            {{"Content-Length", "0"}, {"Sec-WebSocket-Version", std::string(kWebSocketVersion)}}, ""));
        return;
    }
    // Only well-formed names are looked at, so nothing else can reach the ticket check or the 101 head.
    std::vector<std::string> protocols;
    for (const std::string& piece : Text::split(request.header("sec-websocket-protocol").value_or(""), ','))
        if (std::string trimmed = Text::trim(piece); isToken(trimmed))
            protocols.push_back(std::move(trimmed));

    // The checks go through the router, which may take its locks: they run on the worker strand. No
    // reads meanwhile; bytes already behind the request wait in the buffer for the frame loop.
    upgrading_ = true;
    asio::post(workerStrand(),
               [weak = weak_from_this(), router = context_.router, request = std::move(request),
                protocols = std::move(protocols), key = std::move(*key)] {
                   auto self = weak.lock();
                   if (!self || self->closed_) return;
                   WebSocketAdmission admission;
                   try {
                       admission = router->admitWebSocket(request, protocols);
                   } catch (const std::exception&) {
                   }
                   Executor strand = self->strand_;
                   asio::post(strand, [self = std::move(self), request = std::move(request),
                                       protocols = std::move(protocols), key = std::move(key),
                                       admission = std::move(admission)] {
                       self->finishWebSocketUpgrade(request, protocols, key, admission);
                   });
               });
}

void ClientConnection::finishWebSocketUpgrade(const HTTPRequestData& request,
                                              const std::vector<std::string>& protocols,
                                              const std::string& key, const WebSocketAdmission& admission) {
    if (closed_) return;
    if (admission.status != 101) {
        upgrading_ = false;
        drainingClose_ = true;
        readBuffer_.clear();
        const bool forbidden = admission.status == 403;
        std::string body = forbidden ? "Forbidden" : "Unauthorized";
        writeHTTPResponse(HTTPResponseKind::buffered(
            forbidden ? 403 : 401, body, {{"Content-Length", std::to_string(body.size())}}, body));
        return;
    }

    reportProgress(ConnectionProgress::signedIn);
    std::optional<std::string> agentID = admission.agentID;
    if (!agentID) agentID = request.header("x-zerva-agent");
    if (!agentID) agentID = request.query("agent");
    if (!agentID) agentID = firstNonEmptySegmentAfterAgentPrefix(request.path);
    std::optional<std::string> targetID = admission.targetID;
    if (!targetID) targetID = request.header("x-zerva-target");
    if (!targetID) targetID = request.query("target");

    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        WebSocketCodec::acceptKey(key) + "\r\n";
    // A ticket carrier or a protocol we do not speak is never selected.
    if (std::find(protocols.begin(), protocols.end(), kSpokenProtocol) != protocols.end())
        reply += "Sec-WebSocket-Protocol: " + std::string(kSpokenProtocol) + "\r\n";
    reply += "\r\n";

    isWebSocket_ = true;
    // Frames are small and may be written from other threads, so Nagle is off from the start.
    setNoDelay();
    writesStarted_ = 2;
    sink_ = std::make_shared<ConnectionSink>(connectionID_, weak_from_this(), context_.gate);
    // The 101 is queued before the router can push anything, so it always leads on the wire.
    sendRaw(std::move(reply), AfterWrite::nothing);
    asio::post(workerStrand(), [self = shared_from_this(), sink = sink_, agentID, targetID] {
        if (self->closed_) return;
        self->context_.router->registerWebSocket(sink, agentID, targetID);
        self->registered_ = true;
        asio::post(self->strand_, [self] {
            self->upgrading_ = false;
            if (self->closed_) return;
            if (self->readBuffer_.size() > self->readOffset_) self->drainWebSocketFrames();
            self->receiveNextChunk();
        });
    });
}

void ClientConnection::deliverText(std::string text) {
    // On the I/O thread or on the worker strand: either way the router sees one connection's messages one
    // after another, in order, after the registration. The router reads a message it can handle here only
    // once, deciding and handling in one call.
    if (!workerMessages_) workerMessages_ = std::make_shared<std::atomic<size_t>>(0);
    if (context_.messagesOnIOThread && workerMessages_->load(std::memory_order_acquire) == 0) {
        try {
            if (context_.router->handleWebSocketTextAtOnce(text, connectionID_)) return;
        } catch (const std::exception&) {
            return; // the router answers malformed messages itself; a throw breaks its contract
        }
    }
    workerMessages_->fetch_add(1, std::memory_order_relaxed);
    asio::post(workerStrand(), [router = context_.router, id = connectionID_, text = std::move(text),
                                pending = workerMessages_]() mutable {
        try {
            router->takeWebSocketText(std::move(text), id);
        } catch (const std::exception&) {
            // The router answers malformed messages itself; a throw breaks its contract, not our channel.
        }
        pending->fetch_sub(1, std::memory_order_release);
    });
}

bool ClientConnection::sendsHere() const {
    return strand_.running_in_this_thread() && postedFrames_.load(std::memory_order_acquire) == 0;
}

void ClientConnection::postFrame(const std::weak_ptr<ClientConnection>& weak,
                                 const std::shared_ptr<IoGate>& gate, std::string frame) {
    std::shared_lock lock(gate->mutex);
    if (!gate->open) return;
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard direct(self->directMutex_);
    if (self->directOpen_) {
        if (self->tryDirectWrite(frame)) return;
        // The rest leads whatever the loop writes next; the post makes sure it does write it.
        self->directOpen_ = false;
        self->directRest_ = std::move(frame);
        Executor strand = self->strand_;
        asio::post(strand, [self = std::move(self)] {
            if (self->closed_) return;
            self->closeDirectWrites();
            if (self->writesInFlight_ == 0 && !self->writes_.empty()) self->writeQueued();
        });
        return;
    }
    self->postedFrames_.fetch_add(1, std::memory_order_relaxed);
    Executor strand = self->strand_;
    asio::post(strand, [self = std::move(self), frame = std::move(frame)]() mutable {
        self->postedFrames_.fetch_sub(1, std::memory_order_release);
        self->sendWebSocketFrame(std::move(frame));
    });
}

void ClientConnection::sendWebSocketFrame(std::string frame) {
    // Nothing may follow our close frame.
    if (closed_ || drainingClose_) return;
    if (pieces_) {
        heldMessages_.push_back({std::move(frame), {}});
        return;
    }
    sendRaw(std::move(frame), AfterWrite::nothing);
}

void ClientConnection::postTextPieces(const std::weak_ptr<ClientConnection>& weak,
                                      const std::shared_ptr<IoGate>& gate,
                                      WebSocketClientSink::TextPieces next) {
    std::shared_lock lock(gate->mutex);
    if (!gate->open) return;
    auto self = weak.lock();
    if (!self) return;
    {
        // Frames sent after this, from any thread, now go through the loop and so behind the message.
        std::lock_guard direct(self->directMutex_);
        self->directOpen_ = false;
        self->postedFrames_.fetch_add(1, std::memory_order_relaxed);
    }
    Executor strand = self->strand_;
    asio::post(strand, [self = std::move(self), next = std::move(next)]() mutable {
        self->postedFrames_.fetch_sub(1, std::memory_order_release);
        self->sendWebSocketPieces(std::move(next));
    });
}

void ClientConnection::sendWebSocketPieces(WebSocketClientSink::TextPieces next) {
    if (closed_ || drainingClose_) return;
    if (pieces_) {
        heldMessages_.push_back({std::string(), std::move(next)});
        return;
    }
    closeDirectWrites(); // what a direct write left goes first
    pieces_ = std::move(next);
    piecesStarted_ = false;
    pumpTextPieces();
}

void ClientConnection::pumpTextPieces() {
    // A piece the socket takes at once asks for the next from within sendRaw: that request is served by
    // the loop below rather than by a deeper call.
    if (pumpingPieces_) {
        pumpPiecesAgain_ = true;
        return;
    }
    pumpingPieces_ = true;
    do {
        pumpPiecesAgain_ = false;
        if (closed_ || drainingClose_ || !pieces_) break;
        constexpr size_t kHeaderRoom = 10;
        std::string frame(kHeaderRoom, '\0');
        const bool more = pieces_(frame);
        const auto opcode = std::exchange(piecesStarted_, true) ? WebSocketCodec::Opcode::continuation
                                                                : WebSocketCodec::Opcode::text;
        frame = WebSocketCodec::encodeOwned(opcode, std::move(frame), !more, kHeaderRoom);
        if (more) {
            sendRaw(std::move(frame), AfterWrite::pumpTextPieces);
            continue;
        }
        pieces_ = nullptr;
        sendRaw(std::move(frame), AfterWrite::nothing);
        // What waited behind the message goes now, in order, up to the next message made in pieces.
        while (!heldMessages_.empty() && !pieces_) {
            HeldMessage held = std::move(heldMessages_.front());
            heldMessages_.pop_front();
            if (held.pieces) {
                pieces_ = std::move(held.pieces);
                piecesStarted_ = false;
                pumpPiecesAgain_ = true;
            } else {
                sendRaw(std::move(held.frame), AfterWrite::nothing);
            }
        }
    } while (pumpPiecesAgain_);
    pumpingPieces_ = false;
}

void ClientConnection::drainWebSocketFrames() {
    using namespace WebSocketCodec;
    while (!closed_ && !drainingClose_) {
        // A long frame becomes its message in the buffer's own bytes; until it is all in, the buffer has
        // room for all of it, since growing as the bytes come would copy it at each doubling.
        const std::optional<uint64_t> size = frameSizeAt(readBuffer_, readOffset_, MaskRule::required);
        DecodeResult result = size && *size >= kTakenFrameBytes
                                  ? takeFrameAt(readBuffer_, readOffset_, MaskRule::required)
                                  : decodeFrameAt(readBuffer_, readOffset_, MaskRule::required);
        if (std::holds_alternative<Incomplete>(result)) {
            if (size && readBuffer_.capacity() < readOffset_ + *size)
                readBuffer_.reserve(readOffset_ + *size);
            break;
        }
        if (auto* error = std::get_if<ProtocolError>(&result)) {
            failChannel(error->code);
            return;
        }
        Frame& frame = std::get<Frame>(result);
        switch (frame.opcode) {
        case Opcode::text:
            if (inFragmentedText_) {
                failChannel(kCloseProtocolError);
                return;
            }
            if (frame.fin) {
                if (!Text::isValidUtf8(frame.payload)) {
                    failChannel(kCloseInvalidPayload);
                    return;
                }
                deliverText(std::move(frame.payload));
            } else {
                if (frame.payload.size() > kMaxFragmentedMessage) {
                    failChannel(kCloseMessageTooBig);
                    return;
                }
                inFragmentedText_ = true;
                fragmentedTextData_ = std::move(frame.payload);
            }
            break;
        case Opcode::continuation:
            if (!inFragmentedText_) {
                failChannel(kCloseProtocolError);
                return;
            }
            if (fragmentedTextData_.size() + frame.payload.size() > kMaxFragmentedMessage) {
                failChannel(kCloseMessageTooBig);
                return;
            }
            fragmentedTextData_ += frame.payload;
            if (frame.fin) {
                std::string text = std::move(fragmentedTextData_);
                fragmentedTextData_.clear();
                inFragmentedText_ = false;
                if (!Text::isValidUtf8(text)) {
                    failChannel(kCloseInvalidPayload);
                    return;
                }
                deliverText(std::move(text));
            }
            break;
        case Opcode::binary:
            failChannel(kCloseUnsupportedData); // the channel carries JSON text only
            return;
        case Opcode::pong:
            break;
        case Opcode::ping:
            sendRaw(encodeFrame(Opcode::pong, frame.payload), AfterWrite::nothing);
            break;
        case Opcode::close: {
            // Echo the peer's code; a malformed close is answered as a protocol error.
            const std::string& payload = frame.payload;
            std::string reply;
            if (payload.size() == 1) {
                reply = bigEndianCode(kCloseProtocolError);
            } else if (payload.size() >= 2) {
                uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                                      static_cast<uint8_t>(payload[1]));
                if (!isSendableCloseCode(code))
                    code = kCloseProtocolError;
                else if (!Text::isValidUtf8(std::string_view(payload).substr(2)))
                    code = kCloseInvalidPayload;
                reply = bigEndianCode(code);
            }
            drainingClose_ = true;
            readBuffer_.clear();
            readOffset_ = 0;
            sendRaw(encodeFrame(Opcode::close, reply), AfterWrite::closeGracefully);
            return;
        }
        }
    }
    compactReadBuffer();
}

void ClientConnection::failChannel(uint16_t code) {
    drainingClose_ = true;
    readBuffer_.clear();
    readOffset_ = 0;
    inFragmentedText_ = false;
    fragmentedTextData_.clear();
    sendRaw(WebSocketCodec::encodeFrame(WebSocketCodec::Opcode::close, bigEndianCode(code)),
            AfterWrite::closeGracefully);
}

void ClientConnection::compactReadBuffer() {
    if (readOffset_ == 0) return;
    readBuffer_.erase(0, readOffset_);
    readOffset_ = 0;
    if (readBuffer_.empty() && readBuffer_.capacity() > kKeptBufferCapacity) std::string().swap(readBuffer_);
}

} // namespace zerva
