/*
 * Announces the gateway on the local network as a DNS-SD service through the Avahi daemon. One
 * thread owns everything of Avahi: public calls queue commands and wake it through an eventfd, and
 * it runs them between rounds of Avahi's poll loop, whose callbacks report on the client and its
 * entry group. Log entries and state changes are collected as events on that thread and handed to
 * the user's callbacks later, with no lock held. The wish to publish outlives outages, so the
 * service is registered again when the bus or the daemon returns.
 */
#include "server/BonjourAdvertiser.hpp"

#include "core/net/NetworkInfo.hpp"
#include "platform/AvahiClientLibrary.hpp"
#include "platform/Random.hpp"
#include "platform/SystemBusAddress.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>
#include <deque>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zerva {
namespace {

constexpr const char* kAvahiType = "_zerva._tcp"; // Avahi takes type and domain without the final dot
constexpr const char* kLogSource = "Bonjour";
// After the client itself failed (the system bus went away), a new one is tried this often.
constexpr unsigned kClientRetryMilliseconds = 5000;

std::string describeAvahiError(int code) {
    return std::string(avahi_strerror(code)) + " (Avahi error " + std::to_string(code) + ")";
}

} // namespace

// The pairs that go into the service's TXT record. An ID that does not parse as a UUID is
// announced as given rather than left out.
std::map<std::string, std::string> BonjourAdvertiser::txtRecord(const Announcement& announcement, int port,
                                                                const std::string& host) {
    return {
        {"pylon_id", Uuid::normalized(announcement.pylonID).value_or(announcement.pylonID)},
        {"name", announcement.machineName},
        {"version", "1.0"},
        {"port", std::to_string(port)},
        {"auth", announcement.allowLANNoAuth ? "none" : "token"},
        {"agents", std::to_string(announcement.enabledAgentCount)},
        {"host", host},
    };
}

// Holds the state of the advertiser and its thread. Members are split by who may touch them: two
// mutexes guard what other threads see, and the rest belongs to the advertiser thread without a
// lock.
struct BonjourAdvertiser::Impl {
    Impl();
    ~Impl();

    // Any thread: queues `command` for the advertiser thread.
    void post(std::function<void()> command);

    // ---- advertiser thread only ----
    void run();
    void runCommands();
    void deliverEvents();
    void publish(const Announcement& announcement, std::optional<int> portOverride);
    void withdraw();
    void ensureClient();
    void scheduleClientRetry();
    // Without a system bus: waits for its socket file to appear (inotify on the nearest folder of its path
    // that exists) instead of looking for it on a timer; false when that cannot be watched.
    bool watchForBus();
    void stopWatchingForBus();
    // True while the bus socket is missing, its appearance (or a retry) awaited.
    bool awaitBus();
    void dropGroup();
    void createService();
    void published();
    void failed(int code);
    // Only queues the entry; deliverEvents calls the user later, so this may be used from inside
    // an Avahi callback.
    void log(PylonLogEntry::Level level, std::string message) {
        events.push_back({PylonLogEntry::make(level, kLogSource, std::move(message)), std::nullopt});
    }
    void report(bool isPublished, std::optional<int> code) {
        events.push_back({std::nullopt, std::make_pair(isPublished, code)});
    }
    static void onWake(AvahiWatch*, int fd, AvahiWatchEvent, void*);
    static void onRetry(AvahiTimeout*, void* userdata);
    static void onBusFolderChange(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata);
    static void onClientState(AvahiClient* client, AvahiClientState state, void* userdata);
    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);

    // Guarded by stateLock.
    mutable std::mutex stateLock;
    bool isPublishing = false;
    std::optional<int> lastErrorCode;
    LogCallback onLog;
    PublishStateCallback onPublishStateChange;

    // Guarded by queueMutex.
    std::mutex queueMutex;
    std::deque<std::function<void()>> commands;

    // Advertiser thread only.
    struct Event {
        std::optional<PylonLogEntry> log;
        std::optional<std::pair<bool, std::optional<int>>> state;
    };
    std::vector<Event> events;
    const AvahiClientLibrary* avahi = nullptr; // loaded when a client is first made
    AvahiSimplePoll* poll = nullptr;
    AvahiWatch* wakeWatch = nullptr;
    AvahiTimeout* retryTimeout = nullptr;
    int busFolderFd = -1; // inotify
    AvahiWatch* busFolderWatch = nullptr;
    AvahiClient* client = nullptr;
    bool clientDead = false; // freed after the callback that reported it returns
    // Belongs to `client`: freeing the client frees it too, so it must be set to null whenever the
    // client goes.
    AvahiEntryGroup* group = nullptr;
    // What the user asked for, not what is on the network: it stays true through failures, and
    // retries and republishing depend on it.
    bool wantPublish = false;
    // May drift from the announced name: collisions replace it by an alternative, which later
    // registrations keep until the next publish.
    std::string serviceName;
    int servicePort = 0;
    AvahiIfIndex serviceInterface = AVAHI_IF_UNSPEC;
    std::map<std::string, std::string> txt;
    bool quit = false;

    int wakeFd = -1;
    std::thread thread;
};

