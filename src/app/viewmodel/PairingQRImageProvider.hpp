#pragma once
// Serves the pairing QR images to QML as "image://zervaqr/<key>", the key being a hash of the link, so a
// changed link is a new URL and the image element reloads. The view model puts each image into the shared
// store as it renders it; the provider (owned by the QML engine, and maybe called on its loader threads)
// only reads from it.
#include <QImage>
#include <QMutex>
#include <QQuickImageProvider>
#include <QString>
#include <deque>
#include <memory>
#include <utility>

namespace zerva {

class PairingQRImageStore {
public:
    static constexpr size_t kKept = 4; // a page may still ask for the previous link's image

    static QString keyFor(const QString& link);
    void put(const QString& key, const QImage& image);
    QImage get(const QString& key) const;

private:
    mutable QMutex mutex_;
    std::deque<std::pair<QString, QImage>> images_; // newest first
};

class PairingQRImageProvider : public QQuickImageProvider {
public:
    static constexpr const char* kProviderID = "zervaqr";

    explicit PairingQRImageProvider(std::shared_ptr<const PairingQRImageStore> store);
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

private:
    std::shared_ptr<const PairingQRImageStore> store_;
};

} // namespace zerva
