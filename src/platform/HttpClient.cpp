/*
 * Runs blocking HTTP transfers on libcurl and reads server-sent events from their lines. A request
 * passes from send, streamLines or download into CurlHttpClient::perform, which may first try a
 * bare loopback connection, then drives one easy handle inside its own multi handle until it ends,
 * fails, idles out or is stopped. While it runs, libcurl's callbacks put headers and body into a
 * Transfer, whose mode and the HTTP status decide whether bytes go to memory, to the line sink or
 * to a file. Flags left in the Transfer later tell perform why a callback cut the transfer short.
 * streamEvents sits on top, feeding each line to an SseParser and handing finished events to its
 * caller.
 */
#include "platform/HttpClient.hpp"

#include "platform/CurlURL.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace zerva {

// Compares exactly against the stored names, which works because onHeader lower-cases them on
// arrival. When a header was sent more than once, the first value is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::string lower = Text::asciiLower(name);
    for (const auto& [k, v] : headers)
        if (k == lower) return v;
    return std::nullopt;
}

namespace {

// A plain "http(s)://host[:port][/rest]": lower-case scheme and host name (or dotted IPv4 address), no user,
// no percent sequences, nothing libcurl's parser would reject or rewrite. Anything else is left to that
// parser. The URLs the gateway probes at start (loopback servers) are plain, so a probe of a server that does
// not run is answered before libcurl is set up at all.
struct PlainURL {
    // Both views point into the URL given to plainHttpURL, so that string must outlive this value.
    std::string_view scheme;
    std::string_view host;
    int port = 0;
};

// An empty label fails, which turns away "a..b" and a trailing dot as in "host.". Upper case fails
// too and is left to libcurl's parser.
bool isPlainLabel(std::string_view label) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool isPlainHost(std::string_view host) {
    std::vector<std::string_view> labels;
    for (size_t start = 0;;) {
        size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // This has to come before the last label's first character is read below, since it is what
    // guarantees that no label is empty.
    if (!std::all_of(labels.begin(), labels.end(), isPlainLabel)) return false;
    // The parser rewrites numeric forms ("127.1", "0x7f.1"): only four plain decimal octets pass here.
    const char last = labels.back().front();
    if (last < '0' || last > '9') return true;
    if (labels.size() != 4) return false;
    return std::all_of(labels.begin(), labels.end(), [](std::string_view octet) {
        // A leading zero is refused because "010" can be read as octal 8. The limit of three
        // characters also keeps std::stoi from overflowing.
        if (octet.size() > 3 || (octet.size() > 1 && octet.front() == '0')) return false;
        if (!std::all_of(octet.begin(), octet.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        return std::stoi(std::string(octet)) <= 255;
    });
}

std::optional<PlainURL> plainHttpURL(std::string_view url) {
    PlainURL out;
    if (Text::startsWith(url, "http://"))
        out.scheme = "http", out.port = 80;
    else if (Text::startsWith(url, "https://"))
        out.scheme = "https", out.port = 443;
    else
        return std::nullopt;
    // The 3 skips "://".
    std::string_view rest = url.substr(out.scheme.size() + 3);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    constexpr std::string_view kTailCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        "-._~!$&'()*+,;=:@/?#";
    if (tail.find_first_not_of(kTailCharacters) != std::string_view::npos) return std::nullopt;
    const size_t colon = authority.find(':');
    // A user part cannot slip through: "user@host" fails the host check at the '@', and in
    // "user:pw@host" the text after the first colon fails the digit check of the port.
    out.host = authority.substr(0, colon);
    if (!isPlainHost(out.host)) return std::nullopt;
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        // At most five digits, so std::stoi sees 99999 at worst and the range check after it can
        // do the rest. Port 0 and leading zeros are left to libcurl's parser.
        if (port.empty() || port.size() > 5 || port.front() == '0' ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        out.port = std::stoi(std::string(port));
        if (out.port > 65535) return std::nullopt;
    }
    return out;
}

// A connection to an IPv4 loopback address made before any libcurl handle: a server that does not run
// refuses at once and the request fails without libcurl's global set-up (TLS included) or its handles, which
// an idle gateway would otherwise keep for its start-up probes. A connection made is handed to libcurl as
// its first one, so the server still sees a single connection.
struct PreConnection {
    // Set only when the system answered ECONNREFUSED. Every other failure leaves it false with no
    // descriptor held, and the request goes on through libcurl as if nothing had been tried.
    bool refused = false;
    int fd = -1;     // connected and still ours
    int handed = -1; // given to libcurl, which has yet to be told that it is connected
    // The address connected to, kept so that openSocket can tell whether libcurl is asking for the
    // same one.
    sockaddr_in target{};

    PreConnection() = default;
    PreConnection(const PreConnection&) = delete;
    PreConnection& operator=(const PreConnection&) = delete;
    // Closes a connection that libcurl did not take. After a hand-over fd is -1, so the descriptor
    // is not closed twice.
    ~PreConnection() {
        if (fd >= 0) ::close(fd);
    }

    // Has three outcomes: refused is set, fd holds a connected non-blocking socket, or neither.
    // Names such as "localhost" return at once, since they would first have to be resolved.
    void connect(std::string_view host, int port, std::chrono::milliseconds wait) {
        if (!Text::startsWith(host, "127.") ||
            ::inet_pton(AF_INET, std::string(host).c_str(), &target.sin_addr) != 1)
            return;
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(port));
        int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket < 0) return;
        int error = 0;
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // A non-blocking connect is finished when the socket turns writable, and SO_ERROR
                // then tells whether it succeeded or was refused. The wait is held between 1 and
                // 1000 ms, so a longer connect timeout still spends at most about a second in one
                // poll here before libcurl takes over.
                pollfd watched{socket, POLLOUT, 0};
                const int ms = static_cast<int>(std::clamp<long long>(wait.count(), 1, 1000));
                int ready;
                do
                    ready = ::poll(&watched, 1, ms);
                while (ready < 0 && errno == EINTR);
                socklen_t length = sizeof error;
                if (ready != 1 || ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = ETIMEDOUT; // undecided: libcurl connects on its own
            }
        }
        refused = error == ECONNREFUSED;
        if (error == 0)
            fd = socket;
        else
            ::close(socket);
    }

    // libcurl calls this for each socket it wants. The prepared one is given out once, and only
    // for the exact address and port it is connected to; a redirect to another server, or a second
    // connection, gets a new socket.
    static curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
        auto* self = static_cast<PreConnection*>(user);
        if (purpose == CURLSOCKTYPE_IPCXN && self->fd >= 0 && address->family == AF_INET &&
            address->addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in wanted;
            std::memcpy(&wanted, &address->addr, sizeof wanted);
            if (wanted.sin_addr.s_addr == self->target.sin_addr.s_addr &&
                wanted.sin_port == self->target.sin_port) {
                self->handed = std::exchange(self->fd, -1); // libcurl closes it from here on
                return self->handed;
            }
        }
        int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        return socket < 0 ? CURL_SOCKET_BAD : socket;
    }