// The thread starts last, since run() uses `poll` and `wakeWatch` without a lock and must find
// them set.
BonjourAdvertiser::Impl::Impl() {
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    poll = avahi_simple_poll_new();
    if (poll && wakeFd >= 0) {
        const AvahiPoll* api = avahi_simple_poll_get(poll);
        wakeWatch = api->watch_new(api, wakeFd, AVAHI_WATCH_IN, &Impl::onWake, this);
    }
    thread = std::thread([this] { run(); });
}

// Stopping goes through the queue, so commands posted earlier run first. It must not happen inside
// a user callback: those run on the very thread that join waits for. The poll object is freed only
// after the join, because run() still needs it to release its timer, watch and client.
BonjourAdvertiser::Impl::~Impl() {
    post([this] {
        withdraw();
        quit = true;
    });
    thread.join();
    if (poll) avahi_simple_poll_free(poll);
    if (wakeFd >= 0) ::close(wakeFd);
}

void BonjourAdvertiser::Impl::post(std::function<void()> command) {
    {
        std::lock_guard lock(queueMutex);
        commands.push_back(std::move(command));
    }
    // Written after the command is queued, so a woken thread finds it. Several posts may merge
    // into one wake-up, which is enough because runCommands empties the queue.
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof(one));
}

// Only resets the eventfd counter; left unread, the descriptor would stay readable and the loop
// would spin. The commands themselves run at the top of the next round in run().
void BonjourAdvertiser::Impl::onWake(AvahiWatch*, int fd, AvahiWatchEvent, void*) {
    uint64_t count;
    (void)!::read(fd, &count, sizeof(count));
}

void BonjourAdvertiser::Impl::run() {
    for (;;) {
        runCommands();
        deliverEvents();
        // Tested before waiting, as the quit command has already used up its turn and nothing else
        // might wake the poll.
        if (quit) break;
        if (!poll || !wakeWatch) {
            // Without a poll loop nothing can be published; commands still run and report their failure.
            std::unique_lock lock(queueMutex);
            if (!commands.empty()) continue;
            lock.unlock();
            uint64_t count;
            pollfd p{wakeFd, POLLIN, 0};
            if (wakeFd < 0 || ::poll(&p, 1, -1) < 0) break;
            (void)!::read(wakeFd, &count, sizeof(count));
            continue;
        }
        // Blocks without a limit until a watch or a timer is due. A command posted just before
        // this leaves the eventfd readable, so the call returns at once.
        if (avahi_simple_poll_iterate(poll, -1) != 0) break;
        // The client cannot be freed inside its own callback, so onClientState only marks it and
        // the work is done here, once Avahi's dispatch has returned.
        if (clientDead) {
            avahi->clientFree(client); // frees its entry groups too
            client = nullptr;
            group = nullptr;
            clientDead = false;
            scheduleClientRetry();
        }
        deliverEvents();
    }
    // Released here and not in the destructor, so that Avahi objects are let go on the thread that
    // used them and while `poll` still exists.
    if (retryTimeout) avahi_simple_poll_get(poll)->timeout_free(retryTimeout);
    retryTimeout = nullptr;
    stopWatchingForBus();
    if (client) avahi->clientFree(client);
    client = nullptr;
    group = nullptr;
}

void BonjourAdvertiser::Impl::runCommands() {
    for (;;) {
        // The command is moved out and run with the queue unlocked, so that other threads can post
        // while it works.
        std::function<void()> command;
        {
            std::lock_guard lock(queueMutex);
            if (commands.empty()) return;
            command = std::move(commands.front());
            commands.pop_front();
        }
        command();
    }
}

