/*
 * Turns JSON values into text and back, and cuts a byte stream into lines. The splitter carries an
 * unfinished line from one feed() to the next, and finish() hands out what is left at the end.
 */
#include "core/rpc/Framing.hpp"

namespace zerva::rpc {

std::string encodeLine(const Json& message) {
    return dumpCompact(message) + "\n";
}

std::string encodeText(const Json& message) {
    return dumpCompact(message);
}

std::optional<Json> decodeText(std::string_view text) {
    auto j = loose::parse(text);
    if (!j || !(j->is_object() || j->is_array())) return std::nullopt;
    return j;
}

std::optional<Json> decodeTakenText(std::string text) {
    auto j = loose::parseTaking(std::move(text));
    if (!j || !(j->is_object() || j->is_array())) return std::nullopt;
    return j;
}

std::optional<Json> decodeLine(std::string_view line) {
    return loose::parseObjectLine(line);
}

// With a limit of 4, "ab" is kept; "cde\nfg\n" then makes 5 bytes, so that line is dropped and
// only "fg" is returned. An empty line comes out as an empty string.
std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        size_t lf = bytes.find('\n');
        std::string_view piece = bytes.substr(0, lf);
        if (!discarding_) {
            if (buffer_.size() + piece.size() > maxLineBytes_) {
                buffer_.clear();
                discarding_ = true;
            } else {
                buffer_.append(piece);
            }
        }
        if (lf == std::string_view::npos) break;
        if (!discarding_) lines.push_back(std::move(buffer_));
        // A moved-from string has no promised content, so it is cleared before the next line.
        buffer_.clear();
        discarding_ = false;
        bytes.remove_prefix(lf + 1);
    }
    return lines;
}

std::optional<std::string> LineSplitter::finish() {
    std::optional<std::string> rest;
    if (!discarding_ && !buffer_.empty()) rest = std::move(buffer_);
    buffer_.clear();
    discarding_ = false;
    return rest;
}

} // namespace zerva::rpc
