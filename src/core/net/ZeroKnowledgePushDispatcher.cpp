/*
 * Registers phones with the cloud push service and sends them alerts sealed separately for each
 * device. A dispatch takes the credentials, gets the target list from cache or cloud, picks a key
 * per target, seals the alert and posts all envelopes in one request. Background work goes through
 * a bounded queue run by one lazily started worker thread. mutex_ guards credentials,
 * registrations, the target cache and callbacks; tasksMutex_ guards the queue and worker state.
 * Both are released before HTTP requests, callbacks and key store calls, which work on copies
 * taken under the lock.
 */
#include "core/net/ZeroKnowledgePushDispatcher.hpp"

#include "core/net/CloudE2EERelayClient.hpp"
#include "core/net/E2EERelayCrypto.hpp"
#include "core/net/PairedDeviceKeyStore.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Dates.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Text.hpp"

namespace zerva {
namespace {

constexpr const char* kSource = "Push";
constexpr const char* kNotSignedIn = "Zerva 尚未登录云账号";
constexpr std::chrono::seconds kUploadTimeout{12};
constexpr std::chrono::seconds kTargetsTimeout{10};
constexpr std::chrono::seconds kNotifyTimeout{12};
constexpr size_t kFailureBodyBytes = 200;

HttpRequest cloudRequest(std::string method, std::string url, const std::string& token,
                         std::chrono::seconds timeout, std::optional<std::string> body = std::nullopt) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = {{"Authorization", "Bearer " + token}};
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(*body);
    }
    // With both limits equal, time spent connecting counts against the same budget: an upload that
    // needs 5 of its 12 seconds to connect has 7 left.
    request.connectTimeout = timeout;
    request.totalTimeout = timeout;
    request.maxBodyBytes = 4u << 20;
    return request;
}

bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

// An X25519 public key is exactly 32 bytes, which is 44 characters of padded base64. Text that
// decodes to another length is refused here.
bool isRawKey(const std::string& base64) {
    auto raw = Crypto::base64Decode(base64);
    return raw && raw->size() == 32;
}

double secondsSince1970() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

ZeroKnowledgePushDispatcher::ZeroKnowledgePushDispatcher(std::shared_ptr<ConfigStore> configStore,
                                                         Options options)
    : configStore_(std::move(configStore)),
      http_(options.http ? std::move(options.http) : makeCurlHttpClient()), clock_(std::move(options.clock)),
      maxQueuedTasks_(options.maxQueuedTasks) {}

// The worker is moved into a local declared before the lock scope, so it is joined when the
// destructor body ends: after tasksMutex_ is released, which the worker needs in order to finish,
// and before the members its task uses are destroyed. Tasks still waiting are dropped, not run.
ZeroKnowledgePushDispatcher::~ZeroKnowledgePushDispatcher() {
    std::jthread worker;
    {
        std::lock_guard lock(tasksMutex_);
        tasks_.clear();
        worker = std::move(worker_);
    }
    // Stops a running request at once (every call honours the token) and joins.
    worker.request_stop();
    tasksChanged_.notify_all();
}

void ZeroKnowledgePushDispatcher::setOnLog(LogCallback onLog) {
    std::lock_guard lock(mutex_);
    onLog_ = std::move(onLog);
}

void ZeroKnowledgePushDispatcher::setPairedDeviceKeyStore(std::shared_ptr<PairedDeviceKeyStore> store) {
    std::lock_guard lock(mutex_);
    pairedKeys_ = std::move(store);
}

