#pragma once
// Account pictures given as web addresses: fetched over https only (a redirect may lead to https only), at
// most kMaxBytes, within a time limit, on a worker thread; the decoded picture comes back on the owner's
// thread. Anything else (another scheme, a failure, too large, not a picture) gives a null image, and the
// view keeps its monogram. Each fetch's thread is joined once its picture is handed back. Main thread only;
// the destructor stops and joins every fetch still running.
#include "platform/HttpClient.hpp"

#include <QImage>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace zerva {

class AvatarLoader {
public:
    static constexpr size_t kMaxBytes = 4u << 20;

    explicit AvatarLoader(QObject* owner, std::shared_ptr<HttpClient> http = makeCurlHttpClient());
    ~AvatarLoader();
    AvatarLoader(const AvatarLoader&) = delete;
    AvatarLoader& operator=(const AvatarLoader&) = delete;

    void setHttpClient(std::shared_ptr<HttpClient> http) { http_ = std::move(http); }
    // `done` runs on the owner's thread unless the owner is gone; at once for an address that is no https.
    void load(const QString& url, std::function<void(QImage)> done);
    // Fetches whose threads have not been joined yet.
    size_t fetchThreads() const { return fetches_->threads.size(); }

private:
    struct Fetch {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };
    // Shared with the hops back, which join the finished threads while the loader lives.
    struct Fetches {
        std::vector<Fetch> threads;
        void joinFinished();
        ~Fetches();
    };

    QObject* owner_;
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<Fetches> fetches_ = std::make_shared<Fetches>();
};

} // namespace zerva
