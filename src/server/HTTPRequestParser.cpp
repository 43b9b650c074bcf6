#include "server/HTTPRequestParser.hpp"

#include "platform/Text.hpp"

#include <algorithm>
#include <array>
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

// The chunk size of a chunk-size line (extensions after ";" ignored); none when it is not hexadecimal.
// A size too large to represent comes back as the largest value, which the body limit then refuses.
std::optional<uint64_t> parseChunkSize(std::string_view line) {
    std::string_view digits = trimSpacesAndTabs(line.substr(0, line.find(';')));
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) return UINT64_MAX;
    if (error != std::errc()) return std::nullopt;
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

const HTTPRequestParser::TerminalError kBadRequest{400, "Bad Request"};
const HTTPRequestParser::TerminalError kTooLarge{413, "Payload Too Large"};

} // namespace

std::string HTTPRequestParser::originForm(std::string target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!Text::asciiStartsWithIgnoringCase(target, scheme)) continue;
        size_t pathStart = target.find_first_of("/?#", scheme.size());
        if (pathStart == std::string::npos) return "/";
        std::string rest = target.substr(pathStart);
        return rest.front() == '/' ? rest : "/" + rest;
    }
    return target;
}

HTTPRequestParser::HeadResult HTTPRequestParser::parseHead(std::string& buffer) {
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

    // The block's lines one after another, without collecting them first.
    size_t lineStart = 0;
    auto nextLine = [&]() -> std::optional<std::string_view> {
        if (lineStart > block.size()) return std::nullopt;
        const size_t end = block.find("\r\n", lineStart);
        std::string_view line =
            block.substr(lineStart, end == std::string_view::npos ? std::string_view::npos : end - lineStart);
        lineStart = end == std::string_view::npos ? block.size() + 1 : end + 2;
        return line;
    };

    // Request line: the first two space-separated tokens; the protocol version is not looked at.
    std::array<std::string_view, 2> tokens;
    size_t tokenCount = 0;
    const std::string_view requestLine = *nextLine();
    for (size_t i = 0; i < requestLine.size() && tokenCount < tokens.size();) {
        if (requestLine[i] == ' ') {
            ++i;
            continue;
        }
        size_t end = requestLine.find(' ', i);
        if (end == std::string_view::npos) end = requestLine.size();
        tokens[tokenCount++] = requestLine.substr(i, end - i);
        i = end;
    }
    if (tokenCount < 2) return CloseWithoutReply{};

    Head head;
    head.method = Text::asciiUpper(tokens[0]);
    head.rawTarget = originForm(std::string(tokens[1]));
    while (const std::optional<std::string_view> line = nextLine()) {
        size_t colon = line->find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = Text::lowercase(trimSpacesAndTabs(line->substr(0, colon)));
        head.headers[std::move(name)] = std::string(trimSpacesAndTabs(line->substr(colon + 1)));
    }

    if (auto it = head.headers.find("transfer-encoding"); it != head.headers.end()) {
        std::vector<std::string> codings;
        for (const std::string& piece : Text::split(it->second, ','))
            if (auto coding = trimSpacesAndTabs(piece); !coding.empty())
                codings.push_back(Text::asciiLower(coding));
        // No content coding is decoded here, so chunked must stand alone.
        if (codings != std::vector<std::string>{"chunked"}) return TerminalError{501, "Not Implemented"};
        // Both framings at once is how requests are smuggled past proxies: refused.
        if (head.headers.contains("content-length")) return kBadRequest;
        head.chunked = true;
    } else if (auto it = head.headers.find("content-length"); it != head.headers.end()) {
        auto length = parseContentLength(trimSpacesAndTabs(it->second));
        if (!length || *length < 0) return kBadRequest;
        if (*length > kMaxBody) return kTooLarge;
        head.bodyLength = static_cast<size_t>(*length);
    }
    if (auto it = head.headers.find("expect"); it != head.headers.end())
        head.expectsContinue = Text::asciiLower(trimSpacesAndTabs(it->second)) == "100-continue";

    buffer.erase(0, blockEnd + kTerminator.size());
    scanned_ = 0;
    return head;
}

