// The relay session: start and stop, the transport loop (WebSocket first, long poll as fallback), and the
// sealed sends. What happens to each relayed frame is in CloudE2EERelayFrames.cpp.
#include "core/net/CloudE2EERelayClient.hpp"

#include "core/net/RelayWebSocketSink.hpp"
#include "core/router/GatewayRouter.hpp"
#include "core/safety/SafetyClock.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>

namespace zerva {
namespace {

constexpr auto kInitialBackoff = std::chrono::milliseconds(300);
// The wait after failed rounds doubles up to this: 300, 600, 1200, 2400, 4800 and then 8000 ms,
// since 9600 is cut.
constexpr auto kMaxBackoff = std::chrono::milliseconds(8000);
constexpr auto kPingInterval = std::chrono::seconds(20);
// Has to be longer than the server may hold a poll open, which the URL requests with wait=20;
// otherwise quiet polls would end as failures.
constexpr auto kPollTimeout = std::chrono::seconds(30);
constexpr auto kSendTimeout = std::chrono::seconds(15);
constexpr const char* kLogSource = "E2EE Relay";

// Waits until `stop` is requested or `duration` passed; true when it was stopped.
bool waitFor(std::stop_token stop, std::chrono::milliseconds duration) {
    return !makeSystemSafetyClock()->sleepUntil(Dates::now() + duration, stop);
}

// The gateway is its own client here, so its id is sent twice. The id goes in without escaping and
// must already be fit for a URL, as a UUID is.
std::string queryURL(const std::string& base, const std::string& pylonID, bool withWait) {
    std::string url = base + "?pylon_id=" + pylonID + "&role=mac&client_id=" + pylonID;
    if (withWait) url += "&wait=20";
    return url;
}

} // namespace

// Throws DecodeError for any missing or mistyped part. The WebSocket loop then drops that one
// frame, while a poll gives up its whole answer before acting on any of it.
CloudE2EERelayClient::PollMessage CloudE2EERelayClient::PollMessage::fromJson(const Json& j) {
    if (!j.is_object()) throw DecodeError("relay message: not an object");
    auto text = [&](const char* key) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string())
            throw DecodeError(std::string("relay message: \"") + key + "\" is not a string");
        return it->get<std::string>();
    };
    auto envelope = j.find("envelope");
    if (envelope == j.end()) throw DecodeError("relay message: missing \"envelope\"");
    return PollMessage{text("id"), text("from_client_id"), E2EEEnvelope::fromJson(*envelope)};
}

// Without a connector the client uses polling alone. At least one worker is made even if the
// options ask for 0, because posted tasks need a thread to run on. The replay cache path is read
// through the member configStore_, as the parameter has already been moved from; configStore_ must
// therefore be set, and declared before replayCache_.
CloudE2EERelayClient::CloudE2EERelayClient(std::shared_ptr<GatewayRouter> router,
                                           std::shared_ptr<ConfigStore> configStore, Options options)
    : router_(std::move(router)), configStore_(std::move(configStore)),
      connector_(std::move(options.connector)),
      http_(options.http ? std::move(options.http) : makeCurlHttpClient()),
      collectTimeLimit_(options.collectTimeLimit),
      pool_(std::make_unique<asio::thread_pool>(std::max<size_t>(1, options.workers))),
      replayCache_(options.fileSystem ? std::move(options.fileSystem) : makePosixFileSystem(),
                   configStore_->baseDirectory() / EnvelopeReplayCache::kFolderName) {}

CloudE2EERelayClient::~CloudE2EERelayClient() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    std::jthread loop;
    {
        std::lock_guard lock(mutex_);
        loop = std::move(loop_);
    }
    loop.request_stop();
    // The loop thread holds a shared_ptr while it works, so it may be the one that drops the last
    // reference and runs this destructor. A thread cannot join itself.
    if (loop.joinable() && loop.get_id() == std::this_thread::get_id()) loop.detach();
    loop = {};
    // Tasks that have not started are abandoned; the join then waits just for those already
    // running. Without this, join would first work through the whole queue.
    pool_->stop();
    if (pool_->get_executor().running_in_this_thread()) {
        // The last owner let go on one of the pool's own threads: it cannot join itself.
        std::thread([pool = std::move(pool_)] { pool->join(); }).detach();
    } else {
        pool_->join();
    }
}

