/*
 * Carries one model request to its outcome. runNativeWireCall() passes a request on unless
 * building it already failed; runNativeStreamExchange() posts it and gives the body lines to
 * NativeStreamFeed, which turns them into events for the wire's reader. Afterwards the stop token,
 * the transport result and the status decide, in that order, between an error and the reader's
 * output. The reader collects state through the whole exchange, so end() must come before
 * finish(), and providerError() is looked at last.
 */
#include "core/runtime/NativeStreamExchange.hpp"

#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>
#include <chrono>

namespace zerva {

namespace {

constexpr size_t kErrorBodyBytes = 1024;
// A shorter key is left as it is, the empty one of a local service included.
constexpr size_t kMinimumMaskedKeyLength = 8;
constexpr std::chrono::seconds kLongestConnectWait{30};

bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

} // namespace

std::string_view trimSpacesAndTabs(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::string_view dropOneTrailingSlash(std::string_view endpoint) {
    if (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    return endpoint;
}

std::string joinedSystemText(const std::vector<NativeConversationMessage>& messages) {
    std::string joined;
    bool first = true;
    for (const auto& m : messages) {
        if (m.role != NativeConversationRole::system) continue;
        // The flag, not joined.empty(), marks the first message: "" followed by "B" gives "\n\nB".
        if (!std::exchange(first, false)) joined += "\n\n";
        joined += m.content;
    }
    return joined;
}

Json argumentsObject(std::string_view argumentsJSON) {
    auto parsed = loose::parse(argumentsJSON);
    // Arrays pass as well, so callers cannot count on an object. A scalar such as 5, or broken
    // text, gives {}.
    if (parsed && (parsed->is_object() || parsed->is_array())) return std::move(*parsed);
    return Json::object();
}

std::string effortWord(std::string_view reasoningEffort) {
    return Text::lowercase(Text::trim(reasoningEffort));
}

void appendDelta(std::string& into, const std::string& fragment, const NativeDeltaSink& sink) {
    if (fragment.empty()) return;
    into += fragment;
    if (sink) sink(fragment);
}

std::string nativeProviderErrorText(const Json& error) {
    if (error.is_string()) return error.get<std::string>();
    // A numeric code counts only when no text was found: {"code":429,"message":"Busy"} gives "429:
    // Busy".
    std::string kind = loose::firstString(error, {"type", "status", "code"}).value_or("");
    if (kind.empty())
        if (auto code = loose::integer(error, "code")) kind = std::to_string(*code);
    std::string message = loose::string(error, "message").value_or("");
    if (kind.empty() && message.empty()) return dumpCompact(error);
    if (kind.empty() || message.empty()) return kind + message;
    return kind + ": " + message;
}

bool NativeStreamReader::readError(const Json& event, const SseEvent* sse) {
    const Json* error = loose::member(event, "error");
    // An event named "error" fails the call even without an "error" member; the text is then taken
    // from the whole event.
    if (!error && !(sse && sse->event == "error")) return true;
    providerError_ = nativeProviderErrorText(error ? *error : event);
    return false;
}

std::vector<Json> nativeEventObjects(std::string_view data) {
    std::vector<Json> out;
    // The whole text is tried first, since one object spread over lines would fail line by line.
    // Two lines {"a":1} and {"b":2} fail as a whole and give two objects; lines that are not
    // objects are dropped.
    if (auto whole = loose::parse(data); whole && whole->is_object()) {
        out.push_back(std::move(*whole));
    } else if (data.find('\n') != std::string_view::npos) {
        for (const std::string& line : Text::split(data, '\n'))
            if (auto one = loose::parse(line); one && one->is_object()) out.push_back(std::move(*one));
    }
    return out;
}

bool NativeStreamFeed::line(std::string_view line) {
    if (ended_) return false;
    line = trimSpacesAndTabs(line);
    if (!line.empty() && line.front() == '{') {
        reader_.readPlainLine(line);
        return true;
    }
    // A blank line must get here too, as it dispatches the open event. One call can return several
    // events; those after the one that ended the reading are dropped.
    for (const SseEvent& event : parser_.feedLines(line))
        if (!reader_.readEvent(event)) {
            ended_ = true;
            return false;
        }
    return true;
}

void NativeStreamFeed::end() {
    if (ended_) return;
    if (auto event = parser_.finish()) ended_ = !reader_.readEvent(*event);
}

std::string nativeErrorBodyText(std::string_view body, std::string_view apiKey) {
    std::string text(body);
    // Masking comes before the cut: a 40-character key starting at offset 1020 would otherwise
    // leave its first 4 characters in the text. Sanitizing comes last because the cut can split a
    // character.
    if (apiKey.size() >= kMinimumMaskedKeyLength) text = Text::replaceAll(text, apiKey, "***");
    if (text.size() > kErrorBodyBytes) text.resize(kErrorBodyBytes);
    return Text::sanitizeUtf8(text);
}

NativeProviderOutcome runNativeStreamExchange(HttpClient& http, const NativeWireRequest& wire,
                                              std::string_view apiKey, int timeoutSeconds,
                                              NativeStreamReader& reader, std::stop_token stop) {
    HttpRequest request;
    request.method = "POST";
    request.url = wire.url;
    request.headers = wire.headers;
    // Invalid UTF-8 from a tool's output becomes U+FFFD rather than failing every later step of the turn.
    request.body = dumpCompact(wire.body);
    // 120 gives 30 s to connect and 120 s between data; 10 gives 10 s for both; 0 or less counts
    // as 1 s.
    const auto limit = std::chrono::seconds(std::max(timeoutSeconds, 1));
    request.connectTimeout = std::min<std::chrono::milliseconds>(limit, kLongestConnectWait);
    request.idleTimeout = limit;
    // A redirect would carry the key header to another host: a 3xx is answered as an HTTP error.
    request.followRedirects = false;
    // Enough to mask a key that straddles the shown 1024 bytes.
    request.maxBodyBytes = kErrorBodyBytes + apiKey.size();

    NativeStreamFeed feed(reader);
    HttpOutcome out = http.streamLines(
        request,
        [&](std::string_view line) {
            if (stop.stop_requested()) return false;
            return feed.line(line);
        },
        stop);
    // Taken before end() can change it. When the reader ended the reading itself, the transfer was
    // cut on purpose, so neither a stop nor a transport error replaces its result.
    const bool readerEnded = feed.readerEnded();

    NativeProviderOutcome result;
    const long status = out.response.status;
    if (!readerEnded && stop.stop_requested()) {
        result.error = NativeProviderError::transport(
            HttpError{HttpError::Kind::cancelled, request.method + " " + maskedURL(request.url) + ": cancelled"});
    } else if (!readerEnded && !out.ok()) {
        result.error = NativeProviderError::transport(*out.error);
    } else if (status == 0) {
        result.error = NativeProviderError::emptyResponse();
    } else if (!isSuccess(status)) {
        result.error = NativeProviderError::httpError(status, nativeErrorBodyText(out.response.body, apiKey));
    } else {
        // An event without a closing blank line is read here, and may be the one that carries the
        // provider's error. With such an error the output stays filled in, but ok() is false.
        feed.end();
        result.output = reader.finish();
        if (const auto& error = reader.providerError())
            result.error = NativeProviderError::providerError(nativeErrorBodyText(*error, apiKey));
    }
    return result;
}

NativeProviderOutcome runNativeWireCall(const NativeWireRequestOrError& request, const NativeModelCall& call,
                                        NativeStreamReader& reader, HttpClient& http, std::stop_token stop) {
    if (const auto* error = std::get_if<NativeProviderError>(&request)) return {{}, *error};
    return runNativeStreamExchange(http, std::get<NativeWireRequest>(request), call.apiKey,
                                   call.timeoutSeconds, reader, stop);
}

} // namespace zerva
