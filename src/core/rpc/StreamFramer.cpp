#include "core/rpc/StreamFramer.hpp"

#include "platform/DecimalInteger.hpp"
#include "platform/Text.hpp"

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

} // namespace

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
    size_t headerEnd = buffer_.find(kHeaderEnd);
    if (headerEnd != std::string::npos) {
        std::string_view header = std::string_view(buffer_).substr(0, headerEnd);
        if (Text::isValidUtf8(header) &&
            Text::asciiLower(header).find("content-length:") != std::string::npos)
            return nextHeaderFrame(headerEnd, message);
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
