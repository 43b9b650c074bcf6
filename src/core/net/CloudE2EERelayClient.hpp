#pragma once
// Keeps the gateway attached to the cloud service's relay so that a paired phone off the local network
// still reaches the router: a WebSocket to the relay when it can be had, else long polls; every frame in
// either direction is a sealed envelope the relay cannot read. Relayed requests go to the router with the
// remote host "e2ee-relay"; a relayed live channel becomes a RelayWebSocketSink.
//
// Threads: one transport thread (the loop), a small worker pool for relayed requests and sealed sends, and
// the WebSocket's own I/O thread. One mutex guards the fields below; it is never held across a network
// call, a router call or a callback. Callbacks run on those threads; they must not call start() or stop()
// from the transport thread's callbacks (onStatusChanged may run there).
// Build with std::make_shared: sinks and tasks hold the client weakly.
#include "core/models/PylonLogEntry.hpp"
#include "core/net/E2EERelayCrypto.hpp"
#include "core/net/EnvelopeReplayCache.hpp"
#include "core/net/RelayWebSocket.hpp"
#include "core/net/RelayWireFrame.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "core/router/RequestAdmission.hpp"
#include "platform/FileSystem.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace asio {
class thread_pool;
}

namespace zerva {

class ConfigStore;
class GatewayRouter;
class HttpClient;
class RelayWebSocketSink;

struct CloudE2EERelayOptions {
    // Opens the relay WebSocket; without one every pass goes straight to long polling.
    RelayWebSocketConnector connector;
    // Polls and sends; libcurl when not given.
    std::shared_ptr<HttpClient> http;
    size_t workers = 4;
    // How long a streamed answer is collected at most before what arrived is sent.
    std::chrono::milliseconds collectTimeLimit{std::chrono::seconds(30)};
    // Where the replay window is kept (in the configuration's folder); the real file system when not given.
    std::shared_ptr<FileSystem> fileSystem = nullptr;
};

class CloudE2EERelayClient : public std::enable_shared_from_this<CloudE2EERelayClient> {
public:
    static constexpr const char* kRemoteHost = RequestAdmission::kRelayRemoteHost.data();
    static constexpr size_t kMaxCollectedBytes = 262144;
    // A relayed answer is one sealed frame held in memory several times over while it is made: a file
    // larger than this is refused (413) before it is read.
    static constexpr uint64_t kMaxRelayedFileBytes = uint64_t(32) << 20;

    using Options = CloudE2EERelayOptions;

    // One message the relay delivers.
    struct PollMessage {
        std::string id;
        std::string fromClientID;
        E2EEEnvelope envelope;
        // Throws DecodeError when a key is missing or of the wrong type.
        static PollMessage fromJson(const Json& j);
    };

    CloudE2EERelayClient(std::shared_ptr<GatewayRouter> router, std::shared_ptr<ConfigStore> configStore,
                         Options options = {});
    ~CloudE2EERelayClient();
    CloudE2EERelayClient(const CloudE2EERelayClient&) = delete;
    CloudE2EERelayClient& operator=(const CloudE2EERelayClient&) = delete;

    void setOnLog(LogCallback onLog);
    void setOnStatusChanged(std::function<void(bool connected, int64_t relayedCount)> onStatusChanged);
    // The public key a paired device gave when it registered, by device id; none for an unknown device.
    void setPairedDeviceKeyProvider(std::function<std::optional<std::string>(const std::string&)> provider);

    // Starts a session, or keeps an identical running one untouched. A missing server URL, token or private
    // key stops the client instead. Returns at once.
    void start(const std::string& serverURL, const std::string& accessToken);
    // Ends the session: the loop stops, the WebSocket closes (1001), every relayed socket is unregistered.
    // Waits for the transport thread (bounded by its own time-outs); safe when idle.
    void stop();

    bool isRunning() const;
    std::string transportMode() const;
    int64_t relayedCount() const;

