/*
 * Answers dev-server previews in two stages. On the gateway's listener handle() either sends a
 * direct caller to the preview listener with a fresh code, or forwards the request under the
 * sandbox policy. On the preview listener handlePreviewListener() settles the address first, then
 * trades a code for a session cookie or checks the cookie, and only then forwards. parse() feeds
 * both, and cuts the gateway's own items from the query on the way. forward() strips the headers
 * and runs the dev-server request as a deferred job, so its result comes later than the return.
 */
#include "core/router/PreviewRoutes.hpp"

#include "core/adapters/LoopbackOnlyRedirectDelegate.hpp"
#include "core/router/PreviewCredentials.hpp"
#include "core/router/RequestAdmission.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/Text.hpp"

#include <curl/curl.h>
#include <utility>
#include <vector>

namespace zerva {
namespace {

constexpr std::string_view kPreviewPrefix = "/api/preview/";

// A page that reaches us over a road the preview listener is not on still must not run in the gateway's
// origin: the sandbox gives it an opaque origin of its own; scripts, forms and pop-ups still work.
constexpr const char* kPreviewSandbox =
    "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";

// Falls back to the text as it stands when libcurl returns null. libcurl takes a length of 0 as a
// request to measure the text up to its NUL, so an empty view must still point at terminated text,
// as the std::string pieces passed here do.
std::string percentDecoded(std::string_view text) {
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
    if (!decoded) return std::string(text);
    std::string out(decoded, static_cast<size_t>(length));
    curl_free(decoded);
    return out;
}

std::string rawPathOf(const std::string& rawTarget) {
    return rawTarget.substr(0, rawTarget.find('?'));
}

// The preview listener's own answers carry no sandbox and no open CORS.
HTTPResponseKind listenerRefusal(int status, const std::string& message) {
    HTTPResponseKind answer = ZervaRouter::errorResponse(status, message);
    answer.eraseHeader("Access-Control-Allow-Origin");
    return answer;
}

// 307: a request of any method goes on as it was, body and all.
HTTPResponseKind redirect(const std::string& location, HTTPHeaderMap extra = {}) {
    HTTPHeaderMap headers{{"Location", location},
                          {"Content-Length", "0"},
                          {"Cache-Control", "no-store"},
                          // The address may hold a code (or came from one holding the token): no page
                          // after it learns it.
                          {"Referrer-Policy", "no-referrer"}};
    // merge keeps a header that is already there, so `extra` can add to the four above but not
    // replace them.
    headers.merge(extra);
    return HTTPResponseKind::buffered(307, "Temporary Redirect", std::move(headers), "");
}

std::string withQuery(std::string path, const std::string& query) {
    if (!query.empty()) path += "?" + query;
    return path;
}

} // namespace

PreviewRoutes::PreviewRoutes(std::shared_ptr<ConfigStore> configStore, Defer defer,
                             PreviewCredentials& credentials, uint16_t listenerPort)
    : configStore_(std::move(configStore)), defer_(std::move(defer)), credentials_(credentials),
      listenerPort_(listenerPort) {}

// The path must already start with kPreviewPrefix, since the prefix is cut off unchecked.
// "/api/preview/3000/a/b" gives port 3000 and subpath "/a/b"; "/api/preview/3000" has no slash
// after the port and gives subpath "/" and an empty rawRest.
std::optional<PreviewRoutes::Target> PreviewRoutes::parse(const std::string& path,
                                                          const HTTPRequestData& request) const {
    std::string rest = path.substr(kPreviewPrefix.size());
    size_t slash = rest.find('/');
    std::string portText = rest.substr(0, slash);
    std::optional<int64_t> port = portText.empty() ? std::nullopt : parseDecimalInteger(portText);
    if (!port) return std::nullopt;
    Target target;
    target.port = *port;
    target.subpath = slash == std::string::npos ? "/" : "/" + rest.substr(slash + 1);
    // The raw form is kept beside the decoded one so that a redirect repeats the escapes as the
    // client sent them.
    const std::string rawPath = rawPathOf(request.rawTarget);
    if (size_t at = rawPath.find(kPreviewPrefix); at != std::string::npos) {
        size_t rawSlash = rawPath.find('/', at + kPreviewPrefix.size());
        if (rawSlash != std::string::npos) target.rawRest = rawPath.substr(rawSlash);
    }
    // A target with no '?' leaves the query unset, while a bare '?' gives an empty one.
    if (size_t mark = request.rawTarget.find('?'); mark != std::string::npos)
        target.query = withoutGatewayItems(request.rawTarget.substr(mark + 1));
    return target;
}

std::optional<HTTPResponseKind> PreviewRoutes::handle(const std::string& path,
                                                      const HTTPRequestData& request) const {
    if (!Text::startsWith(path, kPreviewPrefix)) return std::nullopt;
    std::optional<Target> target = parse(path, request);
    if (!target)
        return ZervaRouter::jsonResponse(
            400, Json{{"ok", false}, {"error", {{"message", "请提供有效端口，例如 /api/preview/3000/"}}}},
            {{"Content-Security-Policy", kPreviewSandbox}});
    if (RequestAdmission::roadOf(request) != RequestAdmission::Road::direct)
        return forward(*target, request, true);
    return redirectToListener(*target, request);
}

HTTPResponseKind PreviewRoutes::redirectToListener(const Target& target,
                                                   const HTTPRequestData& request) const {
    const HTTPHeaderMap sandbox{{"Content-Security-Policy", kPreviewSandbox}};
    if (listenerPort_ == 0)
        return ZervaRouter::jsonResponse(503, {{"ok", false}, {"error", {{"message", "预览入口未启动"}}}},
                                         sandbox);
    std::optional<std::string> hostHeader = request.header("host");
    std::optional<RequestAdmission::HostAndPort> host =
        hostHeader ? RequestAdmission::parseHostHeader(*hostHeader) : std::nullopt;
    if (!host)
        return ZervaRouter::jsonResponse(
            400, {{"ok", false}, {"error", {{"message", "缺少 Host，无法打开预览"}}}}, sandbox);
    // The phone reached the gateway by this name, so it reaches the preview listener by it too.
    const std::string name = Text::contains(host->host, ":") ? "[" + host->host + "]" : host->host;
    // Issued after the port and Host checks, so a refused request leaves no code behind.
    const std::string code = credentials_.issueCode(target.port, configStore_->snapshot()->pairingToken);
    // With the code CODE, "a=1" becomes "a=1&zerva_preview_code=CODE", and an empty query gets no
    // leading '&'.
    std::string query = target.query.value_or("");
    query += (query.empty() ? "" : "&") + std::string(PreviewCredentials::kCodeQueryName) + "=" + code;
    const std::string location = "http://" + name + ":" + std::to_string(listenerPort_) +
                                 withQuery(std::string(kPreviewPrefix) + std::to_string(target.port) +
                                               (target.rawRest.empty() ? "/" : target.rawRest),
                                           query);
    return redirect(location, sandbox);
}

HTTPResponseKind PreviewRoutes::handlePreviewListener(const HTTPRequestData& request) const {
    if (!Text::startsWith(request.path, kPreviewPrefix))
        return listenerRefusal(404, "Not found: " + request.path);
    std::optional<Target> target = parse(request.path, request);
    if (!target) return listenerRefusal(400, "请提供有效端口，例如 /api/preview/3000/");
    // The cookie's path is the port's canonical one: any other spelling is sent there first.
    const std::string base = std::string(kPreviewPrefix) + std::to_string(target->port) + "/";
    // `base` ends in a slash and rawRest starts with one, so one is dropped: "/a" gives
    // "/api/preview/3000/a", and a path without a rest gets the closing slash the cookie's Path
    // needs to match.
    const std::string canonical = target->rawRest.empty() ? base : base + target->rawRest.substr(1);
    const std::string rawQuery = request.rawTarget.find('?') == std::string::npos
                                     ? ""
                                     : request.rawTarget.substr(request.rawTarget.find('?') + 1);
    // The query goes along untouched, code included, and nothing has been redeemed yet, so this
    // redirect does not cost the client its code. Redeeming before this step would spend it on a
    // request that is only sent elsewhere.
    if (rawPathOf(request.rawTarget) != canonical) return redirect(withQuery(canonical, rawQuery));

    const std::string token = configStore_->snapshot()->pairingToken;
    // A code outranks the cookie: a request with a spent code gets 401 even if its cookie is good.
    // That is why a page load is redirected below to an address without it, or a reload would
    // fail.
    if (std::optional<std::string> code = request.query(PreviewCredentials::kCodeQueryName)) {
        std::optional<std::string> session = credentials_.redeem(*code, target->port, token);
        if (!session) return listenerRefusal(401, "预览链接已失效，请重新打开预览");
        // Path keeps the sessions of different dev-server ports apart under one cookie name, and
        // Max-Age equals the session's lifetime in the table. Use extends neither.
        const std::string cookie =
            std::string(PreviewCredentials::kCookieName) + "=" + *session + "; Path=" + base +
            "; Max-Age=" + std::to_string(PreviewCredentials::kSessionLifetime.count()) +
            "; HttpOnly; SameSite=Lax";
        // A page load goes on to the address without the code; any other method is answered at once.
        if (request.method == "GET")
            return redirect(withQuery(canonical, target->query.value_or("")), {{"Set-Cookie", cookie}});
        HTTPResponseKind answer = forward(*target, request, false);
        answer.setHeader("Set-Cookie", cookie);
        return answer;
    }
    if (!admits(request)) return listenerRefusal(401, "预览凭据无效或已过期，请重新打开预览");
    return forward(*target, request, false);
}

// Tests the prefix itself because parse() relies on it. A code in the query decides alone, with no
// fallback to the cookie, which matches the order in handlePreviewListener().
bool PreviewRoutes::admits(const HTTPRequestData& request) const {
    if (!Text::startsWith(request.path, kPreviewPrefix)) return false;
    std::optional<Target> target = parse(request.path, request);
    if (!target) return false;
    const std::string token = configStore_->snapshot()->pairingToken;
    // A code is spent by the route, not by this check.
    if (std::optional<std::string> code = request.query(PreviewCredentials::kCodeQueryName))
        return credentials_.holdsCode(*code, target->port, token);
    std::optional<std::string> cookies = request.header("cookie");
    std::optional<std::string> session =
        cookies ? ZervaRouter::extractCookie(PreviewCredentials::kCookieName, *cookies) : std::nullopt;
    return session && credentials_.admits(*session, target->port, token);
}

HTTPResponseKind PreviewRoutes::forward(const Target& target, const HTTPRequestData& request,
                                        bool sandboxed) const {
    HTTPHeaderMap headers;
    // The page's own origin may name itself to the dev server; nothing else may (a Referer from the
    // gateway's origin can hold the token).
    const std::string ownOrigin = "http://" + request.header("host").value_or("") + "/";
    for (const auto& [name, value] : request.headers) {
        if (name == "proxy-authorization" || name == "authorization" || name == "cookie") continue;
        // A Referer is kept just on the preview listener and just from this origin. The slash that
        // ends ownOrigin matters: with the host "box:81", a Referer from "box:8100" would
        // otherwise pass as a prefix match.
        if (name == "referer" && (sandboxed || !Text::startsWith(value, ownOrigin))) continue;
        headers.emplace(name, value);
    }
    // The job may run after this call has returned, so it owns copies of all it needs and captures
    // neither `request` nor `target`.
    return defer_([port = target.port, subpath = target.subpath, query = target.query,
                   method = request.method, headers = std::move(headers), body = request.body,
                   sandboxed](std::stop_token stop) {
        auto answer = LightweightTerminalManager::proxyLoopbackDevServer(port, subpath, query, method,
                                                                         headers, body, stop);
        answer.headers["Content-Length"] = std::to_string(answer.body.size());
        if (sandboxed) answer.headers["Content-Security-Policy"] = kPreviewSandbox;
        // The dev server's status goes on as it is; the reason phrase is always "OK".
        return HTTPResponseKind::buffered(answer.status, "OK", std::move(answer.headers),
                                          std::move(answer.body));
    });
}

// Names and values are compared decoded but kept raw, so "tok%65n=T" is dropped when the pairing
// token is T, while the kept items go on byte for byte. A "token" item with another value stays,
// as it may be the dev server's own; with an empty pairing token no "token" item is dropped. A
// preview code goes whatever its value.
std::string PreviewRoutes::withoutGatewayItems(const std::string& query) const {
    const std::string token = configStore_->snapshot()->pairingToken;
    std::vector<std::string> kept;
    bool dropped = false;
    for (auto& item : Text::split(query, '&')) {
        size_t eq = item.find('=');
        const std::string name = percentDecoded(item.substr(0, eq));
        const bool pairingToken = eq != std::string::npos && !token.empty() && name == "token" &&
                                  percentDecoded(item.substr(eq + 1)) == token;
        if (pairingToken || name == PreviewCredentials::kCodeQueryName) {
            dropped = true;
            continue;
        }
        kept.push_back(std::move(item));
    }
    return dropped ? Text::join(kept, "&") : query;
}

} // namespace zerva
