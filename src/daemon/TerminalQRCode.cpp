#include "daemon/TerminalQRCode.hpp"

#include <memory>
#include <qrencode.h>

namespace zerva::TerminalQRCode {

std::vector<std::string> render(const std::string& text) {
    // A text with a NUL byte would be cut short by the segment splitter, which reads a C string.
    if (text.find('\0') != std::string::npos) return {};
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
    if (!code) return {};
    const int modules = code->width;
    const int side = modules + 2 * kQuietModules;
    // The low bit of a module marks it dark; outside the code lies the quiet zone.
    auto dark = [&](int x, int y) {
        x -= kQuietModules;
        y -= kQuietModules;
        return x >= 0 && y >= 0 && x < modules && y < modules && (code->data[y * modules + x] & 1) != 0;
    };
    std::vector<std::string> lines;
    for (int y = 0; y < side; y += 2) {
        std::string line = "\x1b[30;107m";
        for (int x = 0; x < side; ++x) {
            const bool top = dark(x, y);
            const bool bottom = y + 1 < side && dark(x, y + 1);
            line += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
        }
        lines.push_back(line + "\x1b[0m");
    }
    return lines;
}

} // namespace zerva::TerminalQRCode
