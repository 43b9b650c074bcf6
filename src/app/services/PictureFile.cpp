/*
 * Loads a picture in two stages: the whole file goes into memory under a size limit, then Qt
 * decodes it from there, scaled down if needed. A failure at either stage gives nullopt.
 * loadPictureAsync runs both on a pool thread and posts the result to the application object,
 * where the receiver is checked just before `done` is called.
 */
#include "app/services/PictureFile.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QPointer>
#include <QImageReader>
#include <QThreadPool>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zerva {
namespace {

// Closes the descriptor on every return path of readRegularFile.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<QByteArray> readRegularFile(const QString& path) {
    const QByteArray native = path.toLocal8Bit();
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check below then refuses it.
    Descriptor fd(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // path is replaced meanwhile.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // An empty file is refused; one of exactly kMaxPictureBytes (33,554,432) is still accepted.
    if (info.st_size <= 0 || info.st_size > kMaxPictureBytes) return std::nullopt;
    QByteArray bytes;
    bytes.resize(static_cast<qsizetype>(info.st_size));
    qsizetype done = 0;
    // read may return less than asked, so the loop goes on from `done`. A file that grows
    // meanwhile is read only up to the size found by fstat.
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, static_cast<size_t>(bytes.size() - done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break; // the file shrank meanwhile
        done += got;
    }
    bytes.truncate(done);
    return bytes;
}

} // namespace

std::optional<QImage> readPictureFile(const QString& path, QSize maxPixels) {
    std::optional<QByteArray> bytes = readRegularFile(path);
    if (!bytes) return std::nullopt;
    // The buffer refers to `bytes` without owning it, so `bytes` must outlive the reader.
    QBuffer buffer(&*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // This limit is static in Qt: it applies to every QImageReader in the process.
    reader.setAllocationLimit(kPictureAllocationLimitMB);
    const QSize full = reader.size();
    // Only shrinks: 4000x3000 with a maximum of 800x800 is decoded as 800x600, while 300x200 keeps
    // its size. An invalid `maxPixels` means no scaling.
    if (full.isValid() && maxPixels.isValid() &&
        (full.width() > maxPixels.width() || full.height() > maxPixels.height()))
        reader.setScaledSize(full.scaled(maxPixels, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

void loadPictureAsync(QObject* receiver, QString path, QSize maxPixels,
                      std::function<void(std::optional<QImage>)> done) {
    QPointer<QObject> guard(receiver);
    QThreadPool::globalInstance()->start([guard, path = std::move(path), maxPixels, done = std::move(done)] {
        std::optional<QImage> image = readPictureFile(path, maxPixels);
        // The receiver may be destroyed meanwhile, so the worker never touches it: the application object
        // outlives every view, and the guard is read on the main thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, done, image = std::move(image)] {
                if (guard) done(image);
            },
            Qt::QueuedConnection);
    });
}

} // namespace zerva
