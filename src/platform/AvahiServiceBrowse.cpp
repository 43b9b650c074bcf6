#include "platform/AvahiServiceBrowse.hpp"

#include "platform/AvahiClientLibrary.hpp"
#include "platform/SystemBusAddress.hpp"

#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <cstdint>
#include <set>
#include <stop_token>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace zerva {
namespace {

// Avahi takes type and domain without the final dot.
std::string withoutFinalDot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

} // namespace

struct AvahiServiceBrowse::Impl {
    Impl(std::string type, std::string domain, Events events);
    ~Impl();

    // ---- browse thread only ----
    void run(std::stop_token stop);
    // The last event: reports `code` unless the browse is being destroyed, and ends the loop.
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
    std::stop_token stop;
    const AvahiClientLibrary* avahi = nullptr;
    AvahiClient* client = nullptr;
    bool ended = false;
    std::set<std::string> seen;
    std::jthread thread; // last: starts once everything above is in place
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
    thread = std::jthread([this](std::stop_token token) { run(std::move(token)); });
}

AvahiServiceBrowse::Impl::~Impl() {
    thread.request_stop();
    thread.join();
    if (poll) avahi_simple_poll_free(poll); // frees the wake watch too
    if (wakeFd >= 0) ::close(wakeFd);
}

void AvahiServiceBrowse::Impl::onWake(AvahiWatch*, int fd, AvahiWatchEvent, void*) {
    uint64_t count;
    (void)!::read(fd, &count, sizeof(count));
}

void AvahiServiceBrowse::Impl::run(std::stop_token token) {
    stop = token;
    // Wakes the poll loop, which then sees the request; called at once when it came before this line.
    std::stop_callback wake(token, [this] {
        uint64_t one = 1;
        if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof(one));
    });
    if (!poll || !wakeWatch) return fail(AVAHI_ERR_NO_MEMORY);
    // Without a system bus the client fails just so; its libraries are not loaded for that answer.
    if (!SystemBusAddress::mayBeReachable()) return fail(AVAHI_ERR_NO_DAEMON);
    avahi = AvahiClientLibrary::shared();
    if (!avahi) return fail(AVAHI_ERR_NOT_SUPPORTED);
    if (stop.stop_requested()) return;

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
    while (!ended && !stop.stop_requested())
        if (avahi_simple_poll_iterate(poll, -1) != 0) break;
    avahi->clientFree(client); // frees the browser too
    client = nullptr;
}

void AvahiServiceBrowse::Impl::fail(int code) {
    ended = true;
    if (!stop.stop_requested() && events.failed) events.failed(code);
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
    if (self->ended || self->stop.stop_requested()) return;
    switch (event) {
    case AVAHI_BROWSER_NEW:
        if (name && self->seen.insert(name).second && self->events.found) self->events.found(name);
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
    : impl_(std::make_unique<Impl>(std::move(type), std::move(domain), std::move(events))) {}

AvahiServiceBrowse::~AvahiServiceBrowse() = default;

} // namespace zerva