// Replacing a callback does not wait for a call in progress: log and reportStatus work on a copy,
// so the old one may still run once after this returns.
void CloudE2EERelayClient::setOnLog(LogCallback onLog) {
    std::lock_guard lock(mutex_);
    onLog_ = std::move(onLog);
}

void CloudE2EERelayClient::setOnStatusChanged(std::function<void(bool, int64_t)> onStatusChanged) {
    std::lock_guard lock(mutex_);
    onStatusChanged_ = std::move(onStatusChanged);
}

void CloudE2EERelayClient::setPairedDeviceKeyProvider(
    std::function<std::optional<std::string>(const std::string&)> provider) {
    std::lock_guard lock(mutex_);
    pairedKeyProvider_ = std::move(provider);
}

bool CloudE2EERelayClient::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::string CloudE2EERelayClient::transportMode() const {
    std::lock_guard lock(mutex_);
    return transportMode_;
}

int64_t CloudE2EERelayClient::relayedCount() const {
    std::lock_guard lock(mutex_);
    return relayedCount_;
}

bool CloudE2EERelayClient::isWanted() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// Trailing slashes go because paths such as /v1/relay/ws are appended directly. It also lets
// start() see two spellings of one server as the same session: "host" and "host//" both become the
// https form of "host". Blank text stays empty, which start() takes as not configured.
std::string CloudE2EERelayClient::normalizeServerURL(std::string_view serverURL) {
    std::string url = Text::trim(serverURL);
    if (url.empty()) return url;
    if (url.find("://") == std::string::npos) url = "https://" + url;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// Maps https to wss and http to ws, and leaves ws and wss as they are. None means that no socket
// can be tried, and runTransportLoop goes to polling.
std::optional<std::string> CloudE2EERelayClient::wsURL(const std::string& serverBase,
                                                       const std::string& pylonID) {
    std::string base = serverBase;
    if (Text::startsWith(base, "https://"))
        base = "wss://" + base.substr(8);
    else if (Text::startsWith(base, "http://"))
        base = "ws://" + base.substr(7);
    if (!Text::startsWith(base, "wss://") && !Text::startsWith(base, "ws://")) return std::nullopt;
    // After a ? or # the appended path would land in the query or fragment instead of the path.
    if (base.find_first_of(" ?#") != std::string::npos) return std::nullopt;
    return queryURL(base + "/v1/relay/ws", pylonID, false);
}

// Makes the given server and token the running session. Calling it again with the same values
// changes nothing, while a new token, server, id or private key ends the old session and begins
// another. If the server, token or private key is empty, it amounts to stop().
void CloudE2EERelayClient::start(const std::string& serverURL, const std::string& accessToken) {
    const ZervaConfig config = configStore_->current();
    Session wanted{normalizeServerURL(serverURL), Text::trim(accessToken),
                   Text::lowercase(Uuid::normalized(config.pylonID).value_or(config.pylonID)),
                   config.e2eePrivateKeyBase64};
    if (wanted.serverBaseURL.empty() || wanted.accessToken.empty() || wanted.privateKeyBase64.empty()) {
        stop();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (running_ && session_ == wanted) return;
    }
    // Ends the old loop before session_ changes. It also reports a disconnected status, which is
    // why the report of true comes further down.
    stop();
    {
        std::lock_guard lock(mutex_);
        session_ = wanted;
        running_ = true;
        transportMode_ = "websocket";
    }
    log(PylonLogEntry::Level::info, "已启用零知识 E2EE WebSocket 跨网中继（Curve25519 + ChaCha20-Poly1305）");
    reportStatus(true);
    // The thread starts with a weak reference, but runTransportLoop runs under a strong one, so a
    // running loop keeps the client alive. Dropping the outside references does not end it; stop()
    // does. The client must be owned by a shared_ptr, or lock() fails and no loop runs.
    std::weak_ptr<CloudE2EERelayClient> weak = weak_from_this();
    std::jthread loop([weak](std::stop_token stop) {
        if (auto self = weak.lock()) self->runTransportLoop(stop);
    });
    std::jthread replaced; // a concurrent start's loop; stopped and joined outside the lock
    {
        std::lock_guard lock(mutex_);
        // Assigning over a live loop_ would join it under mutex_, which that loop itself needs in
        // order to finish.
        replaced = std::move(loop_);
        loop_ = std::move(loop);
    }
}

// Ends the session and, unless called on the loop thread, returns after the loop has finished.
// Everything shared is taken out under one lock and then dealt with outside it, because the loop
// takes the same mutex on its way out. session_ is left as it is.
void CloudE2EERelayClient::stop() {
    std::jthread loop;
    std::shared_ptr<RelayWebSocket> socket;
    std::map<std::string, std::shared_ptr<RelayWebSocketSink>> sinks;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        loop = std::move(loop_);
        socket = std::move(activeWS_);
        sinks.swap(wsSinks_);
    }
    loop.request_stop();
    // 1001 is the WebSocket code for an endpoint that is going away.
    if (socket) socket->close(1001);
    // stop() from a callback on the loop thread cannot wait for itself; the loop ends on its stop token.
    if (loop.joinable() && loop.get_id() == std::this_thread::get_id()) loop.detach();
    loop = {};
    // The swapped-out map keeps the sinks alive while their connections are removed from the
    // router.
    for (const auto& [streamID, sink] : sinks)
        router_->unregisterWebSocket(sink->connectionID());
    reportStatus(false);
}