void BonjourAdvertiser::Impl::deliverEvents() {
    std::vector<Event> ready;
    ready.swap(events);
    for (auto& event : ready) {
        // The callbacks are copied under the lock and called without it, so they may call
        // isPublishing or setOnLog without a deadlock. Copying them anew for each event lets a
        // replaced callback take effect from the next event on.
        LogCallback logCallback;
        PublishStateCallback stateCallback;
        {
            std::lock_guard lock(stateLock);
            logCallback = onLog;
            stateCallback = onPublishStateChange;
        }
        if (event.log && logCallback) logCallback(*event.log);
        if (event.state && stateCallback) stateCallback(event.state->first, event.state->second);
    }
}

void BonjourAdvertiser::Impl::publish(const Announcement& announcement, std::optional<int> portOverride) {
    // Clears the previous service and its error first. It also turns `wantPublish` off, which is
    // why that is set again only further down.
    withdraw();
    {
        std::lock_guard lock(stateLock);
        lastErrorCode.reset();
    }
    // An override of zero or less is ignored: with override 0 and an announced port of 8080, 8080
    // is used.
    servicePort = portOverride && *portOverride > 0 ? *portOverride : announcement.port;
    serviceName = announcement.machineName;
    serviceInterface = announcement.interfaceIndex.value_or(AVAHI_IF_UNSPEC);
    txt = txtRecord(announcement, servicePort, announcement.host.value_or(NetworkInfo::preferredLANHost()));
    wantPublish = true;
    if (!poll || !wakeWatch) {
        failed(AVAHI_ERR_NO_MEMORY);
        return;
    }
    ensureClient();
    // A client that already runs reports no new state, so the service must be created here. The
    // test on `group` skips this when the callback did it during ensureClient.
    if (client && !group && avahi->clientGetState(client) == AVAHI_CLIENT_S_RUNNING) createService();
}

// With AVAHI_CLIENT_NO_FAIL the client outlives the daemon: it waits for one to appear (or come back) and
// reports running again, which publishes again. Only a lost system bus ends it.
void BonjourAdvertiser::Impl::ensureClient() {
    // Does nothing when a client exists or none is wanted, so timers and watches that fire late
    // may call it freely.
    if (client || !wantPublish) return;
    if (!avahi) {
        // Without a system bus the client fails just so; its libraries are not loaded for that answer.
        if (awaitBus()) {
            failed(AVAHI_ERR_NO_DAEMON);
            return;
        }
        std::string whyNot;
        avahi = AvahiClientLibrary::shared(&whyNot);
        // No retry is scheduled here, unlike after a failed client: a library that cannot be
        // loaded is tried again only when something else calls this.
        if (!avahi) {
            log(PylonLogEntry::Level::warning, whyNot);
            failed(AVAHI_ERR_NOT_SUPPORTED);
            return;
        }
    }
    int error = 0;
    // The state callback may already run inside this call and publish.
    AvahiClient* created = avahi->clientNew(avahi_simple_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                            &Impl::onClientState, this, &error);
    if (!created) {
        failed(error);
        scheduleClientRetry();
        return;
    }
    // The state callback may have stored the same pointer already.
    client = created;
}

void BonjourAdvertiser::Impl::scheduleClientRetry() {
    if (!wantPublish || !poll) return;
    timeval when;
    avahi_elapse_time(&when, kClientRetryMilliseconds, 0);
    const AvahiPoll* api = avahi_simple_poll_get(poll);
    // One timer is kept and armed again, so repeated failures push the next attempt back instead
    // of adding more timers.
    if (retryTimeout)
        api->timeout_update(retryTimeout, &when);
    else
        retryTimeout = api->timeout_new(api, &when, &Impl::onRetry, this);
}

