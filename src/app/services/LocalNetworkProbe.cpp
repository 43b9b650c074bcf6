#include "app/services/LocalNetworkProbe.hpp"

#include "platform/AvahiServiceBrowse.hpp"
#include "server/BonjourAdvertiser.hpp"

#include <QSocketNotifier>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zerva {
namespace {

class SystemLocalNetworkProbe final : public LocalNetworkProbe {
public:
    ~SystemLocalNetworkProbe() override {
        browse_.reset(); // first: its thread posts to context_
        notifier_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

    void start(std::optional<Target> target, Events events) override {
        events_ = std::move(events);
        AvahiServiceBrowse::Events browsed;
        browsed.found = [this](const std::string& name) {
            post([this, name = QString::fromStdString(name)] {
                if (events_.found) events_.found(name);
            });
        };
        browsed.failed = [this](int code) { post([this, code] { browseFailed(code); }); };
        browse_ = std::make_unique<AvahiServiceBrowse>(std::string(BonjourAdvertiser::kServiceType),
                                                       std::string(BonjourAdvertiser::kDomain), std::move(browsed));
        if (!target) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(target->port);
        // The LAN address list holds IPv4 literals only; anything else is no target.
        if (::inet_pton(AF_INET, target->host.toUtf8().constData(), &address.sin_addr) != 1) return;
        connecting_ = true;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return report(errno);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return ready();
        if (errno != EINPROGRESS) return report(errno);
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context_, [this] {
            notifier_->setEnabled(false);
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (error == 0)
                ready();
            else
                report(error);
        });
    }

private:
    // Events always come from the event loop, never inside start(): the owner may destroy this run from an
    // event, and then what is still queued for context_ is dropped with it. Any thread may post.
    template <typename Work> void post(Work work) {
        QMetaObject::invokeMethod(&context_, std::move(work), Qt::QueuedConnection);
    }
    // The connection counts as settled when its event is delivered, not when it is posted: a browse failure
    // posted in between is still held behind it.
    void ready() {
        post([this] {
            connecting_ = false;
            if (events_.connected) events_.connected();
        });
    }
    void report(int error) {
        post([this, error] {
            connecting_ = false;
            if (heldBrowseFailure_) post([this, code = *heldBrowseFailure_] { deliverBrowseFailure(code); });
            if (events_.connectFailed) events_.connectFailed(error);
        });
    }
    // Main thread: a browse failure waits while the connection has not settled.
    void browseFailed(int code) {
        if (connecting_)
            heldBrowseFailure_ = code;
        else
            deliverBrowseFailure(code);
    }
    void deliverBrowseFailure(int code) {
        if (events_.browseFailed) events_.browseFailed(code);
    }

    QObject context_;
    Events events_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool connecting_ = false;
    std::optional<int> heldBrowseFailure_;
    std::unique_ptr<AvahiServiceBrowse> browse_;
};

} // namespace

std::unique_ptr<LocalNetworkProbe> makeSystemLocalNetworkProbe() {
    return std::make_unique<SystemLocalNetworkProbe>();
}

} // namespace zerva