// Each round tries the socket first and polls once if that gives nothing, so a client that fell
// back to polling returns to the socket as soon as one opens. It ends on a stop, on a cleared
// running_ or when the relay refuses the token.
void CloudE2EERelayClient::runTransportLoop(std::stop_token stop) {
    auto backoff = kInitialBackoff;
    while (!stop.stop_requested()) {
        Session session;
        {
            std::lock_guard lock(mutex_);
            if (!running_) return;
            session = session_;
        }
        std::optional<std::string> url =
            connector_ ? wsURL(session.serverBaseURL, session.pylonID) : std::nullopt;
        if (url) {
            WSOutcome outcome = runWebSocketSession(*url, session, stop);
            if (outcome == WSOutcome::ended) {
                // A session that had worked is reopened at once, without a wait.
                backoff = kInitialBackoff;
                continue;
            }
            // The same token would be refused again, so the loop ends instead of retrying. A
            // start() with a new token differs from session_ and sets up a new loop.
            if (outcome == WSOutcome::authRefused) {
                log(PylonLogEntry::Level::warning, "中继鉴权已过期，暂停跨网连接");
                reportStatus(false);
                return;
            }
        }
        if (stop.stop_requested()) return;
        {
            std::lock_guard lock(mutex_);
            transportMode_ = "http-poll";
        }
        PollOutcome outcome = runSingleHTTPPoll(session, stop);
        // An empty message list counts as delivered too, so quiet polls follow one another without
        // a pause.
        if (outcome == PollOutcome::delivered) {
            backoff = kInitialBackoff;
        } else if (outcome == PollOutcome::authRefused) {
            log(PylonLogEntry::Level::warning, "中继鉴权已过期，暂停长轮询");
            reportStatus(false);
            return;
        } else {
            // Waits first and doubles after, so the first failure costs 300 ms and the next 600
            // ms. A stop cuts the wait short.
            if (waitFor(stop, backoff)) return;
            backoff = std::min(backoff * 2, kMaxBackoff);
        }
    }
}