bool BonjourAdvertiser::Impl::watchForBus() {
    if (!poll) return false;
    const std::optional<std::vector<std::string>> paths =
        SystemBusAddress::socketPaths(SystemBusAddress::current());
    if (!paths) return false;
    stopWatchingForBus();
    busFolderFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (busFolderFd < 0) return false;
    for (const std::string& path : *paths) {
        // The socket's folder, or the folder that would hold it once made.
        std::filesystem::path folder = std::filesystem::path(path).parent_path();
        std::error_code error;
        // Climbs to the nearest folder that exists: for "/run/dbus/socket" without "/run/dbus", it
        // watches "/run". The error code overload keeps an unreadable path from throwing.
        while (!folder.empty() && folder != folder.root_path() &&
               !std::filesystem::is_directory(folder, error))
            folder = folder.parent_path();
        // A relative path without an existing folder ends up empty and means the current
        // directory.
        if (folder.empty()) folder = ".";
        // IN_CREATE reports a new socket or folder, IN_MOVED_TO one renamed into place. If one
        // path cannot be watched, all watches are dropped and the caller falls back to the timer.
        if (::inotify_add_watch(busFolderFd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            stopWatchingForBus();
            return false;
        }
    }
    const AvahiPoll* api = avahi_simple_poll_get(poll);
    busFolderWatch = api->watch_new(api, busFolderFd, AVAHI_WATCH_IN, &Impl::onBusFolderChange, this);
    if (!busFolderWatch) {
        stopWatchingForBus();
        return false;
    }
    return true;
}

// May be called when nothing is watched. The watch goes before its descriptor is closed, so the
// poll loop never holds a closed one.
void BonjourAdvertiser::Impl::stopWatchingForBus() {
    if (busFolderWatch) avahi_simple_poll_get(poll)->watch_free(busFolderWatch);
    busFolderWatch = nullptr;
    if (busFolderFd >= 0) ::close(busFolderFd);
    busFolderFd = -1;
}

// Tries the folder watch first and the timer only if that fails. Each call while the bus is
// missing builds the watches anew, which moves them closer to the socket as folders appear.
bool BonjourAdvertiser::Impl::awaitBus() {
    if (!SystemBusAddress::mayBeReachable()) {
        if (!watchForBus()) {
            scheduleClientRetry();
            return true;
        }
        // It may have appeared before the watch was in place.
        if (!SystemBusAddress::mayBeReachable()) return true;
    }
    stopWatchingForBus();
    return false;
}

void BonjourAdvertiser::Impl::onBusFolderChange(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    alignas(inotify_event) char events[4096];
    // Which file changed does not matter, so the events are only drained to make the descriptor
    // quiet again. This must come before awaitBus, which may close `fd`.
    while (::read(fd, events, sizeof(events)) > 0) {
    }
    // A folder on the way may have been made: awaitBus watches the one nearer the socket.
    if (!self->wantPublish || self->awaitBus()) return;
    self->ensureClient();
    if (self->client && !self->group && self->avahi &&
        self->avahi->clientGetState(self->client) == AVAHI_CLIENT_S_RUNNING)
        self->createService();
}

void BonjourAdvertiser::Impl::onRetry(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    // Disarmed before ensureClient, which may arm this same timer for the next attempt; the other
    // way round that attempt would be cancelled.
    avahi_simple_poll_get(self->poll)->timeout_update(timeout, nullptr); // one-shot
    self->ensureClient();
    if (self->client && !self->group && self->avahi->clientGetState(self->client) == AVAHI_CLIENT_S_RUNNING)
        self->createService();
}

void BonjourAdvertiser::Impl::dropGroup() {
    if (group) {
        avahi->entryGroupFree(group);
        group = nullptr;
    }
}

// Takes the service off the network but keeps the client for a later publish. With `wantPublish`
// off, a retry still pending finds nothing to do. The report goes out even when nothing was
// published, so a restart tells the user false before true.
void BonjourAdvertiser::Impl::withdraw() {
    wantPublish = false;
    stopWatchingForBus();
    dropGroup();
    {
        std::lock_guard lock(stateLock);
        isPublishing = false;
        lastErrorCode.reset();
    }
    report(false, std::nullopt);
}

void BonjourAdvertiser::Impl::createService() {
    if (!wantPublish || !client) return;
    // After a collision the group exists already, emptied by a reset, and is filled again instead
    // of being replaced.
    if (!group) {
        group = avahi->entryGroupNew(client, &Impl::onGroupState, this);
        if (!group) {
            failed(avahi->clientErrno(client));
            return;
        }
    }
    // Without an announced name the host's name is used, and "Zerva" if the client gives none.
    if (serviceName.empty()) {
        const char* hostName = avahi->clientGetHostName(client);
        serviceName = hostName ? hostName : "Zerva";
    }
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : txt)
        list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
    int result;
    // This collision is found at once, when the name is already registered with the local daemon.
    // Each round tries the next alternative, such as "Zerva #2" after "Zerva"; one found on the
    // network arrives later in onGroupState.
    for (;;) {
        result = avahi->entryGroupAddServiceStrlst(
            group, serviceInterface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), serviceName.c_str(),
            kAvahiType, nullptr, nullptr, static_cast<uint16_t>(servicePort), list);
        if (result != AVAHI_ERR_COLLISION) break;
        char* alternative = avahi_alternative_service_name(serviceName.c_str());
        serviceName = alternative;
        avahi_free(alternative);
    }
    // Freed only after the loop, since each attempt passes the same list.
    avahi_string_list_free(list);
    // A successful commit is not yet success: published() runs once the group is reported as
    // established.
    if (result >= 0) result = avahi->entryGroupCommit(group);
    if (result < 0) failed(result);
}

