#include "app/services/LocalNetworkProbe.hpp"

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
        notifier_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

    void start(std::optional<Target> target, Events events) override {
        events_ = std::move(events);
        if (!target) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(target->port);
        // The LAN address list holds IPv4 literals only; anything else is no target.
        if (::inet_pton(AF_INET, target->host.toUtf8().constData(), &address.sin_addr) != 1) return;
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
    // Always from the event loop, never inside start(): the owner may destroy this run from the event.
    void ready() {
        QMetaObject::invokeMethod(&context_, [this] {
            if (events_.connected) events_.connected();
        }, Qt::QueuedConnection);
    }
    void report(int error) {
        QMetaObject::invokeMethod(&context_, [this, error] {
            if (events_.connectFailed) events_.connectFailed(error);
        }, Qt::QueuedConnection);
    }

    QObject context_;
    Events events_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace

std::unique_ptr<LocalNetworkProbe> makeSystemLocalNetworkProbe() {
    return std::make_unique<SystemLocalNetworkProbe>();
}

} // namespace zerva
