#include "core/adapters/LoopbackOnlyRedirectDelegate.hpp"

#include "platform/CurlURL.hpp"
#include "platform/Text.hpp"

#include <chrono>
#include <cstdlib>

namespace zerva {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kRequestTimeout{15'000};  // without any data
constexpr milliseconds kResourceTimeout{20'000}; // the whole exchange, redirects included
constexpr int kMaxRedirects = 10;

// Headers the dev server must not see: the gateway's own credentials, and what the HTTP client sets
// itself. The phone's Accept-Encoding stays here too, since the body is handed back undecoded.
bool isWithheldHeader(const std::string& name) {
    std::string lower = Text::asciiLower(name);
    return lower == "host" || lower == "authorization" || lower == "cookie" || lower == "connection" ||
           lower == "content-length" || lower == "accept-encoding";
}

struct ParsedURL {
    std::string scheme;
    std::string host;  // lower-cased, without IPv6 brackets
    int64_t port = 80; // 80 when the URL names none, whatever the scheme
    std::string text;  // the whole URL as the parser writes it
};

// Parses an absolute URL, or `reference` against `base` when a base is given.
std::optional<ParsedURL> parseURL(const std::string& reference, const std::string* base = nullptr) {
    CurlURL u;
    if ((base && !u.set(*base)) || !u.set(reference)) return std::nullopt;
    auto scheme = u.part(CURLUPART_SCHEME);
    auto host = u.part(CURLUPART_HOST);
    auto text = u.part(CURLUPART_URL);
    if (!scheme || !host || !text || host->empty()) return std::nullopt;
    ParsedURL parsed;
    parsed.scheme = Text::asciiLower(*scheme);
    parsed.host = Text::asciiLower(*host);
    if (parsed.host.size() >= 2 && parsed.host.front() == '[' && parsed.host.back() == ']')
        parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
    if (auto port = u.part(CURLUPART_PORT)) parsed.port = std::atoll(port->c_str());
    parsed.text = std::move(*text);
    return parsed;
}

// The URL to connect to: "localhost" becomes 127.0.0.1, so that no name lookup can lead elsewhere.
std::string connectURL(const std::string& url) {
    CurlURL u;
    std::optional<std::string> out;
    if (u.set(url) && u.setPart(CURLUPART_HOST, "127.0.0.1")) out = u.part(CURLUPART_URL);
    return out.value_or(url);
}

std::string escapeHTML(std::string_view text) {
    std::string out = Text::replaceAll(text, "&", "&amp;");
    out = Text::replaceAll(out, "<", "&lt;");
    out = Text::replaceAll(out, ">", "&gt;");
    return Text::replaceAll(out, "\"", "&quot;");
}

LightweightTerminalManager::PreviewResponse jsonRefusal(const std::string& message) {
    return {400,
            {{"Content-Type", "application/json; charset=utf-8"}},
            "{\"ok\":false,\"error\":{\"message\":\"" + message + "\"}}"};
}

LightweightTerminalManager::PreviewResponse unreachablePage(int64_t port, const std::string& error) {
    const std::string p = std::to_string(port);
    std::string page =
        "<!doctype html><html><body style=\"font-family:-apple-system,sans-serif;padding:24px;"
        "color:#181B20;background:#F4F5F7\">\n<h3 style=\"margin-top:0\">本机端口 :" +
        p +
        " 暂未响应</h3>\n<p style=\"color:#5D6470\">请确认 Mac 上的本地开发服务器正在监听 <code>127.0.0.1:" +
        p + "</code>。</p>\n<pre style=\"font-size:12px;color:#666\">" + escapeHTML(error) +
        "</pre>\n</body></html>";
    return {502, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(page)};
}

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request for the next hop: 303 turns everything but HEAD into a body-less GET, 301 and 302 do so
// for POST (as browsers do); 307 and 308 repeat the request as it was.
void redirectRequest(HttpRequest& request, long status) {
    bool toGet = (status == 303 && request.method != "HEAD") ||
                 ((status == 301 || status == 302) && request.method == "POST");
    if (!toGet) return;
    request.method = "GET";
    request.body.clear();
    std::erase_if(request.headers, [](const auto& h) { return Text::asciiLower(h.first) == "content-type"; });
}

} // namespace

bool LoopbackOnlyRedirectDelegate::shouldFollow(const std::string& url) const {
    auto parsed = parseURL(url);
    if (!parsed) return false;
    if (parsed->scheme != "http" && parsed->scheme != "https") return false;
    bool loopbackName = parsed->host == "127.0.0.1" || parsed->host == "localhost" || parsed->host == "::1";
    return loopbackName && parsed->port == allowedPort_;
}

namespace LightweightTerminalManager {

PreviewResponse proxyLoopbackDevServer(int64_t port, const std::string& subpath,
                                       const std::optional<std::string>& query, const std::string& method,
                                       const std::map<std::string, std::string>& headers,
                                       const std::string& body, std::stop_token stop) {
    auto client = makeCurlHttpClient();
    return proxyLoopbackDevServer(*client, port, subpath, query, method, headers, body, stop);
}

PreviewResponse proxyLoopbackDevServer(HttpClient& client, int64_t port, const std::string& subpath,
                                       const std::optional<std::string>& query, const std::string& method,
                                       const std::map<std::string, std::string>& headers,
                                       const std::string& body, std::stop_token stop) {
    if (port < 1024 || port > 65535) return jsonRefusal("预览端口仅支持 1024-65535 范围的本机开发服务");
    std::string path = Text::startsWith(subpath, "/") ? subpath : "/" + subpath;
    std::string tail = query && !query->empty() ? "?" + *query : "";
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path + tail;
    // The path must stay a path: nothing in it may move the request off 127.0.0.1 and this port.
    auto parsed = parseURL(url);
    if (!parsed || parsed->host != "127.0.0.1" || parsed->port != port) return jsonRefusal("无效的预览路径");

    HttpRequest request;
    request.method = method;
    request.url = url;
    for (const auto& [name, value] : headers)
        if (!isWithheldHeader(name)) request.headers.emplace_back(name, value);
    if (!body.empty() && method != "GET" && method != "HEAD") request.body = body;
    request.connectTimeout = kRequestTimeout;
    request.idleTimeout = kRequestTimeout;
    request.followRedirects = false;

    const LoopbackOnlyRedirectDelegate delegate(static_cast<int>(port));
    const auto deadline = SteadyClock::now() + kResourceTimeout;
    std::string logicalURL = url; // the URL as the dev server named it (for relative redirects)
    for (int hop = 0;; ++hop) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0)
            return unreachablePage(port, request.method + " " + logicalURL + ": timed out");
        request.totalTimeout = left;
        HttpOutcome outcome = client.send(request, stop);
        if (!outcome.ok()) return unreachablePage(port, outcome.error->description());
        const HttpResponse& answer = outcome.response;

