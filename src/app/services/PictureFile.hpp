#pragma once
// Reads a picture named in a message. The path comes from agent output, so only a regular file is read
// (a FIFO, a device or a folder gives an error at once, without blocking), at most kMaxPictureBytes, and
// decoded under an allocation limit into at most `maxPixels`, keeping the aspect ratio. Blocking: call
// it on a worker thread (loadPictureAsync does).
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace zerva {

inline constexpr std::int64_t kMaxPictureBytes = 32 * 1024 * 1024;
inline constexpr int kPictureAllocationLimitMB = 128;

std::optional<QImage> readPictureFile(const QString& path, QSize maxPixels);

// Reads on the global thread pool and delivers the result on the main thread, to `receiver` (a main-thread
// object); dropped when the receiver is gone by then.
void loadPictureAsync(QObject* receiver, QString path, QSize maxPixels,
                      std::function<void(std::optional<QImage>)> done);

} // namespace zerva