void ZeroKnowledgePushDispatcher::configure(const std::string& serverURL, const std::string& accessToken) {
    const std::string url = CloudE2EERelayClient::normalizeServerURL(serverURL);
    const std::string token = Text::trim(accessToken);
    std::vector<PairedPushRegistration> snapshot;
    {
        std::lock_guard lock(mutex_);
        // Targets belong to one account on one server, so a change of either drops the cache.
        // Setting the same values again keeps it.
        if (url != serverURL_ || token != accessToken_) {
            cachedTargets_.clear();
            lastFetch_.reset();
        }
        serverURL_ = url;
        accessToken_ = token;
        for (const auto& [id, registration] : registrations_)
            snapshot.push_back(registration);
    }
    // Without a token there is nothing to upload to; the registrations stay in memory for a later
    // call that brings one.
    if (token.empty()) return;
    // Replays the known registrations in the background, so phones that registered before sign-in
    // reach the cloud now. The stored values are already normalised, and normalising them again
    // changes nothing. The final refresh fetches the targets even when there was no registration
    // to replay.
    post([this, snapshot = std::move(snapshot)](std::stop_token stop) {
        for (const PairedPushRegistration& r : snapshot) {
            if (stop.stop_requested()) return;
            (void)registerPairedDevicePushToken(r.deviceID, r.platform, r.apnsToken, r.liveActivityToken,
                                                r.clearLiveActivityToken, r.e2eePublicKey, r.sandbox, stop);
        }
        (void)refreshTargets(true, stop);
    });
}

// Signs out without ending the worker: clearing the token makes later calls return early as not
// configured. The server URL and the registrations remain, so configure can upload them again.
void ZeroKnowledgePushDispatcher::stop() {
    std::lock_guard lock(mutex_);
    accessToken_.clear();
    cachedTargets_.clear();
    lastFetch_.reset();
}

bool ZeroKnowledgePushDispatcher::isCloudConfigured() const {
    std::lock_guard lock(mutex_);
    return !serverURL_.empty() && !accessToken_.empty();
}

ZeroKnowledgePushDispatcher::RegistrationResult ZeroKnowledgePushDispatcher::registerPairedDevicePushToken(
    const std::string& deviceID, const std::string& platform, const std::string& apnsToken,
    const std::string& liveActivityToken, bool clearLiveActivityToken, const std::string& e2eePublicKey,
    bool sandbox, std::stop_token stop) {
    // The id is normalised before it becomes a map key, so " ABC " and "abc" are one device and a
    // repeat registration replaces the earlier one.
    PairedPushRegistration registration;
    registration.deviceID = Text::lowercase(Text::trim(deviceID));
    registration.e2eePublicKey = Text::trim(e2eePublicKey);
    registration.apnsToken = Text::trim(apnsToken);
    registration.liveActivityToken = Text::trim(liveActivityToken);
    registration.platform = platform.empty() ? "iOS" : platform;
    registration.clearLiveActivityToken = clearLiveActivityToken;
    registration.sandbox = sandbox;
    if (registration.deviceID.empty() || registration.e2eePublicKey.empty())
        return {false, "缺少 device_id 或 e2ee_pub_key"};

    Credentials credentials;
    std::shared_ptr<PairedDeviceKeyStore> pairedKeys;
    {
        std::lock_guard lock(mutex_);
        // At kMaxRegistrations a known device can still be updated, but a new one is not kept for
        // replay. It still goes through the pairing and upload below.
        auto it = registrations_.find(registration.deviceID);
        if (it != registrations_.end())
            it->second = registration;
        else if (registrations_.size() < kMaxRegistrations)
            registrations_.emplace(registration.deviceID, registration);
        credentials = {serverURL_, accessToken_};
        pairedKeys = pairedKeys_;
    }
    // A key that is not a valid X25519 key is simply not paired; the registration itself still stands. A
    // key that could not be written would be gone after a restart, so the phone must hear of it.
    if (pairedKeys) {
        Status paired = pairedKeys->record(registration.deviceID, registration.e2eePublicKey);
        if (!paired.ok() && paired.code() != Status::Code::invalidArgument)
            return {false, "设备公钥未能写入磁盘：" + paired.message(), true};
    }
    // The result is false although the identity was stored, because the cloud does not have it
    // yet; configure uploads it once a token arrives.
    if (credentials.serverURL.empty() || credentials.accessToken.empty())
        return {false, "Zerva 尚未登录云账号，已暂存设备推送身份"};

    const std::string url = credentials.serverURL + "/v1/devices/push-token";
    if (!isHttpURL(url)) return {false, "云端地址无效"};
    const HttpOutcome outcome = http_->send(cloudRequest("POST", url, credentials.accessToken, kUploadTimeout,
                                                         dumpCompact(registration.uploadBody())),
                                            stop);
    if (outcome.error) return {false, outcome.error->description()};
    // The cut is made in bytes and may fall inside a multi-byte character, so the excerpt goes
    // through sanitizeUtf8 before it joins the message.
    if (!isSuccess(outcome.response.status))
        return {false, "云端返回 HTTP " + std::to_string(outcome.response.status) + "：" +
                           Text::sanitizeUtf8(outcome.response.body.substr(0, kFailureBodyBytes))};

    (void)refreshTargets(true, stop);
    // Without an APNs token the upload still serves to share the phone's public key, so it counts
    // as success with a different message.
    const bool apns = !registration.apnsToken.empty();
    log(PylonLogEntry::Level::info,
        std::string("已代配对设备注册 APNs 推送令牌（") + (apns ? "APNs 就绪" : "仅公钥") + "）");
    return {true, apns ? "已注册到云端 APNs" : "已同步加密公钥"};
}

