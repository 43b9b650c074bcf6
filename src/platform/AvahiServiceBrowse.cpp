#include "platform/AvahiServiceBrowse.hpp"

#include "platform/AvahiClientLibrary.hpp"
#include "platform/SystemBusAddress.hpp"

#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zerva {
namespace {

// Avahi takes type and domain without the final dot.
std::string withoutFinalDot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

} // namespace

// Shared by the browse and its thread: the thread keeps it alive when the destructor had to leave it behind.
struct AvahiServiceBrowse::Impl {
    Impl(std::string type, std::string domain, Events events);
    ~Impl();

    // Any thread: no event starts after this; wakes the poll loop.
    void cancel();
    // Waits until no event runs, and then for the thread to end, at most `timeout`; true when it ended.
    bool waitUntilDone(std::chrono::milliseconds timeout);
    bool cancelled();

    // ---- browse thread only ----
    void run();
    // Calls `event` unless the browse was cancelled, holding no lock.
    template <typename Event> void deliver(Event event);
    // The last event: reports `code` and ends the loop.
    void fail(int code);
    static void onWake(AvahiWatch*, int fd, AvahiWatchEvent, void*);
    static void onClientState(AvahiClient* client, AvahiClientState state, void* userdata);
    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                         const char* name, const char*, const char*, AvahiLookupResultFlags, void* userdata);

    const std::string type;
    const std::string domain;
    const Events events;
    int wakeFd = -1;
    AvahiSimplePoll* poll = nullptr;
    AvahiWatch* wakeWatch = nullptr;

    // Guarded by mutex.
    std::mutex mutex;
    std::condition_variable changed;
    bool isCancelled = false;
    int eventsRunning = 0;
    bool finished = false;

    // Browse thread only.
    const AvahiClientLibrary* avahi = nullptr;
    AvahiClient* client = nullptr;
    bool ended = false;
    std::set<std::string> seen;
};

AvahiServiceBrowse::Impl::Impl(std::string type_, std::string domain_, Events events_)
    : type(withoutFinalDot(std::move(type_))), domain(withoutFinalDot(std::move(domain_))),
      events(std::move(events_)) {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    poll = avahi_simple_poll_new();
    if (poll && wakeFd >= 0) {
        const AvahiPoll* api = avahi_simple_poll_get(poll);
        wakeWatch = api->watch_new(api, wakeFd, AVAHI_WATCH_IN, &Impl::onWake, this);
    }
}

AvahiServiceBrowse::Impl::~Impl() {
    if (poll) avahi_simple_poll_free(poll); // frees the wake watch too
    if (wakeFd >= 0) ::close(wakeFd);
}

void AvahiServiceBrowse::Impl::cancel() {
    {
        std::lock_guard lock(mutex);
        isCancelled = true;
    }
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof(one));
}

bool AvahiServiceBrowse::Impl::cancelled() {
    std::lock_guard lock(mutex);
    return isCancelled;
}

bool AvahiServiceBrowse::Impl::waitUntilDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return eventsRunning == 0; });
    return changed.wait_for(lock, timeout, [this] { return finished; });
}

template <typename Event> void AvahiServiceBrowse::Impl::deliver(Event event) {
    {
        std::lock_guard lock(mutex);
        if (isCancelled) return;
        ++eventsRunning;
    }
    event();
    {
        std::lock_guard lock(mutex);
        --eventsRunning;
    }
    changed.notify_all();
}

void AvahiServiceBrowse::Impl::onWake(AvahiWatch*, int fd, AvahiWatchEvent, void*) {
    uint64_t count;
    (void)!::read(fd, &count, sizeof(count));
}

void AvahiServiceBrowse::Impl::run() {
    if (!poll || !wakeWatch) return fail(AVAHI_ERR_NO_MEMORY);
    // Without a system bus the client fails just so; its libraries are not loaded for that answer.
    if (!SystemBusAddress::mayBeReachable()) return fail(AVAHI_ERR_NO_DAEMON);
    avahi = AvahiClientLibrary::shared();
    if (!avahi) return fail(AVAHI_ERR_NOT_SUPPORTED);
    if (cancelled()) return;

    // Without AVAHI_CLIENT_NO_FAIL a missing daemon is an error now rather than a wait for one to appear.
    int error = 0;
    AvahiClient* created =
        avahi->clientNew(avahi_simple_poll_get(poll), AvahiClientFlags(0), &Impl::onClientState, this, &error);
    if (!created) {
        if (!ended) fail(error);
        return;
    }
    client = created;
    if (!ended && !avahi->serviceBrowserNew(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                            domain.c_str(), AvahiLookupFlags(0), &Impl::onBrowse, this))
        fail(avahi->clientErrno(client));
    while (!ended && !cancelled())
        if (avahi_simple_poll_iterate(poll, -1) != 0) break;
    avahi->clientFree(client); // frees the browser too
    client = nullptr;
}

void AvahiServiceBrowse::Impl::fail(int code) {
    ended = true;
    if (events.failed) deliver([&] { events.failed(code); });
}

void AvahiServiceBrowse::Impl::onClientState(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    // The daemon or the bus went away; browsing does not outlive its client.
    if (state == AVAHI_CLIENT_FAILURE && !self->ended) self->fail(self->avahi->clientErrno(c));
}

void AvahiServiceBrowse::Impl::onBrowse(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol,
                                        AvahiBrowserEvent event, const char* name, const char*, const char*,
                                        AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (self->ended) return;
    switch (event) {
    case AVAHI_BROWSER_NEW:
        if (name && self->seen.insert(name).second && self->events.found)
            self->deliver([&] { self->events.found(name); });
        break;
    case AVAHI_BROWSER_FAILURE:
        self->fail(self->avahi->clientErrno(self->client));
        break;
    case AVAHI_BROWSER_REMOVE:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
        break;
    }
}

AvahiServiceBrowse::AvahiServiceBrowse(std::string type, std::string domain, Events events)
    : impl_(std::make_shared<Impl>(std::move(type), std::move(domain), std::move(events))) {
    thread_ = std::thread([impl = impl_] {
        impl->run();
        {
            std::lock_guard lock(impl->mutex);
            impl->finished = true;
        }
        impl->changed.notify_all();
    });
}

AvahiServiceBrowse::~AvahiServiceBrowse() {
    impl_->cancel();
    if (std::this_thread::get_id() == thread_.get_id()) {
        thread_.detach(); // destroyed from its own event: the thread ends when the event returns
        return;
    }
    // Normally the thread ends at once. One stuck in a call to an unresponsive daemon (the bus library's
    // reply timeout is 25 s) is left to end by itself; it holds what it uses and reports nothing more.
    if (impl_->waitUntilDone(kThreadExitWait))
        thread_.join();
    else
        thread_.detach();
}

} // namespace zerva
