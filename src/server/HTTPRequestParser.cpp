#include "server/HTTPRequestParser.hpp"

#include "platform/Text.hpp"

#include <charconv>
#include <string_view>
#include <vector>

namespace zerva {
namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

std::string_view trimSpacesAndTabs(std::string_view text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// Whole decimal number with an optional sign; none when it does not parse or overflows.
std::optional<int64_t> parseContentLength(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// True when the header block could still end within the limit: some tail of the buffer that starts at or
// before the limit is the beginning of a terminator.
bool terminatorMayStillFit(std::string_view buffer) {
    size_t first = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    for (size_t p = first; p < buffer.size() && p <= HTTPRequestParser::kMaxHeaderBlock; ++p)
        if (kTerminator.substr(0, buffer.size() - p) == buffer.substr(p)) return true;
    return false;
}

} // namespace

std::variant<HTTPRequestParser::NeedMore, HTTPRequestParser::Head, HTTPRequestParser::TerminalError,
             HTTPRequestParser::CloseWithoutReply>
HTTPRequestParser::parseHead(const std::string& buffer) {
    size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    size_t blockEnd = buffer.find(kTerminator, from);
    if (blockEnd == std::string::npos) {
        scanned_ = buffer.size();
        if (buffer.size() > kMaxHeaderBlock && !terminatorMayStillFit(buffer))
            return TerminalError{431, "Request Header Fields Too Large"};
        return NeedMore{};
    }
    if (blockEnd > kMaxHeaderBlock) return TerminalError{431, "Request Header Fields Too Large"};

    std::string_view block(buffer.data(), blockEnd);
    if (!Text::isValidUtf8(block)) return CloseWithoutReply{};

    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        size_t end = block.find("\r\n", start);
        lines.push_back(
            block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 2;
    }

    // Request line: the first two space-separated tokens; the protocol version is not looked at.
    std::vector<std::string_view> tokens;
    std::string_view requestLine = lines.front();
    for (size_t i = 0; i < requestLine.size() && tokens.size() < 2;) {
        if (requestLine[i] == ' ') {
            ++i;
            continue;
        }
        size_t end = requestLine.find(' ', i);
        if (end == std::string_view::npos) end = requestLine.size();
        tokens.push_back(requestLine.substr(i, end - i));
        i = end;
    }
    if (tokens.size() < 2) return CloseWithoutReply{};

    Head head;
    head.method = Text::asciiUpper(tokens[0]);
    head.rawTarget = std::string(tokens[1]);
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = Text::lowercase(trimSpacesAndTabs(lines[i].substr(0, colon)));
        head.headers[std::move(name)] = std::string(trimSpacesAndTabs(lines[i].substr(colon + 1)));
    }

    if (auto it = head.headers.find("transfer-encoding"); it != head.headers.end())
        if (Text::asciiLower(it->second).find("chunked") != std::string::npos)
            return TerminalError{501, "Not Implemented"};
    if (auto it = head.headers.find("content-length"); it != head.headers.end()) {
        auto length = parseContentLength(trimSpacesAndTabs(it->second));
        if (!length || *length < 0) return TerminalError{400, "Bad Request"};
        if (*length > kMaxBody) return TerminalError{413, "Payload Too Large"};
        head.bodyLength = static_cast<size_t>(*length);
    }
    head.headEnd = blockEnd + kTerminator.size();
    return head;
}

HTTPRequestParser::Result HTTPRequestParser::parse(std::string& buffer) {
    if (!head_) {
        auto result = parseHead(buffer);
        if (auto* error = std::get_if<TerminalError>(&result)) return *error;
        if (std::holds_alternative<CloseWithoutReply>(result)) return CloseWithoutReply{};
        if (std::holds_alternative<NeedMore>(result)) return NeedMore{};
        head_ = std::move(std::get<Head>(result));
    }
    if (buffer.size() < head_->headEnd + head_->bodyLength) return NeedMore{};

    Request request{std::move(head_->method), std::move(head_->rawTarget), std::move(head_->headers),
                    buffer.substr(head_->headEnd, head_->bodyLength)};
    buffer.erase(0, head_->headEnd + head_->bodyLength);
    head_.reset();
    scanned_ = 0;
    return request;
}

} // namespace zerva
