#pragma once
// Outgoing HTTP(S) over libcurl: buffered requests, bodies streamed line by line (and server-sent events on
// top of that), downloads to a file. Every call blocks the calling thread until it is over, honours its
// std::stop_token at once, and is bounded by a total time-out and, separately, an idle time-out (no byte
// received for that long). Loopback addresses never go through a proxy.
// Thread rule: a client keeps no state between calls and may be used from any number of threads at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerva {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds totalTimeout{0}; // zero: none
    std::chrono::milliseconds idleTimeout{0};  // zero: none
    bool followRedirects = false;              // at most 5 when on
    size_t maxBodyBytes = 64u << 20;           // a buffered body beyond this fails with tooLarge
    // The schemes libcurl may speak, as a comma-separated list ("http,https"); a URL of another scheme fails
    // with invalidRequest before any connection. Empty: libcurl's own list.
    std::string allowedProtocols;
    // With followRedirects: the schemes a redirect may lead to, in libcurl's list form ("https"); empty:
    // libcurl's own choice.
    std::string redirectProtocols;
    // download(): a body beyond this many bytes (announced or received) fails with tooLarge, no file left.
    std::optional<uint64_t> maxDownloadBytes;
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased, in arrival order
    std::string body; // buffered calls; for streams and downloads only the body of a non-2xx answer

    // The first header of that name (any case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
    enum class Kind { invalidRequest, connection, timedOut, idleTimedOut, cancelled, tooLarge, io };
    Kind kind;
    std::string message; // names the method and URL
    const std::string& description() const { return message; }
};

// A transport outcome: a response (of any status) or the error that prevented one.
struct HttpOutcome {
    HttpResponse response;
    std::optional<HttpError> error;
    bool ok() const { return !error; }
};

class HttpClient {
public:
    // One body line without its line feed (a carriage return before it is dropped too). Returning false
    // ends the transfer, which then fails with `cancelled`.
    using LineSink = std::function<bool(std::string_view line)>;

    virtual ~HttpClient() = default;
    virtual HttpOutcome send(const HttpRequest& request, std::stop_token stop = {}) = 0;
    // Hands a 2xx body to `onLine` as it arrives, on the calling thread; a rest after the last line feed
    // is a final line. A non-2xx body is buffered into the response instead.
    virtual HttpOutcome streamLines(const HttpRequest& request, const LineSink& onLine,
                                    std::stop_token stop = {}) = 0;
    // Writes a 2xx body to a temporary file beside `destination` and renames it into place only when the
    // transfer completed; otherwise no file is left and an existing one is untouched.
    virtual HttpOutcome download(const HttpRequest& request, const std::filesystem::path& destination,
                                 std::stop_token stop = {}) = 0;
};

std::shared_ptr<HttpClient> makeCurlHttpClient();
// A client whose https calls trust only the certificates of the PEM file `caFile` (tests with a
// certificate of their own), never the system's.
std::shared_ptr<HttpClient> makeCurlHttpClient(std::filesystem::path caFile);

// One server-sent event.
struct SseEvent {
    std::string event; // empty when the server named none
    std::string data;  // data lines joined by "\n"
    std::string id;
    bool operator==(const SseEvent&) const = default;
};

// Turns event-stream lines into events: a blank line dispatches, ":" starts a comment, several "data:"
// lines of one event are joined by "\n", and a byte-order mark before the first line is dropped.
class SseParser {
public:
    // One line without its line end.
    std::optional<SseEvent> feed(std::string_view line);
    // A piece of the stream cut at line feeds (as HttpClient::streamLines gives it): bare carriage returns
    // inside it end lines too. Returns the events it completed, in order.
    std::vector<SseEvent> feedLines(std::string_view text);
    // The event still open when the stream ended without its blank line.
    std::optional<SseEvent> finish();

private:
    SseEvent pending_;
    bool hasData_ = false;
    bool started_ = false;
};

// streamLines() with an SseParser in between; returning false from onEvent ends the stream.
HttpOutcome streamEvents(HttpClient& client, const HttpRequest& request,
                         const std::function<bool(const SseEvent&)>& onEvent, std::stop_token stop = {});

// An absolute http or https URL with a host: anything else (file:, a bare word) is no web service.
bool isHttpURL(const std::string& url);

// The host of an absolute URL as written there (an IPv6 address keeps its brackets); nullopt when the
// text is no URL with a scheme and a host.
std::optional<std::string> httpURLHost(const std::string& url);

} // namespace zerva