    // Runs after openSocket for the same descriptor. CURL_SOCKOPT_ALREADY_CONNECTED makes libcurl
    // skip its own connect call on the handed socket; handed is then cleared because the
    // descriptor number can be reused later for a socket that is not connected.
    static int socketOptions(void* user, curl_socket_t socket, curlsocktype) {
        auto* self = static_cast<PreConnection*>(user);
        if (socket != self->handed) return CURL_SOCKOPT_OK;
        self->handed = -1;
        return CURL_SOCKOPT_ALREADY_CONNECTED;
    }
};

} // namespace

// A plain URL is answered without libcurl. An IPv6 host comes back from the parser in its
// brackets, which isLoopbackHost strips.
std::optional<std::string> httpURLHost(const std::string& url) {
    if (auto plain = plainHttpURL(url)) return std::string(plain->host);
    CurlURL u;
    if (!u.set(url)) return std::nullopt;
    return u.part(CURLUPART_HOST);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl's process-wide set-up, made once before the first handle; a function-local static is initialised
// once even when several threads make their first request together.
bool curlReady() {
    // A failed set-up is remembered as well: every later request in this process then fails
    // without trying again.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

bool isSuccess(long status) {
    return status >= 200 && status < 300;
}

bool isLoopbackHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    host = Text::asciiLower(host);
    return host == "localhost" || host == "::1" || Text::startsWith(host, "127.") ||
           Text::endsWith(host, ".localhost");
}

// Where a successful body goes: memory, the line sink, or the open file descriptor.
enum class Mode { buffered, lines, file };

// The state of one request, which the libcurl callbacks reach through a raw pointer. It must stay
// at the same address until perform returns. The callbacks run inside curl_multi_perform, on the
// thread that called perform, so its fields need no lock.
struct Transfer {
    CURL* easy = nullptr;
    Mode mode = Mode::buffered;
    const HttpClient::LineSink* sink = nullptr;
    int fd = -1;
    size_t maxBody = 0;
    std::optional<uint64_t> maxFile;
    // Bytes accepted for the file so far, compared with maxFile before each write.
    uint64_t written = 0;
    HttpResponse response;
    std::string lineBuf;
    bool tooLarge = false, sinkStopped = false, writeFailed = false;
    std::string writeError;
    // Moved forward by each header line and body chunk; perform measures the idle timeout from it.
    SteadyClock::time_point lastByte = SteadyClock::now();

    // Asks libcurl for the latest response code, which is 0 while no status line has arrived.
    long status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // Hands every complete line in lineBuf to the sink and keeps the unfinished rest for the next
    // chunk. The search starts at `from`, the old end of the buffer, because the bytes before it
    // are known to hold no line feed. With "ab" kept and "c\nd" arriving, the sink gets "abc" and
    // "d" remains. Each line is a view into lineBuf, valid only during the sink's call.
    bool deliverLines(size_t from) {
        size_t start = 0;
        for (size_t lf; (lf = lineBuf.find('\n', from)) != std::string::npos; from = start) {
            std::string_view line = std::string_view(lineBuf).substr(start, lf - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = lf + 1;
            if (!(*sink)(line)) {
                sinkStopped = true;
                return false;
            }
        }
        // Erased once after the loop, not per line, so the views and offsets used above stay right
        // and a chunk of many short lines moves the rest only once.
        lineBuf.erase(0, start);
        return true;
    }

    // Takes one chunk. Returning less than `size` makes libcurl abort with a write error, and the
    // flag set beforehand lets perform report the true cause.
    size_t onBody(const char* data, size_t size) {
        lastByte = SteadyClock::now();
        // In the streaming modes a body without a 2xx status is kept in response.body, so an error
        // page reaches neither the line sink nor the downloaded file.
        if (mode == Mode::buffered || !isSuccess(status())) {
            if (response.body.size() + size > maxBody) {
                if (mode == Mode::buffered) {
                    tooLarge = true;
                    return 0;
                }
                // A streamed error body is only kept in part; the rest is read and dropped, since a
                // short return would abort the transfer and lose the status line's answer.
                response.body.append(data, maxBody - std::min(maxBody, response.body.size()));
                return size;
            }
            response.body.append(data, size);
            return size;
        }
        if (mode == Mode::lines) {
            size_t from = lineBuf.size();
            lineBuf.append(data, size);
            return deliverLines(from) ? size : 0;
        }
        // Checked before writing, so the file does not grow past the limit even when the server
        // announced no length.
        if (maxFile && written + size > *maxFile) {
            tooLarge = true;
            return 0;
        }
        written += size;
        size_t done = 0;
        // write may take fewer bytes than asked, so the loop continues from where it stopped.
        while (done < size) {
            ssize_t n = ::write(fd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                writeFailed = true;
                writeError = std::strerror(errno);
                return 0;
            }
            done += static_cast<size_t>(n);
        }
        return size;
    }

    void onHeader(std::string_view line) {
        lastByte = SteadyClock::now();
        if (Text::startsWith(line, "HTTP/")) {
            response.headers.clear(); // a new response (after 100 Continue or a redirect)
            return;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string name = Text::asciiLower(Text::trim(line.substr(0, colon)));
        std::string value = Text::trim(line.substr(colon + 1));
        if (!name.empty()) response.headers.emplace_back(std::move(name), std::move(value));
    }
};

// `user` is the Transfer set with CURLOPT_WRITEDATA; onBody's result goes back to libcurl as the
// number of bytes handled.
size_t writeCallback(char* data, size_t size, size_t count, void* user) {
    return static_cast<Transfer*>(user)->onBody(data, size * count);
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->onHeader(std::string_view(data, size * count));
    return size * count;
}

// Holds nothing but the CA path, which no request changes. Each call makes and frees its own
// handles, so calls share no transfer state, and no connection is kept for the next request.
class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(std::filesystem::path caFile = {}) : caFile_(std::move(caFile)) {}

    HttpOutcome send(const HttpRequest& request, std::stop_token stop) override {
        Transfer t;
        t.mode = Mode::buffered;
        return perform(request, t, stop);
    }

    HttpOutcome streamLines(const HttpRequest& request, const LineSink& onLine,
                            std::stop_token stop) override {
        Transfer t;
        t.mode = Mode::lines;
        t.sink = &onLine;
        HttpOutcome out = perform(request, t, stop);
        // A last line without a line feed is still in lineBuf when the body ends. It is delivered
        // only after a complete 2xx response, so a line cut off by an error is not mistaken for a
        // whole one. The sink's answer is ignored, as there is nothing left to stop.
        if (out.ok() && isSuccess(out.response.status) && !t.lineBuf.empty()) {
            std::string_view rest = t.lineBuf;
            if (rest.back() == '\r') rest.remove_suffix(1);
            onLine(rest);
        }
        return out;
    }

    // Writes to a hidden temporary beside the destination and renames it into place only after a
    // 2xx response and a successful fsync, so the destination never shows a partial body. The
    // temporary shares the folder because rename cannot cross file systems. For any other status
    // the temporary is removed, the destination is left alone, and the answer's body is in the
    // response.
    HttpOutcome download(const HttpRequest& request, const std::filesystem::path& destination,
                         std::stop_token stop) override {
        std::filesystem::path temp = destination.parent_path() / ("." + destination.filename().string() +
                                                                  ".part-" + Uuid::makeLower().substr(0, 8));
        Transfer t;
        t.mode = Mode::file;
        t.maxFile = request.maxDownloadBytes;
        // O_EXCL makes a name that is already taken an error instead of overwriting another
        // download's temporary.
        t.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (t.fd < 0)
            return failure(HttpError::Kind::io, "download " + maskedURL(request.url) + ": create " + temp.string() +
                                                    ": " + std::strerror(errno));
        HttpOutcome out = perform(request, t, stop);
        bool keep = out.ok() && isSuccess(out.response.status);
        if (keep && ::fsync(t.fd) != 0) {
            out.error = HttpError{HttpError::Kind::io, "download " + maskedURL(request.url) + ": fsync " +
                                                           temp.string() + ": " + std::strerror(errno)};
            keep = false;
        }
        ::close(t.fd);
        if (keep && ::rename(temp.c_str(), destination.c_str()) != 0) {
            out.error =
                HttpError{HttpError::Kind::io, "download " + maskedURL(request.url) + ": rename " +
                                                   destination.string() + ": " + std::strerror(errno)};
            keep = false;
        }
        if (!keep) ::unlink(temp.c_str());
        return out;
    }

private:
    static HttpOutcome failure(HttpError::Kind kind, std::string message) {
        HttpOutcome out;
        out.error = HttpError{kind, std::move(message)};
        return out;
    }

    // Blocks until the transfer is over. The order of the first steps matters: cancellation and a
    // refused loopback connection are answered before curlReady, so neither causes libcurl's
    // global set-up. `pre`, `errbuf`, `headers` and `t` are lent to the easy handle by pointer and
    // therefore have to live until it is cleaned up at the end.
    HttpOutcome perform(const HttpRequest& request, Transfer& t, std::stop_token stop) {
        const std::string context = request.method + " " + maskedURL(request.url);
        if (stop.stop_requested()) return failure(HttpError::Kind::cancelled, context + ": cancelled");
        PreConnection pre;
        if (auto plain = plainHttpURL(request.url)) {
            pre.connect(plain->host, plain->port, request.connectTimeout);
            if (pre.refused)
                return failure(HttpError::Kind::connection, context + ": connection refused by " +
                                                                std::string(plain->host) + " port " +
                                                                std::to_string(plain->port));
        }
        if (!curlReady()) return failure(HttpError::Kind::io, context + ": libcurl could not be initialised");
        auto host = httpURLHost(request.url);
        if (!host) return failure(HttpError::Kind::invalidRequest, context + ": not a valid URL");

        CURL* easy = curl_easy_init();
        CURLM* multi = curl_multi_init();
        if (!easy || !multi) {
            if (easy) curl_easy_cleanup(easy);
            if (multi) curl_multi_cleanup(multi);
            return failure(HttpError::Kind::io, context + ": libcurl could not start");
        }
        t.easy = easy;
        t.maxBody = request.maxBodyBytes;
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_slist* headers = nullptr;
        for (const auto& [k, v] : request.headers)
            headers = curl_slist_append(headers, (k + ": " + v).c_str());
        // A header name with nothing after the colon tells libcurl to leave that header out.
        // Without this a large POST could wait for a "100 Continue" answer before sending its
        // body.
        headers = curl_slist_append(headers, "Expect:");

        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        if (!request.allowedProtocols.empty())
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, request.allowedProtocols.c_str());
        // Keeps libcurl from using signals for timeouts, which would affect the whole process when
        // requests run on several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // The socket callbacks are installed only when a connection is waiting; otherwise libcurl
        // opens its sockets itself.
        if (pre.fd >= 0) {
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &PreConnection::openSocket);
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &pre);
            curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &PreConnection::socketOptions);
            curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &pre);
        }
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCallback);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
        // Zero or less means no overall limit; a long stream is then bounded by the idle timeout,
        // if one is set.
        if (request.totalTimeout.count() > 0)
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
        if (request.followRedirects) {
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
            if (!request.redirectProtocols.empty())
                curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, request.redirectProtocols.c_str());
        }
        // Lets libcurl refuse at once when the announced length is too big; onBody covers bodies
        // of unannounced length. The clamp keeps a huge limit from turning negative in the signed
        // curl_off_t.
        if (t.maxFile)
            curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                            static_cast<curl_off_t>(std::min<uint64_t>(*t.maxFile, INT64_MAX)));
        if (!caFile_.empty()) {
            // Clearing CAPATH as well makes the given file the sole source of certificate
            // authorities, without the built-in directory.
            curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.c_str());
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        }
        // A proxy from the environment must not see (or break) traffic to this machine.
        if (isLoopbackHost(*host)) curl_easy_setopt(easy, CURLOPT_PROXY, "");
        if (request.method == "HEAD") {
            // CURLOPT_NOBODY instead of a custom method: with just the method name changed,
            // libcurl would wait for a body that a HEAD answer does not carry.
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (request.method != "GET" || !request.body.empty()) {
            if (request.method != "POST")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            // POST comes here even when its body is empty, so that libcurl sends a length of 0 and
            // does not look for data from a read callback. The explicit size lets a body contain
            // NUL bytes. CURLOPT_POSTFIELDS does not copy, so request.body must stay unchanged
            // until the transfer ends.
            if (!request.body.empty() || request.method == "POST") {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(request.body.size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
            }
        }
        curl_multi_add_handle(multi, easy);

        std::optional<HttpError> error;
        CURLcode result = CURLE_OK;
        {
            // curl_multi_wakeup may be called from another thread, so a stop request ends the poll
            // below at once. The block around the loop matters: leaving it destroys the callback,
            // waiting for one that is running, before `multi` is cleaned up.
            std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
            t.lastByte = SteadyClock::now();
            for (;;) {
                if (stop.stop_requested()) {
                    error = HttpError{HttpError::Kind::cancelled, context + ": cancelled"};
                    break;
                }
                int running = 0;
                CURLMcode mc = curl_multi_perform(multi, &running);
                if (mc != CURLM_OK) {
                    error = HttpError{HttpError::Kind::io, context + ": " + curl_multi_strerror(mc)};
                    break;
                }
                if (running == 0) {
                    int left = 0;
                    // A finished transfer reports its own result through this queue;
                    // curl_multi_perform's return value covers the multi handle alone.
                    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
                    break;
                }
                // The poll wakes at least once a second. With an idle timeout it wakes earlier
                // when less time is left: 300 ms short of the limit it waits 300 ms.
                int waitMs = 1000;
                if (request.idleTimeout.count() > 0) {
                    auto idle = SteadyClock::now() - t.lastByte;
                    if (idle >= request.idleTimeout) {
                        error = HttpError{HttpError::Kind::idleTimedOut,
                                          context + ": no data for " +
                                              std::to_string(request.idleTimeout.count()) + " ms"};
                        break;
                    }
                    // Rounded up and held to at least 1 ms; rounding 0.4 ms down to 0 would make
                    // the loop spin until the limit is reached.
                    auto left =
                        std::chrono::ceil<std::chrono::milliseconds>(request.idleTimeout - idle).count();
                    waitMs = static_cast<int>(std::clamp<long long>(left, 1, waitMs));
                }
                curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
            }
        }
        HttpOutcome out;
        out.response = std::move(t.response);
        // Read while the easy handle still exists. The status, headers and body received so far
        // are returned with an error too.
        out.response.status = t.status();
        // The flags are tested before the general codes because a callback that stops the transfer
        // always looks like the same write error to libcurl. An error set in the loop, such as
        // cancelled or idle, takes precedence over all of these.
        if (!error && result != CURLE_OK) {
            std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
            if (t.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
                error = HttpError{HttpError::Kind::tooLarge,
                                  context + ": body larger than " +
                                      std::to_string(t.maxFile ? *t.maxFile : request.maxBodyBytes) + " bytes"};
            else if (t.sinkStopped)
                error = HttpError{HttpError::Kind::cancelled, context + ": stopped by the reader"};
            else if (t.writeFailed)
                error = HttpError{HttpError::Kind::io, context + ": write: " + t.writeError};
            else if (result == CURLE_OPERATION_TIMEDOUT)
                error = HttpError{HttpError::Kind::timedOut, context + ": " + detail};
            else if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL)
                error = HttpError{HttpError::Kind::invalidRequest, context + ": " + detail};
            else
                error = HttpError{HttpError::Kind::connection, context + ": " + detail};
        }
        out.error = std::move(error);
        // The easy handle leaves the multi handle before either is freed, and the header list goes
        // last because libcurl does not copy it.
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
        return out;
    }

    std::filesystem::path caFile_;
};

} // namespace