        if (auto location = answer.header("location"); location && isRedirectStatus(answer.status)) {
            auto next = parseURL(*location, &logicalURL);
            if (next && delegate.shouldFollow(next->text)) {
                if (hop >= kMaxRedirects)
                    return unreachablePage(port, request.method + " " + logicalURL + ": too many redirects");
                redirectRequest(request, answer.status);
                logicalURL = next->text;
                std::erase_if(request.headers,
                              [](const auto& h) { return Text::asciiLower(h.first) == "host"; });
                if (next->host == "localhost") {
                    request.url = connectURL(next->text);
                    request.headers.emplace_back("Host", "localhost:" + std::to_string(port));
                } else {
                    request.url = next->text;
                }
                continue;
            }
        }

        PreviewResponse out;
        out.status = answer.status > 0 ? static_cast<int>(answer.status) : 200;
        // A value with a line break or NUL in it would end the header early and start one of the dev
        // server's choosing in the gateway's answer: such a value is dropped.
        auto passable = [](const std::optional<std::string>& v) {
            return v && v->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
        };
        if (auto v = answer.header("content-type"); passable(v)) out.headers["Content-Type"] = *v;
        if (auto v = answer.header("cache-control"); passable(v)) out.headers["Cache-Control"] = *v;
        out.headers["X-Zerva-Preview-Port"] = std::to_string(port);
        out.body = answer.body;
        return out;
    }
}

} // namespace LightweightTerminalManager

} // namespace zerva
