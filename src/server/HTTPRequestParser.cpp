#include "server/HTTPRequestParser.hpp"

#include "platform/Text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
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

// RFC 9110 token characters: what a field name is made of.
bool isFieldName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// CR, LF and NUL end a line early for some reader along the way, so a field holding one is refused.
bool holdsLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

const HTTPRequestParser::TerminalError kBadRequest{400, "Bad Request"};
const HTTPRequestParser::TerminalError kTooLarge{413, "Payload Too Large"};

} // namespace

HTTPRequestParser::SplitTarget HTTPRequestParser::splitAbsoluteForm(std::string target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!Text::asciiStartsWithIgnoringCase(target, scheme)) continue;
        size_t pathStart = target.find_first_of("/?#", scheme.size());
        std::string authority = target.substr(
            scheme.size(), pathStart == std::string::npos ? std::string::npos : pathStart - scheme.size());
        if (pathStart == std::string::npos) return {"/", std::move(authority)};
        std::string rest = target.substr(pathStart);
        return {rest.front() == '/' ? rest : "/" + rest, std::move(authority)};
    }
    return {std::move(target), std::nullopt};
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

    if (holdsLineBreakOrNul(requestLine)) return kBadRequest;
    Head head;
    head.method = Text::asciiUpper(tokens[0]);
    SplitTarget target = splitAbsoluteForm(std::string(tokens[1]));
    head.rawTarget = std::move(target.originForm);
    // Field lines that two readers could take differently are refused rather than guessed at: a folded
    // line, a name with white space or other bytes before its colon, a line break or NUL inside a value, a
    // second Host, and Content-Length values that disagree.
    std::optional<std::string> contentLength;
    std::vector<std::string> transferCodings;
    bool hasTransferEncoding = false;
    while (const std::optional<std::string_view> line = nextLine()) {
        if (!line->empty() && (line->front() == ' ' || line->front() == '\t')) return kBadRequest;
        if (holdsLineBreakOrNul(*line)) return kBadRequest;
        size_t colon = line->find(':');
        if (colon == std::string_view::npos || !isFieldName(line->substr(0, colon))) return kBadRequest;
        std::string name = Text::asciiLower(line->substr(0, colon));
        std::string_view value = trimSpacesAndTabs(line->substr(colon + 1));
        if (name == "host" && head.headers.contains("host")) return kBadRequest;
        if (name == "content-length") {
            for (const std::string& piece : Text::split(value, ',')) {
                std::string_view one = trimSpacesAndTabs(piece);
                if (contentLength && *contentLength != one) return kBadRequest;
                contentLength = std::string(one);
            }
            if (!contentLength) contentLength = std::string();
            head.headers[std::move(name)] = *contentLength;
            continue;
        }
        if (name == "transfer-encoding") {
            // Repeated lines make one list, as the codings of every line together.
            hasTransferEncoding = true;
            for (const std::string& piece : Text::split(value, ','))
                if (auto coding = trimSpacesAndTabs(piece); !coding.empty())
                    transferCodings.push_back(Text::asciiLower(coding));
            head.headers[std::move(name)] = Text::join(transferCodings, ", ");
            continue;
        }
        head.headers[std::move(name)] = std::string(value);
    }
    // An absolute-form target names the authority the request is for: it must be this Host, or is taken
    // as the Host when none came.
    if (target.authority) {
        std::string authority = Text::asciiLower(*target.authority);
        if (authority.empty() || Text::contains(authority, "@")) return kBadRequest;
        auto host = head.headers.find("host");
        if (host == head.headers.end())
            head.headers.emplace("host", std::move(authority));
        else if (Text::asciiLower(host->second) != authority)
            return kBadRequest;
    }

    if (hasTransferEncoding) {
        // No content coding is decoded here, so chunked must stand alone.
        if (transferCodings != std::vector<std::string>{"chunked"})
            return TerminalError{501, "Not Implemented"};
        // Both framings at once is how requests are smuggled past proxies: refused.
        if (contentLength) return kBadRequest;
        head.chunked = true;
    } else if (contentLength) {
        auto length = parseContentLength(*contentLength);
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