std::shared_ptr<HttpClient> makeCurlHttpClient() {
    // libcurl is set up by the first request, not here: clients are made at start.
    return std::make_shared<CurlHttpClient>();
}

std::shared_ptr<HttpClient> makeCurlHttpClient(std::filesystem::path caFile) {
    return std::make_shared<CurlHttpClient>(std::move(caFile));
}

// Takes one line without its line ending and returns an event when a blank line closes one. "data:
// a", "data: b" and a blank line give the data "a\nb": each data line adds a line feed, and the
// last one is dropped.
std::optional<SseEvent> SseParser::feed(std::string_view line) {
    if (!started_) {
        started_ = true;
        // A UTF-8 byte order mark is removed from the first line alone, or its field name would
        // not match.
        if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    }
    if (line.empty()) {
        std::optional<SseEvent> out;
        // hasData_ and not the text decides, so a bare "data:" yields an event with empty data,
        // while a block with just an event name or id yields none.
        if (hasData_) {
            out = std::move(pending_);
            if (!out->data.empty() && out->data.back() == '\n') out->data.pop_back();
        }
        // Everything is reset at a blank line, so an id or event name does not carry over to the
        // next event.
        pending_ = SseEvent{};
        hasData_ = false;
        return out;
    }
    // A line starting with a colon is a comment, often sent as a keep-alive.
    if (line.front() == ':') return std::nullopt;
    auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    // A field without a colon has an empty value, and one space after the colon is not part of the
    // value.
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        pending_.data.append(value);
        pending_.data.push_back('\n');
        hasData_ = true;
    } else if (field == "event") {
        pending_.event = std::string(value);
    } else if (field == "id") {
        pending_.id = std::string(value);
    }
    return std::nullopt;
}

