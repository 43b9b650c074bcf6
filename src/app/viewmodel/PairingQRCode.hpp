#pragma once
// The pairing link as a QR code: error correction level M, 8 pixels per module, a quiet zone of four
// modules, black on white. The image reports a nominal 200 x 200 (its device pixel ratio says so),
// whatever its pixel size, and is meant to be drawn without smoothing.
#include <QImage>
#include <QString>

namespace zerva::PairingQRCode {

constexpr int kPixelsPerModule = 8;
constexpr int kQuietModules = 4;
constexpr int kNominalSize = 200;

// A null image when the text cannot be encoded (too long for any QR version).
QImage render(const QString& text);

} // namespace zerva::PairingQRCode