std::vector<RemotePushTarget> ZeroKnowledgePushDispatcher::refreshTargets(bool force, std::stop_token stop) {
    return fetchTargets(force, stop).targets;
}

// Returns the cached list while it is fresh, otherwise asks the cloud. A failed request, a non-2xx
// status or a malformed answer returns the list as it stood on entry and leaves lastFetch_ alone,
// so the next call tries again.
ZeroKnowledgePushDispatcher::Fetched ZeroKnowledgePushDispatcher::fetchTargets(bool force,
                                                                               std::stop_token stop) {
    Credentials credentials;
    Fetched cached;
    std::optional<std::chrono::steady_clock::time_point> fetchedAt;
    {
        std::lock_guard lock(mutex_);
        credentials = {serverURL_, accessToken_};
        cached.targets = cachedTargets_;
        fetchedAt = lastFetch_;
    }
    if (credentials.serverURL.empty() || credentials.accessToken.empty()) return {};
    // An empty list is never taken as a cache hit, so a phone registered a moment ago is found
    // without waiting for the lifetime to pass. Age is measured on a steady clock, which changes
    // to the system time do not affect.
    if (!force && !cached.targets.empty() && fetchedAt && now() - *fetchedAt < kTargetCacheLifetime)
        return cached;

    const std::string url = credentials.serverURL + "/v1/devices/push-targets";
    if (!isHttpURL(url)) return cached;
    const HttpOutcome outcome =
        http_->send(cloudRequest("GET", url, credentials.accessToken, kTargetsTimeout), stop);
    if (outcome.error || !isSuccess(outcome.response.status)) return cached;
    std::vector<RemotePushTarget> targets;
    try {
        std::optional<Json> document = loose::parse(outcome.response.body);
        // Thrown so that unparsable text takes the same path as JSON of the wrong shape.
        if (!document) throw DecodeError("push targets: not JSON");
        targets = PushBodies::decodeTargets(*document);
    } catch (const DecodeError&) {
        // Like any failed fetch: the cached list, unchanged, serves.
        return cached;
    }
    {
        std::lock_guard lock(mutex_);
        // A valid but empty answer also replaces the cache, so devices removed from the account
        // stop being targets.
        cachedTargets_ = targets;
        lastFetch_ = now();
    }
    return {std::move(targets)};
}

std::optional<std::string> ZeroKnowledgePushDispatcher::localKey(const std::string& deviceID) const {
    const std::string id = Text::lowercase(Text::trim(deviceID));
    std::shared_ptr<PairedDeviceKeyStore> pairedKeys;
    {
        std::lock_guard lock(mutex_);
        pairedKeys = pairedKeys_;
        auto it = registrations_.find(id);
        // The registration's own key is used only when no key store is set. With a store, its
        // answer is final, even when it has no key for this device.
        if (!pairedKeys && it != registrations_.end() && isRawKey(it->second.e2eePublicKey))
            return it->second.e2eePublicKey;
    }
    if (pairedKeys) return pairedKeys->publicKey(id);
    return std::nullopt;
}

