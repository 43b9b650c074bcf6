#include "core/router/PreviewRoutes.hpp"

#include "core/adapters/LoopbackOnlyRedirectDelegate.hpp"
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

// A previewed page is whatever the dev server (or whoever took its port) sends, so it must not run in the
// gateway's origin, where its scripts would call every route with the user's cookie. The sandbox gives it
// an opaque origin of its own; scripts, forms and pop-ups still work, so it behaves as a page.
constexpr const char* kPreviewSandbox =
    "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";

std::string percentDecoded(std::string_view text) {
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
    if (!decoded) return std::string(text);
    std::string out(decoded, static_cast<size_t>(length));
    curl_free(decoded);
    return out;
}

} // namespace

PreviewRoutes::PreviewRoutes(std::shared_ptr<ConfigStore> configStore, Defer defer)
    : configStore_(std::move(configStore)), defer_(std::move(defer)) {}

std::optional<HTTPResponseKind> PreviewRoutes::handle(const std::string& path,
                                                      const HTTPRequestData& request) const {
    if (Text::startsWith(path, kPreviewPrefix)) return preview(path, request);
    return std::nullopt;
}

HTTPResponseKind PreviewRoutes::preview(const std::string& path, const HTTPRequestData& request) const {
    std::string rest = path.substr(kPreviewPrefix.size());
    size_t slash = rest.find('/');
    std::string portText = rest.substr(0, slash);
    std::optional<int64_t> port = portText.empty() ? std::nullopt : parseDecimalInteger(portText);
    if (!port)
        return ZervaRouter::jsonResponse(
            400, Json{{"ok", false}, {"error", {{"message", "请提供有效端口，例如 /api/preview/3000/"}}}},
            {{"Content-Security-Policy", kPreviewSandbox}});
    std::string subpath = slash == std::string::npos ? "/" : "/" + rest.substr(slash + 1);

    std::optional<std::string> query;
    if (size_t mark = request.rawTarget.find('?'); mark != std::string::npos)
        query = withoutPairingToken(request.rawTarget.substr(mark + 1));

    return defer_([port = *port, subpath, query, method = request.method, headers = request.headers,
                   body = request.body](std::stop_token stop) {
        auto answer = LightweightTerminalManager::proxyLoopbackDevServer(port, subpath, query, method,
                                                                         headers, body, stop);
        answer.headers["Content-Length"] = std::to_string(answer.body.size());
        answer.headers["Content-Security-Policy"] = kPreviewSandbox;
        // The dev server's status goes on as it is; the reason phrase is always "OK".
        return HTTPResponseKind::buffered(answer.status, "OK", std::move(answer.headers),
                                          std::move(answer.body));
    });
}

std::string PreviewRoutes::withoutPairingToken(const std::string& query) const {
    const std::string token = configStore_->current().pairingToken;
    if (token.empty()) return query;
    std::vector<std::string> kept;
    bool dropped = false;
    for (auto& item : Text::split(query, '&')) {
        size_t eq = item.find('=');
        if (eq != std::string::npos && percentDecoded(item.substr(0, eq)) == "token" &&
            percentDecoded(item.substr(eq + 1)) == token) {
            dropped = true;
            continue;
        }
        kept.push_back(std::move(item));
    }
    return dropped ? Text::join(kept, "&") : query;
}

} // namespace zerva
