/*
 * Rewrites control characters and Unicode line breaks as visible escapes in a single pass over the
 * bytes, so that a log message stays on one line.
 */
#include "core/models/PylonLogEntry.hpp"

#include <fmt/format.h>

namespace zerva {

std::string PylonLogEntry::oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test,
        // escaping ordinary UTF-8 text.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02x}", byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else if (byte == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Skips two bytes; the loop's own step passes the third.
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

} // namespace zerva
