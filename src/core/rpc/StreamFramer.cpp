#include "core/rpc/StreamFramer.hpp"

#include "platform/DecimalInteger.hpp"
#include "platform/Text.hpp"

#include <cctype>
#include <optional>

namespace zerva::rpc {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The last "Content-Length:" line decides; anything but a non-negative decimal that fits is no length.
std::optional<size_t> contentLength(std::string_view header) {
    std::optional<size_t> length;
    bool seen = false;
    for (std::string line : Text::split(header, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!Text::startsWith(Text::asciiLower(line), "content-length:")) continue;
        seen = true;
        std::optional<int64_t> value = parseDecimalInteger(trimBlanks(std::string_view(line).substr(15)));
        length = value && *value >= 0 ? std::optional<size_t>(static_cast<size_t>(*value)) : std::nullopt;
    }
    return seen ? length : std::nullopt;
}

// A header field name character (an HTTP token character).
bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "Name: value" ended by CR (the line feed already cut off).
bool isHeaderLine(std::string_view line) {
    if (line.empty() || line.back() != '\r') return false;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (size_t i = 0; i < colon; ++i)
        if (!isTokenChar(line[i])) return false;
    return true;
}

// A line still arriving that may yet become a header line (or, after one, the blank line).
bool mayBecomeHeaderLine(std::string_view partial, bool afterHeader) {
    if (partial.empty() || (afterHeader && partial == "\r")) return true;
    size_t i = 0;
    while (i < partial.size() && isTokenChar(partial[i]))
        ++i;
    if (i == partial.size()) return true; // the name so far
    return i > 0 && partial[i] == ':' && partial.find('\r') >= partial.size() - 1;
}

} // namespace

StreamFramer::HeaderBlock StreamFramer::scanHeaderBlock(std::string_view buffer, size_t& headerEnd) {
    size_t pos = 0;
    bool afterHeader = false;
    for (;;) {
        const size_t lf = buffer.find('\n', pos);
        if (lf == std::string_view::npos)
            return mayBecomeHeaderLine(buffer.substr(pos), afterHeader) ? HeaderBlock::partial
                                                                        : HeaderBlock::none;
        std::string_view line = buffer.substr(pos, lf - pos);
        if (line == "\r") {
            if (!afterHeader) return HeaderBlock::none; // a blank line of its own
            headerEnd = pos - 2;                        // where CR LF CR LF begins
            return HeaderBlock::complete;
        }
        if (!isHeaderLine(line)) return HeaderBlock::none;
        afterHeader = true;
        pos = lf + 1;
    }
}

StreamFramer::Output StreamFramer::feed(std::string_view bytes) {
    Output out;
    if (broken_) {
        out.oversized = true;
        return out;
    }
    buffer_.append(bytes);
    for (;;) {
        Json message;
        Step step = next(message);
        if (step == Step::message) out.messages.push_back(std::move(message));
        if (step == Step::message || step == Step::dropped) continue;
        if (step == Step::oversized || buffer_.size() > maxFrameBytes_ + kHeaderEnd.size()) {
            broken_ = true;
            buffer_.clear();
            out.oversized = true;
        }
        return out;
    }
}

StreamFramer::Step StreamFramer::next(Json& message) {
    if (buffer_.empty()) return Step::wait;
    // The bytes at the front decide: a header block there is a frame, anything else is one line, so a
    // line that mentions "Content-Length:" or a frame later in the buffer never changes how it is read.
    size_t headerEnd = 0;
    switch (scanHeaderBlock(buffer_, headerEnd)) {
    case HeaderBlock::partial:
        return Step::wait;
    case HeaderBlock::complete: {
        std::string_view header = std::string_view(buffer_).substr(0, headerEnd);
        if (Text::isValidUtf8(header) &&
            Text::asciiLower(header).find("content-length:") != std::string::npos)
            return nextHeaderFrame(headerEnd, message);
        return nextLine(message);
    }
    case HeaderBlock::none:
        return nextLine(message);
    }
    return nextLine(message);
}

StreamFramer::Step StreamFramer::nextHeaderFrame(size_t headerEnd, Json& message) {
    std::optional<size_t> length = contentLength(std::string_view(buffer_).substr(0, headerEnd));
    if (!length) return Step::stalled;
    if (*length > maxFrameBytes_) return Step::oversized;
    const size_t bodyStart = headerEnd + kHeaderEnd.size();
    if (buffer_.size() - bodyStart < *length) return Step::wait;
    std::optional<Json> parsed = loose::parse(std::string_view(buffer_).substr(bodyStart, *length));
    buffer_.erase(0, bodyStart + *length);
    if (!parsed || !parsed->is_object()) return Step::dropped;
    message = std::move(*parsed);
    return Step::message;
}

StreamFramer::Step StreamFramer::nextLine(Json& message) {
    size_t lf = buffer_.find('\n');
    if (lf == std::string::npos) return buffer_.size() > maxFrameBytes_ ? Step::oversized : Step::wait;
    if (lf > maxFrameBytes_) return Step::oversized;
    std::optional<Json> parsed =
        loose::parseObjectLine(Text::sanitizeUtf8(std::string_view(buffer_).substr(0, lf)));
    buffer_.erase(0, lf + 1);
    if (!parsed) return Step::dropped;
    message = std::move(*parsed);
    return Step::message;
}

} // namespace zerva::rpc