    // Trimmed; "https://" when it names no scheme; trailing "/" removed. Empty stays empty: no service is
    // configured, and no token may go to a guessed host.
    static std::string normalizeServerURL(std::string_view serverURL);
    // The relay WebSocket URL of a normalised base (https → wss, http → ws), or none.
    static std::optional<std::string> wsURL(const std::string& serverBase, const std::string& pylonID);

    // Seals `frame` for the phone and sends it on the WebSocket, else posts it. Drops it silently when it
    // cannot be sealed or sent. Blocks for the send (at most 15 s for the post).
    void sendEncryptedFrame(RelayWireFrame frame, const std::string& recipientClientID,
                            const std::string& recipientPublicKeyBase64);
    // Runs `task` on the client's workers.
    void post(std::function<void()> task);

private:
    enum class WSOutcome { ended, fallbackToPolling, authRefused };
    enum class PollOutcome { delivered, authRefused, retry };
    struct Session {
        std::string serverBaseURL, accessToken, pylonID, privateKeyBase64;
        bool operator==(const Session&) const = default;
    };
    struct Opened {
        RelayWireFrame frame;
        std::string replyClientID;
        std::string replyKey;
    };

    void runTransportLoop(std::stop_token stop);
    WSOutcome runWebSocketSession(const std::string& url, const Session& session, std::stop_token stop);
    PollOutcome runSingleHTTPPoll(const Session& session, std::stop_token stop);
    bool isWanted() const;

    // Opens, checks and decodes one message, counts it; logs and gives none when it is refused.
    std::optional<Opened> openMessage(const PollMessage& message, const std::string& privateKeyBase64);
    // Acts on an opened frame; `done` runs once its answer (if any) has been sent.
    void act(Opened opened, std::function<void()> done);
    // WebSocket mode: frames of one stream are handled one after another, others concurrently.
    void dispatch(Opened opened);
    void runLane(const std::string& streamID);
    void handleHTTPRequest(const Opened& opened, std::function<void()> done);
    void collectAnswer(HTTPResponseKind answer,
                       std::function<void(int, std::string, HTTPHeaderMap, std::string)> deliver);
    void handleWSOpen(const Opened& opened);
    void reply(const Opened& opened, RelayWireFrame frame);

    // The key of that text, kept for the next call: the key remembers its agreements with each phone.
    E2EEResult<E2EEPrivateKey> keyFor(const std::string& privateKeyBase64);
    void log(PylonLogEntry::Level level, const std::string& message);
    void reportStatus(bool connected);

    const std::shared_ptr<GatewayRouter> router_;
    const std::shared_ptr<ConfigStore> configStore_;
    const RelayWebSocketConnector connector_;
    const std::shared_ptr<HttpClient> http_;
    const std::chrono::milliseconds collectTimeLimit_;
    std::unique_ptr<asio::thread_pool> pool_;
    EnvelopeReplayCache replayCache_;

    mutable std::mutex mutex_;
    Session session_;                                                    // guarded by mutex_
    bool running_ = false;                                               // guarded by mutex_
    std::string transportMode_ = "websocket";                            // guarded by mutex_
    int64_t relayedCount_ = 0;                                           // guarded by mutex_
    std::string cachedKeyText_;                                          // guarded by mutex_
    std::optional<E2EEPrivateKey> cachedKey_;                            // guarded by mutex_
    std::shared_ptr<RelayWebSocket> activeWS_;                           // guarded by mutex_
    std::map<std::string, std::shared_ptr<RelayWebSocketSink>> wsSinks_; // guarded by mutex_
    std::map<std::string, std::deque<Opened>> lanes_;                    // guarded by mutex_, by stream id
    std::jthread loop_;                                                  // guarded by mutex_
    LogCallback onLog_;                                                  // guarded by mutex_
    std::function<void(bool, int64_t)> onStatusChanged_;                 // guarded by mutex_
    std::function<std::optional<std::string>(const std::string&)> pairedKeyProvider_; // guarded by mutex_
};

} // namespace zerva
