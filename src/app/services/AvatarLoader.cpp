/*
 * Fetches a picture on one std::jthread per accepted address and brings the decoded QImage back
 * through hopTo. load answers a refused address itself, before any thread starts; otherwise the
 * new thread joins the shared Fetches list, and a weak reference to that list travels with the
 * worker and its queued hop. Destroying the list stops and joins the threads it still holds.
 */
#include "app/services/AvatarLoader.hpp"

#include "app/services/MainThreadHop.hpp"

#include <QUrl>

namespace zerva {

AvatarLoader::AvatarLoader(QObject* owner, std::shared_ptr<HttpClient> http)
    : owner_(owner), http_(std::move(http)) {}

AvatarLoader::~AvatarLoader() = default;

// The joins follow this body, when the vector destroys its jthreads.
AvatarLoader::Fetches::~Fetches() {
    // All asked to stop first, so they end together.
    for (Fetch& fetch : threads)
        fetch.thread.request_stop();
}

void AvatarLoader::Fetches::joinFinished() {
    // A finished fetch has only its return left: the join is immediate.
    std::erase_if(threads, [](const Fetch& fetch) { return fetch.finished->load(); });
}

void AvatarLoader::load(const QString& url, std::function<void(QImage)> done) {
    // StrictMode refuses a malformed address instead of repairing it.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") || parsed.host().isEmpty()) {
        done(QImage());
        return;
    }
    HttpRequest request;
    request.url = parsed.toString(QUrl::FullyEncoded).toStdString();
    request.allowedProtocols = "https";
    request.followRedirects = true;
    request.redirectProtocols = "https";
    request.maxBodyBytes = kMaxBytes;
    request.totalTimeout = std::chrono::seconds(20);
    fetches_->joinFinished();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Fetches> fetches = fetches_;
    // The worker captures copies and never `this`, so a later setHttpClient leaves a running fetch
    // on its old client.
    std::jthread thread([http = http_, request, owner = owner_, done = std::move(done), finished,
                         fetches](std::stop_token stop) {
        const HttpOutcome outcome = http->send(request, stop);
        QImage image;
        // A 404 whose body is a picture still gives a null image.
        if (outcome.ok() && outcome.response.status >= 200 && outcome.response.status < 300)
            image = QImage::fromData(QByteArray::fromStdString(outcome.response.body));
        finished->store(true);
        if (stop.stop_requested()) return;
        hopTo(owner, [done, image, fetches] {
            // The lock ends with this statement, so the list is not held while `done` runs.
            if (const std::shared_ptr<Fetches> alive = fetches.lock()) alive->joinFinished();
            done(image);
        });
    });
    fetches_->threads.push_back({std::move(finished), std::move(thread)});
}

} // namespace zerva
