/*
 * Splits URLs into their parts, decodes percent escapes and hides credentials in texts meant to be
 * shown. Parsing and masking both hand the text to libcurl through CurlURL with unknown schemes
 * allowed, but differ when it refuses: parsing returns none, masking falls back to a plain search
 * for user information. Masking edits the parsed URL part by part and takes the rewritten text
 * only when something was hidden. The functions share nothing but constants.
 */
#include "platform/URLParts.hpp"

#include "platform/CurlURL.hpp"
#include "platform/Text.hpp"

#include <array>

namespace zerva {

namespace {

constexpr std::string_view kMask = "***";

// Parts of query parameter names that mark a credential.
constexpr std::array<std::string_view, 9> kCredentialNames = {
    "key", "token", "secret", "password", "passwd", "pwd", "auth", "sig", "credential"};

// Looks for the listed parts anywhere in the lower-cased name, so "API_Key" matches through "key".
bool namesCredential(std::string_view name) {
    const std::string lower = Text::asciiLower(name);
    for (std::string_view part : kCredentialNames)
        if (Text::contains(lower, part)) return true;
    return false;
}

// The query with the values of credential parameters masked; `changed` tells whether any was.
std::string maskedQuery(std::string_view query, bool& changed) {
    std::string out;
    size_t start = 0;
    // With "<=" a query ending in "&" still yields its last, empty item, so "a=1&" keeps its final
    // "&".
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view item = query.substr(start, end - start);
        const size_t equals = item.find('=');
        // The test on `start` covers an empty first item: in "&a=1" `out` is still empty when the
        // second item begins, yet its "&" must be written.
        if (!out.empty() || start > 0) out += '&';
        // An item without "=" or with nothing after it has no value to hide and is copied as it
        // stands.
        if (equals != std::string_view::npos && equals + 1 < item.size() &&
            namesCredential(item.substr(0, equals))) {
            out.append(item.substr(0, equals + 1)).append(kMask);
            changed = true;
        } else {
            out.append(item);
        }
        start = end + 1;
    }
    return out;
}

// A text no URL parser accepts may still carry "scheme://user:password@": mask that much.
std::string maskedUnparsed(std::string_view text) {
    const size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) return std::string(text);
    const size_t start = scheme + 3;
    const size_t end = std::min(text.find_first_of("/?#", start), text.size());
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, start)) + std::string(kMask) + std::string(text.substr(start + at));
}

} // namespace

std::optional<URLParts> URLParts::parse(std::string_view text) {
    CurlURL url;
    if (!url.set(std::string(text), CURLU_NON_SUPPORT_SCHEME)) return std::nullopt;
    URLParts out;
    out.scheme = url.part(CURLUPART_SCHEME).value_or("");
    out.user = url.part(CURLUPART_USER, CURLU_URLDECODE).value_or("");
    out.password = url.part(CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
    out.host = url.part(CURLUPART_HOST, CURLU_URLDECODE).value_or("");
    // "[::1]" becomes "::1".
    if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    if (auto port = url.part(CURLUPART_PORT)) out.port = std::stoll(*port); // the parser checked the digits
    out.path = url.part(CURLUPART_PATH).value_or("");
    out.query = url.part(CURLUPART_QUERY).value_or("");
    out.fragment = url.part(CURLUPART_FRAGMENT).value_or("");
    return out;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist: "%4" ends here, while "%41" goes on to 4 * 16 + 1 = 65, the
        // letter "A".
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = Text::hexDigitValue(text[i + 1]), lo = Text::hexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked only on the whole result, because one character may span several escapes, as in
    // "%C3%A9".
    if (!Text::isValidUtf8(out)) return std::nullopt;
    return out;
}

std::string maskedURL(std::string_view text) {
    // Without "@" or "?" there is nothing to mask, and most texts are such plain URLs.
    if (text.find_first_of("@?") == std::string_view::npos) return std::string(text);
    CurlURL url;
    if (!url.set(std::string(text), CURLU_NON_SUPPORT_SCHEME)) return maskedUnparsed(text);
    bool changed = false;
    if (url.part(CURLUPART_USER) || url.part(CURLUPART_PASSWORD)) {
        changed = url.setPart(CURLUPART_USER, std::string(kMask)) && url.setPart(CURLUPART_PASSWORD, {});
        // A half-edited URL is never returned: when a part cannot be set, the original text is
        // masked by search instead.
        if (!changed) return maskedUnparsed(text);
    }
    if (auto query = url.part(CURLUPART_QUERY); query && !query->empty()) {
        bool masked = false;
        const std::string safe = maskedQuery(*query, masked);
        if (masked && !url.setPart(CURLUPART_QUERY, safe)) return maskedUnparsed(text);
        changed = changed || masked;
    }
    // The parser rewrites a little (a "/" after a bare host): only a masked URL takes its form.
    if (!changed) return std::string(text);
    std::optional<std::string> out = url.part(CURLUPART_URL);
    if (!out) return maskedUnparsed(text);
    // The emptied password leaves its ":" behind.
    const std::string emptied = "://" + std::string(kMask) + ":@";
    if (const size_t at = out->find(emptied); at != std::string::npos) out->erase(at + 3 + kMask.size(), 1);
    return *out;
}

} // namespace zerva