ZeroKnowledgePushDispatcher::DispatchResult
ZeroKnowledgePushDispatcher::dispatchDetailed(const ZeroKnowledgePushAlert& alert, bool forceRefreshTargets,
                                              std::stop_token stop) {
    Credentials credentials;
    {
        std::lock_guard lock(mutex_);
        credentials = {serverURL_, accessToken_};
    }
    if (credentials.serverURL.empty() || credentials.accessToken.empty()) return {false, 0, kNotSignedIn};

    // An unforced call may use the cache. Failure is judged by the list alone: after a failed
    // fetch, older targets still allow the alert to go out.
    const Fetched fetched = fetchTargets(forceRefreshTargets, stop);
    if (fetched.targets.empty()) return {false, 0, "云端尚无已注册的 iOS 推送设备"};

    const ZervaConfig config = configStore_->current();
    E2EEResult<E2EEPrivateKey> key = E2EERelayCrypto::privateKey(config.e2eePrivateKeyBase64);
    if (!key) return {false, 0, "本机 E2EE 密钥异常"};
    const std::string plaintext = dumpCompact(alert.toJson());
    const std::string gatewayID = Text::asciiLower(config.pylonID);

    std::map<std::string, Json> envelopes;
    for (const RemotePushTarget& target : fetched.targets) {
        // The key learned over this gateway's own authenticated registration wins: the cloud's copy is
        // used only for phones that never registered here.
        const std::optional<std::string> local = localKey(target.deviceID);
        const std::string recipient = local ? *local : Text::trim(target.e2eePublicKey);
        // A target without a key, or one whose sealing fails, is skipped so that the other devices
        // still get the alert.
        if (recipient.empty()) continue;
        E2EEResult<E2EEEnvelope> sealed =
            E2EERelayCrypto::seal(plaintext, *key, gatewayID, recipient, gatewayID, "apns");
        if (!sealed) continue;
        // Keyed by the id exactly as the cloud sent it, while localKey looks up a trimmed,
        // lower-cased copy. The cloud can then match each envelope to its own record.
        envelopes[target.deviceID] = sealed->toJson();
    }
    if (envelopes.empty()) return {false, 0, "没有匹配公钥的可推送设备"};

    const std::string url = credentials.serverURL + "/v1/push/notify";
    if (!isHttpURL(url)) return {false, 0, "云端地址无效"};
    const Json body =
        PushBodies::notifyBody(alert, config.machineName, gatewayID, envelopes, secondsSince1970());
    const HttpOutcome outcome = http_->send(
        cloudRequest("POST", url, credentials.accessToken, kNotifyTimeout, dumpCompact(body)), stop);
    if (outcome.error) return {false, 0, outcome.error->description()};
    if (!isSuccess(outcome.response.status))
        return {false, 0, "云端返回 HTTP " + std::to_string(outcome.response.status)};

    const PushBodies::NotifyAnswer answer = PushBodies::parseNotifyAnswer(outcome.response.body);
    // Partial delivery counts as success: one delivered and two failed gives ok, while none
    // delivered and two failed reports the two failures. None delivered with no failures falls to
    // the next check, which reports that no token matched.
    if (answer.failed && *answer.failed >= 1 && answer.delivered <= 0)
        return {false, answer.delivered, "APNs 投递失败（" + std::to_string(*answer.failed) + " 台）"};
    if (answer.delivered <= 0) return {false, answer.delivered, "云端未找到匹配 APNs 令牌"};
    return {true, answer.delivered, "已向 " + std::to_string(answer.delivered) + " 台设备投递 APNs 通知"};
}

bool ZeroKnowledgePushDispatcher::dispatch(const ZeroKnowledgePushAlert& alert) {
    return dispatchDetailed(alert, false).ok;
}