// Event streams may also end lines with a lone carriage return, which the line-feed splitting
// before this leaves inside the text. "data: a\r\rdata: b" is fed as three lines, the empty one
// closing the first event. Empty text is still fed once, as the blank line it stands for.
std::vector<SseEvent> SseParser::feedLines(std::string_view text) {
    std::vector<SseEvent> out;
    for (;;) {
        size_t cr = text.find('\r');
        if (auto event = feed(text.substr(0, cr))) out.push_back(std::move(*event));
        if (cr == std::string_view::npos) return out;
        text.remove_prefix(cr + 1);
    }
}

// Acts as a final blank line, so an event whose closing blank line was not sent is still returned.
// It does not make the parser ready for another stream, as started_ stays set.
std::optional<SseEvent> SseParser::finish() {
    return feed("");
}

// When onEvent returns false, the remaining events of that line are dropped and the line sink's
// false ends the transfer, which the outcome reports as cancelled.
HttpOutcome streamEvents(HttpClient& client, const HttpRequest& request,
                         const std::function<bool(const SseEvent&)>& onEvent, std::stop_token stop) {
    SseParser parser;
    bool stopped = false;
    HttpOutcome out = client.streamLines(
        request,
        [&](std::string_view line) {
            for (const SseEvent& event : parser.feedLines(line)) {
                if (!onEvent(event)) {
                    stopped = true;
                    return false;
                }
            }
            return true;
        },
        stop);
    // `stopped` is tested on its own because the reader may refuse an event in the last,
    // unterminated line, where streamLines ignores the answer and the outcome carries no error.
    if (!stopped && out.ok() && isSuccess(out.response.status))
        if (auto event = parser.finish()) onEvent(*event);
    return out;
}

// A plain URL already has one of the two schemes and a host. The parser's answer is checked for
// both, since it accepts other schemes as well.
bool isHttpURL(const std::string& url) {
    if (plainHttpURL(url)) return true;
    CurlURL u;
    if (!u.set(url)) return false;
    auto scheme = u.part(CURLUPART_SCHEME);
    auto host = u.part(CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return false;
    std::string s = Text::asciiLower(*scheme);
    return s == "http" || s == "https";
}

} // namespace zerva
