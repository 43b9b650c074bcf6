#include "app/services/AvatarLoader.hpp"

#include "app/services/MainThreadHop.hpp"

#include <QUrl>

namespace zerva {

AvatarLoader::AvatarLoader(QObject* owner, std::shared_ptr<HttpClient> http)
    : owner_(owner), http_(std::move(http)) {}

AvatarLoader::~AvatarLoader() {
    for (std::jthread& fetch : fetches_)
        fetch.request_stop();
    fetches_.clear(); // joins
}

void AvatarLoader::load(const QString& url, std::function<void(QImage)> done) {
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
    fetches_.emplace_back([http = http_, request, owner = owner_, done = std::move(done)](std::stop_token stop) {
        const HttpOutcome outcome = http->send(request, stop);
        QImage image;
        if (outcome.ok() && outcome.response.status >= 200 && outcome.response.status < 300)
            image = QImage::fromData(QByteArray::fromStdString(outcome.response.body));
        if (!stop.stop_requested()) hopTo(owner, [done, image] { done(image); });
    });
}

} // namespace zerva