void BonjourAdvertiser::Impl::published() {
    {
        std::lock_guard lock(stateLock);
        isPublishing = true;
        lastErrorCode.reset();
    }
    log(PylonLogEntry::Level::info,
        "已发布局域网广播 _zerva._tcp (" + serviceName + ":" + std::to_string(servicePort) + ")");
    report(true, std::nullopt);
}

// The code is cleared by withdraw and published, so the same error is reported anew after a
// restart or after a time on the network, but only once during a run of retries.
void BonjourAdvertiser::Impl::failed(int code) {
    {
        std::lock_guard lock(stateLock);
        // Retries that fail the same way are not news.
        if (!isPublishing && lastErrorCode == code) return;
        isPublishing = false;
        lastErrorCode = code;
    }
    log(PylonLogEntry::Level::warning, "广播未成功：" + describeAvahiError(code));
    report(false, code);
}

void BonjourAdvertiser::Impl::onClientState(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!self->client) self->client = c; // the first call comes from inside avahi_client_new
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        if (self->wantPublish && !self->group) self->createService();
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)registered; our records follow once the client runs again.
        self->dropGroup();
        break;
    case AVAHI_CLIENT_FAILURE:
        if (self->wantPublish) self->failed(self->avahi->clientErrno(c));
        // Forgotten without being freed, because run() frees the client and its groups together.
        self->group = nullptr;
        self->clientDead = true;
        break;
    case AVAHI_CLIENT_CONNECTING:
        // No daemon (yet, or any more): what was published is gone with it. Running again republishes.
        self->dropGroup();
        if (self->wantPublish) self->failed(AVAHI_ERR_NO_DAEMON);
        break;
    }
}

void BonjourAdvertiser::Impl::onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    // Reports about a group that is not the current one, for instance one not yet stored in
    // `group`, must not change the state.
    if (g != self->group) return;
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->published();
        break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
        // Someone else on the link has the name: take the next alternative, as a platform publisher does.
        char* alternative = avahi_alternative_service_name(self->serviceName.c_str());
        self->serviceName = alternative;
        avahi_free(alternative);
        // The reset removes the entry with the old name, so createService can add the new one to
        // the same group.
        self->avahi->entryGroupReset(g);
        self->createService();
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
        self->failed(self->avahi->clientErrno(self->avahi->entryGroupGetClient(g)));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

BonjourAdvertiser::BonjourAdvertiser() : impl_(std::make_unique<Impl>()) {}

// The callbacks are cleared first, so the final withdraw reaches nobody. One already copied by
// deliverEvents may still finish, but the join inside reset waits for it, so none runs after this
// returns.
BonjourAdvertiser::~BonjourAdvertiser() {
    {
        std::lock_guard lock(impl_->stateLock);
        impl_->onLog = nullptr;
        impl_->onPublishStateChange = nullptr;
    }
    impl_.reset();
}

// Returns at once; the outcome arrives through the callbacks. The raw pointer in the command stays
// valid because the destructor of Impl joins the thread before its members go.
void BonjourAdvertiser::start(Announcement announcement, std::optional<int> portOverride) {
    impl_->post([impl = impl_.get(), announcement = std::move(announcement), portOverride] {
        impl->publish(announcement, portOverride);
    });
}

// Only queued as well, so isPublishing may still return true right after this call.
void BonjourAdvertiser::stop() {
    impl_->post([impl = impl_.get()] { impl->withdraw(); });
}

bool BonjourAdvertiser::isPublishing() const {
    std::lock_guard lock(impl_->stateLock);
    return impl_->isPublishing;
}

std::optional<int> BonjourAdvertiser::lastErrorCode() const {
    std::lock_guard lock(impl_->stateLock);
    return impl_->lastErrorCode;
}

// The previous callback may still be running on the advertiser thread when this returns, so what
// it uses must live a little longer.
void BonjourAdvertiser::setOnLog(LogCallback callback) {
    std::lock_guard lock(impl_->stateLock);
    impl_->onLog = std::move(callback);
}

void BonjourAdvertiser::setOnPublishStateChange(PublishStateCallback callback) {
    std::lock_guard lock(impl_->stateLock);
    impl_->onPublishStateChange = std::move(callback);
}

} // namespace zerva