HTTPRequestParser::Result HTTPRequestParser::parse(std::string& buffer) {
    if (gateWaiting_) return NeedMore{};
    if (!head_) {
        auto result = parseHead(buffer);
        if (auto* error = std::get_if<TerminalError>(&result)) return *error;
        if (std::holds_alternative<CloseWithoutReply>(result)) return CloseWithoutReply{};
        if (std::holds_alternative<NeedMore>(result)) return NeedMore{};
        head_ = std::move(std::get<Head>(result));
    }
    Head& head = *head_;
    if (!head.gateShown) {
        head.gateShown = true;
        const bool bodyFollows = head.chunked || head.bodyLength > 0;
        BodyGate gate{!head.chunked && head.bodyLength > kUncheckedBody, bodyFollows && head.expectsContinue};
        if (gate.authorize || gate.sendContinue) {
            gateWaiting_ = true;
            gateAuthorizes_ = gate.authorize;
            return gate;
        }
    }
    return readBody(buffer);
}

void HTTPRequestParser::openBodyGate() {
    if (!gateWaiting_ || !head_) return;
    gateWaiting_ = false;
    if (gateAuthorizes_) {
        head_->authorized = true;
        // Only an authorised body gets its whole declared size at once.
        if (!head_->chunked) head_->body.reserve(head_->bodyLength);
    }
}

std::optional<HTTPRequestParser::HeadView> HTTPRequestParser::pendingHead() const {
    if (!head_) return std::nullopt;
    return HeadView{head_->method, head_->rawTarget, head_->headers};
}

HTTPRequestParser::Result HTTPRequestParser::readBody(std::string& buffer) {
    Head& head = *head_;
    if (head.chunked) return readChunked(buffer);
    size_t take = std::min(head.bodyLength - head.body.size(), buffer.size());
    if (head.body.empty() && take == buffer.size() && take == head.bodyLength) {
        head.body.swap(buffer); // the whole body and nothing behind it: no copy at all
    } else {
        head.body.append(buffer, 0, take);
        buffer.erase(0, take);
    }
    if (head.body.size() < head.bodyLength) return NeedMore{};
    return finish();
}

HTTPRequestParser::Result HTTPRequestParser::readChunked(std::string& buffer) {
    Head& head = *head_;
    for (;;) {
        switch (head.chunkState) {
        case ChunkState::size: {
            size_t end = buffer.find("\r\n");
            if (end == std::string::npos) {
                if (buffer.size() > kMaxChunkLine) return kBadRequest;
                return NeedMore{};
            }
            if (end > kMaxChunkLine) return kBadRequest;
            auto size = parseChunkSize(std::string_view(buffer).substr(0, end));
            if (!size) return kBadRequest;
            if (*size > static_cast<uint64_t>(kMaxBody) - head.body.size()) return kTooLarge;
            buffer.erase(0, end + 2);
            head.chunkLeft = static_cast<size_t>(*size);
            head.chunkState = head.chunkLeft == 0 ? ChunkState::trailers : ChunkState::data;
            if (!head.authorized && head.body.size() + head.chunkLeft > kUncheckedBody) {
                gateWaiting_ = true;
                gateAuthorizes_ = true;
                return BodyGate{true, false};
            }
            break;
        }
        case ChunkState::data: {
            if (buffer.empty()) return NeedMore{};
            size_t take = std::min(head.chunkLeft, buffer.size());
            head.body.append(buffer, 0, take);
            buffer.erase(0, take);
            head.chunkLeft -= take;
            if (head.chunkLeft == 0) head.chunkState = ChunkState::dataEnd;
            break;
        }
        case ChunkState::dataEnd:
            if (buffer.size() < 2) return NeedMore{};
            if (buffer.compare(0, 2, "\r\n") != 0) return kBadRequest;
            buffer.erase(0, 2);
            head.chunkState = ChunkState::size;
            break;
        case ChunkState::trailers: {
            size_t end = buffer.find("\r\n");
            if (end == std::string::npos) {
                if (head.trailerBytes + buffer.size() > kMaxTrailers) return kBadRequest;
                return NeedMore{};
            }
            buffer.erase(0, end + 2);
            if (end == 0) return finish(); // trailer fields are not used
            head.trailerBytes += end + 2;
            if (head.trailerBytes > kMaxTrailers) return kBadRequest;
            break;
        }
        }
    }
}

HTTPRequestParser::Request HTTPRequestParser::finish() {
    Request request{std::move(head_->method), std::move(head_->rawTarget), std::move(head_->headers),
                    std::move(head_->body)};
    head_.reset();
    scanned_ = 0;
    return request;
}

} // namespace zerva