// Returns without waiting for the network, and the outcome is discarded. The observer runs on the
// caller's thread before the task is queued, so it sees even an alert that a full queue drops. The
// task holds its own copy of the alert, which may outlive the caller's.
void ZeroKnowledgePushDispatcher::dispatchAsync(const ZeroKnowledgePushAlert& alert) {
    std::function<void(const ZeroKnowledgePushAlert&)> observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer) observer(alert);
    post([this, alert](std::stop_token stop) { (void)dispatchDetailed(alert, false, stop); });
}

// Runs on the caller's thread and forces a fresh target list, so a phone registered just before
// the test is included. Session and request ids stay empty, as the alert belongs to no session.
ZeroKnowledgePushDispatcher::DispatchResult ZeroKnowledgePushDispatcher::sendTestPush(std::stop_token stop) {
    const ZervaConfig config = configStore_->current();
    ZeroKnowledgePushAlert alert;
    // Completed is the category whose own body is used as the fallback text, so the test sentence
    // shows there too.
    alert.category = ZeroKnowledgePushAlert::Category::completed;
    alert.title = "PYLON 远程推送已就绪";
    alert.subtitle = config.machineName;
    alert.body = "这是一条来自 " + config.machineName + " 的端到端加密 APNs 实机测试通知。";
    alert.pylonID = Text::asciiLower(config.pylonID);
    alert.machineName = config.machineName;
    alert.agentID = "zerva";
    alert.createdAt = Dates::toIso8601(Dates::now());
    return dispatchDetailed(alert, true, stop);
}

void ZeroKnowledgePushDispatcher::setDispatchObserverForTesting(
    std::function<void(const ZeroKnowledgePushAlert&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

bool ZeroKnowledgePushDispatcher::waitUntilIdleForTesting(std::chrono::milliseconds deadline) {
    std::unique_lock lock(tasksMutex_);
    // An empty queue alone is not idle: the worker removes a task before running it, and busy_
    // covers that time. Returns false if the deadline passes first.
    return tasksChanged_.wait_for(lock, deadline, [this] { return tasks_.empty() && !busy_; });
}

std::chrono::steady_clock::time_point ZeroKnowledgePushDispatcher::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The callback is copied and called without mutex_, so it may call back into this object without
// deadlocking.
void ZeroKnowledgePushDispatcher::log(PylonLogEntry::Level level, const std::string& message) {
    LogCallback onLog;
    {
        std::lock_guard lock(mutex_);
        onLog = onLog_;
    }
    if (onLog) onLog(PylonLogEntry::make(level, kSource, message));
}

// A task that finds the queue full is dropped without notice. The limit counts waiting tasks only,
// as the running one has already left the queue.
void ZeroKnowledgePushDispatcher::post(Task task) {
    std::lock_guard lock(tasksMutex_);
    if (tasks_.size() >= maxQueuedTasks_) return;
    tasks_.push_back(std::move(task));
    // The first task starts the thread. The new worker blocks on tasksMutex_ until this call
    // returns, by which time the task is already queued.
    if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { workerBody(stop); });
    tasksChanged_.notify_all();
}

// Runs tasks one at a time in the order they were posted, so a replay queued by configure finishes
// before an alert queued after it.
void ZeroKnowledgePushDispatcher::workerBody(std::stop_token stop) {
    std::unique_lock lock(tasksMutex_);
    while (!stop.stop_requested()) {
        // The wait also wakes on a stop request and gives false if the queue is empty then, which
        // ends the thread.
        if (!tasksChanged_.wait(lock, stop, [this] { return !tasks_.empty(); })) return;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        // Set before the lock is released, so no waiter can see an empty queue and take a running
        // task for finished.
        busy_ = true;
        // Tasks block on the network for seconds; holding the lock meanwhile would stall each post
        // and the destructor.
        lock.unlock();
        task(stop);
        lock.lock();
        busy_ = false;
        tasksChanged_.notify_all();
    }
}

} // namespace zerva