// Opens one socket and serves it until it closes or the client is stopped. The result tells
// runTransportLoop whether to reconnect, to poll or to give up.
CloudE2EERelayClient::WSOutcome CloudE2EERelayClient::runWebSocketSession(const std::string& url,
                                                                          const Session& session,
                                                                          std::stop_token stop) {
    RelayWebSocketRequest request{url, {{"Authorization", "Bearer " + session.accessToken}}};
    RelayWebSocketOpenResult opened = connector_(request, stop);
    if (!opened.socket) {
        if (opened.httpStatus == 401 || opened.httpStatus == 403) return WSOutcome::authRefused;
        return WSOutcome::fallbackToPolling;
    }
    std::shared_ptr<RelayWebSocket> socket = opened.socket;
    {
        std::lock_guard lock(mutex_);
        // From here on sendEncryptedFrame can use the socket and stop() can close it.
        activeWS_ = socket;
        transportMode_ = "websocket";
    }
    // Runs beside the blocking receive and shares ownership of the socket. It ends when stopped or
    // at the first ping that cannot be sent.
    std::jthread pinger([socket](std::stop_token pingStop) {
        while (!waitFor(pingStop, kPingInterval))
            if (!socket->sendText(R"({"type":"ping"})")) return;
    });
    bool established = false;
    std::optional<WSOutcome> outcome;
    // isWanted() catches a stop() that ran before the socket was stored in activeWS_ and so could
    // not close it.
    while (!outcome && isWanted()) {
        std::optional<std::string> text = socket->receive(stop);
        if (!text) {
            // A socket that closes before "ready" or a decodable message counts as not working.
            // Reporting it as ended would make the loop reconnect without any wait, again and
            // again; falling back brings in the poll and its backoff.
            outcome = established ? WSOutcome::ended : WSOutcome::fallbackToPolling;
            break;
        }
        std::optional<Json> frame = loose::parse(*text);
        const Json* type = frame && frame->is_object() ? loose::member(*frame, "type") : nullptr;
        if (type && type->is_string() && *type == "ready") {
            reportStatus(true);
            established = true;
        } else if (type && type->is_string() && *type == "message" && loose::member(*frame, "message")) {
            try {
                PollMessage message = PollMessage::fromJson(*loose::member(*frame, "message"));
                // Set before the envelope is opened: a well-formed message proves that the relay
                // works, even if this one cannot be decrypted.
                established = true;
                if (std::optional<Opened> openedFrame = openMessage(message, session.privateKeyBase64))
                    dispatch(std::move(*openedFrame));
            } catch (const DecodeError&) {
                // A frame that does not decode is ignored.
            }
        }
        // Both outcomes lead out of runTransportLoop, which checks the stop token after either.
        if (stop.stop_requested()) outcome = established ? WSOutcome::ended : WSOutcome::fallbackToPolling;
    }
    pinger.request_stop();
    // Joins the pinger, so no ping is sent once the socket is closed below.
    pinger = {};
    {
        std::lock_guard lock(mutex_);
        // A newer session may have stored its own socket by now, and that one must stay.
        if (activeWS_ == socket) activeWS_.reset();
    }
    socket->close(1000);
    // No outcome is set when the loop ended because running_ was cleared.
    return outcome.value_or(WSOutcome::ended);
}

CloudE2EERelayClient::PollOutcome CloudE2EERelayClient::runSingleHTTPPoll(const Session& session,
                                                                          std::stop_token stop) {
    HttpRequest request;
    request.url = queryURL(session.serverBaseURL + "/v1/relay/poll", session.pylonID, true);
    // A base given as ws or wss serves the socket but cannot be polled.
    if (!isHttpURL(request.url)) return PollOutcome::retry;
    request.headers = {{"Authorization", "Bearer " + session.accessToken}};
    request.totalTimeout = kPollTimeout;
    // 64 MiB.
    request.maxBodyBytes = 64u << 20;
    HttpOutcome answer = http_->send(request, stop);
    if (!answer.ok()) return PollOutcome::retry;
    const long status = answer.response.status;
    if (status == 401 || status == 403) return PollOutcome::authRefused;
    if (status < 200 || status > 299) return PollOutcome::retry;
    // The whole list is decoded before the first message is acted on, so a bad entry cannot leave
    // the batch half handled.
    std::vector<PollMessage> messages;
    try {
        std::optional<Json> body = loose::parse(answer.response.body);
        const Json* list = body && body->is_object() ? loose::member(*body, "messages") : nullptr;
        if (!list || !list->is_array()) return PollOutcome::retry;
        for (const Json& item : *list)
            messages.push_back(PollMessage::fromJson(item));
    } catch (const DecodeError&) {
        return PollOutcome::retry;
    }
    for (const PollMessage& message : messages) {
        if (stop.stop_requested()) break;
        std::optional<Opened> opened = openMessage(message, session.privateKeyBase64);
        if (!opened) continue;
        // Handled completely, answer included, before the next message starts.
        auto state = std::make_shared<std::pair<std::mutex, bool>>();
        auto cv = std::make_shared<std::condition_variable_any>();
        // act() must call this in the end, or only a stop gets the loop past this message. The
        // lock below is taken after act() returns, so a callback that runs at once on this thread
        // does not block, and the predicate then sees the flag already set.
        act(std::move(*opened), [state, cv] {
            std::lock_guard lock(state->first);
            state->second = true;
            cv->notify_all();
        });
        std::unique_lock lock(state->first);
        cv->wait(lock, stop, [&] { return state->second; });
    }
    return PollOutcome::delivered;
}

