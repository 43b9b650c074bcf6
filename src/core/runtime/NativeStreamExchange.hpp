#pragma once
// The streaming exchange every provider wire runs: one POST on its own libcurl handle, no redirects, a
// connect and an idle time-out, the body handed line by line to the wire's reader, and a non-2xx answer
// turned into an HTTP error whose body never shows the call's key.
// Thread rule: runs on the calling thread; the reader and its callbacks are called there, in order.
#include "core/runtime/NativeModelCall.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Json.hpp"

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zerva {

// Turns one wire's event stream into its output. Pure apart from the callbacks it was given.
class NativeStreamReader {
public:
    virtual ~NativeStreamReader() = default;
    // One server-sent event (its data lines joined by "\n"). False ends the reading early.
    virtual bool readEvent(const SseEvent& event) = 0;
    // A body line outside the event stream, trimmed of spaces and tabs and beginning with "{": a line of a
    // plain JSON answer. Ignored unless the wire reads such answers.
    virtual void readPlainLine(std::string_view) {}
    // The output of everything read so far.
    virtual ProviderTurnOutput finish() = 0;
    // The provider's own error when the answer carried one (an error event, an event or a plain answer
    // with "error"): the call then fails with this text instead of returning the output.
    const std::optional<std::string>& providerError() const { return providerError_; }

protected:
    // Records the error that `event` (an event object, or a plain answer) carries; false ends the reading.
    // Returns true, recording nothing, for an event without one.
    bool readError(const Json& event, const SseEvent* sse = nullptr);

private:
    std::optional<std::string> providerError_;
};

// The JSON objects of one event's data: the whole data when it is one object (a JSON text may span several
// "data:" lines); otherwise each of its lines that is one (a server that leaves out the blank lines
// between events). Spaces and tabs around them are ignored.
std::vector<Json> nativeEventObjects(std::string_view data);

// Hands the body lines of one answer to a reader: a line that begins with "{" as a plain line, every other
// line through the project's SseParser (bare carriage returns end lines, several "data:" lines make one
// event, a blank line dispatches it).
class NativeStreamFeed {
public:
    explicit NativeStreamFeed(NativeStreamReader& reader) : reader_(reader) {}
    // One line as HttpClient::streamLines hands it. False once the reader has ended the reading.
    bool line(std::string_view line);
    // The body is over: an event still open (no blank line after it) is read as well.
    void end();
    bool readerEnded() const { return ended_; }

private:
    NativeStreamReader& reader_;
    SseParser parser_;
    bool ended_ = false;
};

// What a wire sends: where, with which headers, and the JSON body.
struct NativeWireRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    Json body;
};

// A wire's request, or the error that stops the call before anything is sent.
using NativeWireRequestOrError = std::variant<NativeWireRequest, NativeProviderError>;

// Sends `request` and reads its answer with `reader`. Failures: transport errors and cancellation as the
// HTTP layer reports them, emptyResponse without a status, httpError for any status outside 200-299
// (redirects included), providerError for an error the provider sent inside a 2xx answer. `apiKey` is only
// used to mask it in error texts.
NativeProviderOutcome runNativeStreamExchange(HttpClient& http, const NativeWireRequest& request,
                                              std::string_view apiKey, int timeoutSeconds,
                                              NativeStreamReader& reader, std::stop_token stop);

// runNativeStreamExchange() for a wire's request, or that request's error without any traffic.
NativeProviderOutcome runNativeWireCall(const NativeWireRequestOrError& request, const NativeModelCall& call,
                                        NativeStreamReader& reader, HttpClient& http, std::stop_token stop);

// The text of a provider's error: its kind ("type", "status" or "code") and its "message", or the whole
// value in compact JSON when it has neither.
std::string nativeProviderErrorText(const Json& error);

// The text of an error body: the key (when it has 8 or more characters) replaced by "***", then at most the
// first 1024 bytes, with invalid UTF-8 (a character cut in two included) replaced by U+FFFD.
std::string nativeErrorBodyText(std::string_view body, std::string_view apiKey);

// Spaces and tabs trimmed from both ends (line breaks are kept).
std::string_view trimSpacesAndTabs(std::string_view text);

// The endpoint with one trailing "/" dropped.
std::string_view dropOneTrailingSlash(std::string_view endpoint);

// Every system message's content, in order, joined by two line feeds.
std::string joinedSystemText(const std::vector<NativeConversationMessage>& messages);

// `argumentsJSON` parsed when it is a JSON object or array, else an empty object.
Json argumentsObject(std::string_view argumentsJSON);

// The effort word: trimmed of white space and line breaks, lower-cased.
std::string effortWord(std::string_view reasoningEffort);

// Calls `sink` when the fragment is not empty, after appending it to `into`.
void appendDelta(std::string& into, const std::string& fragment, const NativeDeltaSink& sink);

} // namespace zerva
