/*
 * Keeps a few rendered images under hashed keys behind a mutex, so the thread that puts them and
 * the threads that request them can differ.
 */
#include "app/viewmodel/PairingQRImageProvider.hpp"

#include <QCryptographicHash>
#include <QMutexLocker>

namespace zerva {

QString PairingQRImageStore::keyFor(const QString& link) {
    return QString::fromLatin1(QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Sha256).toHex());
}

void PairingQRImageStore::put(const QString& key, const QImage& image) {
    QMutexLocker lock(&mutex_);
    // Putting a known key again replaces its image and moves it to the front, so it fills one
    // place only.
    std::erase_if(images_, [&](const auto& entry) { return entry.first == key; });
    images_.emplace_front(key, image);
    // Entries are newest first, so the cut drops the oldest.
    if (images_.size() > kKept) images_.resize(kKept);
}

QImage PairingQRImageStore::get(const QString& key) const {
    QMutexLocker lock(&mutex_);
    for (const auto& [stored, image] : images_)
        if (stored == key) return image;
    return QImage();
}

PairingQRImageProvider::PairingQRImageProvider(std::shared_ptr<const PairingQRImageStore> store)
    : QQuickImageProvider(QQuickImageProvider::Image), store_(std::move(store)) {}

QImage PairingQRImageProvider::requestImage(const QString& id, QSize* size, const QSize&) {
    // Never scaled here: a QR code must keep its square modules.
    QImage image = store_->get(id);
    // An unknown key gives a null image of size 0 x 0.
    if (size != nullptr) *size = image.size();
    return image;
}

} // namespace zerva