// Seals one frame for one recipient and sends it over the open socket, or by HTTP post when there
// is none or the socket refuses it. Nothing is reported to the caller: a frame that cannot be
// sealed or delivered is dropped. The post blocks the calling thread, for up to kSendTimeout.
void CloudE2EERelayClient::sendEncryptedFrame(RelayWireFrame frame, const std::string& recipientClientID,
                                              const std::string& recipientPublicKeyBase64) {
    Session session;
    std::shared_ptr<RelayWebSocket> socket;
    {
        std::lock_guard lock(mutex_);
        session = session_;
        socket = activeWS_;
    }
    if (session.serverBaseURL.empty() || session.accessToken.empty() || session.privateKeyBase64.empty())
        return;
    E2EEResult<E2EEPrivateKey> key = keyFor(session.privateKeyBase64);
    if (!key) return;
    // Each form of a large frame (a relayed file) goes once the next is made: it is held a few times over at
    // most, not once for every step.
    std::string plaintext;
    // Room for the frame's small fields plus its body, with an eighth more for text that grows
    // when escaped: 8000 bytes of text reserve 1024 + 8000 + 1000 = 10024. Too low a guess costs a
    // reallocation, not correctness.
    plaintext.reserve(1024 + (frame.bodyBase64 ? frame.bodyBase64->size() : 0) +
                      (frame.text ? frame.text->size() + frame.text->size() / 8 : 0));
    appendCompact(plaintext, std::move(frame).toJson());
    E2EEResult<E2EEEnvelope> envelope = E2EERelayCrypto::seal(
        std::move(plaintext), *key, session.pylonID, recipientPublicKeyBase64, session.pylonID, "relay");
    if (!envelope) return;
    // The socket's command and the post's body share their start, in their keys' order: the client id and
    // the envelope.
    std::string message;
    message.reserve(1024 + recipientClientID.size() + envelope->combined.size());
    message = R"({"client_id":)";
    appendCompact(message, Json(recipientClientID));
    message += R"(,"envelope":)";
    appendCompact(message, std::move(envelope).value().toJson());
    // Marks the end of the common start. If the socket refuses the message, it is cut back to here
    // and gets the post's ending, without copying the envelope again.
    const size_t shared = message.size();
    if (socket && socket->isOpen()) {
        message += R"(,"target":"client","type":"send"})";
        if (socket->sendText(message)) return;
        message.resize(shared);
    }
    HttpRequest request;
    request.method = "POST";
    request.url = session.serverBaseURL + "/v1/relay/send";
    if (!isHttpURL(request.url)) return;
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + session.accessToken}};
    request.totalTimeout = kSendTimeout;
    message += R"(,"pylon_id":)";
    appendCompact(message, Json(session.pylonID));
    message += R"(,"target":"client"})";
    request.body = std::move(message);
    (void)http_->send(request);
}

// Remembers the last key that decoded, so a run of frames decodes it once. Text and key are stored
// under one lock, because a key paired with another text would be handed out wrongly. Decoding
// happens outside the lock; two threads may both do it and store the same result. Failures are not
// remembered.
E2EEResult<E2EEPrivateKey> CloudE2EERelayClient::keyFor(const std::string& privateKeyBase64) {
    {
        std::lock_guard lock(mutex_);
        if (cachedKey_ && cachedKeyText_ == privateKeyBase64) return *cachedKey_;
    }
    E2EEResult<E2EEPrivateKey> key = E2EERelayCrypto::privateKey(privateKeyBase64);
    if (key) {
        std::lock_guard lock(mutex_);
        cachedKeyText_ = privateKeyBase64;
        cachedKey_ = *key;
    }
    return key;
}

// Runs the task on a worker thread, or not at all if the destructor stops the pool first.
void CloudE2EERelayClient::post(std::function<void()> task) {
    asio::post(*pool_, std::move(task));
}

// The callback is copied under the lock and called after its release, so it may call back into
// this client without blocking on mutex_.
void CloudE2EERelayClient::log(PylonLogEntry::Level level, const std::string& message) {
    LogCallback onLog;
    {
        std::lock_guard lock(mutex_);
        onLog = onLog_;
    }
    if (onLog) onLog(PylonLogEntry::make(level, kLogSource, message));
}

// Called the same way as the log callback. The count is read under the same lock as the callback,
// and is the total at the time of the report.
void CloudE2EERelayClient::reportStatus(bool connected) {
    std::function<void(bool, int64_t)> callback;
    int64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        callback = onStatusChanged_;
        count = relayedCount_;
    }
    if (callback) callback(connected, count);
}

} // namespace zerva
