/*
 * Encodes the text's UTF-8 bytes with libqrencode and paints each dark module as a square block on
 * a white greyscale image.
 */
#include "app/viewmodel/PairingQRCode.hpp"

#include <memory>
#include <qrencode.h>

namespace zerva::PairingQRCode {

QImage render(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest version that fits; the deleter frees the code
    // on every return.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()),
                          reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) return QImage();
    const int modules = code->width;
    // The smallest code has 21 modules: (21 + 2 * 4) * 8 = 232 pixels.
    const int side = (modules + 2 * kQuietModules) * kPixelsPerModule;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            if ((code->data[y * modules + x] & 1) == 0) continue; // the low bit marks a dark module
            const int left = (x + kQuietModules) * kPixelsPerModule;
            const int top = (y + kQuietModules) * kPixelsPerModule;
            for (int row = top; row < top + kPixelsPerModule; ++row)
                std::fill_n(image.scanLine(row) + left, kPixelsPerModule, uchar(0));
        }
    }
    // For 232 pixels the ratio is 1.16.
    image.setDevicePixelRatio(static_cast<qreal>(side) / kNominalSize);
    return image;
}

} // namespace zerva::PairingQRCode
