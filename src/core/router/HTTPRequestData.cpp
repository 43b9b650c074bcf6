#include "core/router/HTTPRequestData.hpp"

#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>

namespace zerva {
namespace {

bool isLowercase(std::string_view name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return Text::lowercase(name) == name;
        if (c >= 'A' && c <= 'Z') return false;
    }
    return true;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Characters RFC 3986 allows in a path, query or fragment besides percent triplets.
bool isURLChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~': // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+': // sub-delims
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
        return true;
    default:
        return false;
    }
}

// True when `target` (beginning with "/") is a valid path, optional query and optional fragment.
bool isValidPathAndQuery(std::string_view target) {
    bool inFragment = false;
    for (size_t i = 0; i < target.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(target[i]);
        if (c == '%') {
            if (i + 2 >= target.size() || !isHex(target[i + 1]) || !isHex(target[i + 2])) return false;
            i += 2;
        } else if (c == '#') {
            if (inFragment) return false;
            inFragment = true;
        } else if (!isURLChar(c)) {
            return false;
        }
    }
    return true;
}

std::string decodedOrUnchanged(std::string_view text) {
    auto decoded = percentDecoded(text);
    return decoded ? std::move(*decoded) : std::string(text);
}

// A query name or value: forms write a space as "+" (a "+" itself comes as "%2B"). Only in the query; a
// "+" in the path is a plus.
std::string queryTextDecoded(std::string_view text) {
    if (text.find('+') == std::string_view::npos) return decodedOrUnchanged(text);
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return decodedOrUnchanged(spaced);
}

// Splits at `separator` like a collection split that may omit empty pieces and stops after `maxSplits`
// splits (the rest stays one piece, separators included).
std::vector<std::string_view> splitPieces(std::string_view text, char separator, size_t maxSplits,
                                          bool omitEmpty) {
    std::vector<std::string_view> result;
    size_t start = 0;
    for (size_t i = 0; i < text.size() && result.size() < maxSplits; ++i) {
        if (text[i] != separator) continue;
        if (!(omitEmpty && i == start)) result.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (start != text.size() || !omitEmpty) result.push_back(text.substr(start));
    return result;
}

} // namespace

HTTPRequestData::Target HTTPRequestData::parseTarget(std::string_view rawTarget) {
    std::string target(rawTarget);
    if (!Text::startsWith(target, "/")) target.insert(target.begin(), '/');

    Target result;
    if (isValidPathAndQuery(target)) {
        std::string_view rest(target);
        if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
        size_t question = rest.find('?');
        result.path = decodedOrUnchanged(rest.substr(0, question));
        if (question != std::string_view::npos && question + 1 < rest.size()) {
            for (std::string_view piece : splitPieces(rest.substr(question + 1), '&', SIZE_MAX, false)) {
                size_t eq = piece.find('=');
                if (eq == std::string_view::npos) {
                    result.queryItems.push_back({queryTextDecoded(piece), std::nullopt});
                } else {
                    result.queryItems.push_back(
                        {queryTextDecoded(piece.substr(0, eq)), queryTextDecoded(piece.substr(eq + 1))});
                }
            }
        }
        return result;
    }

    // Not a valid URL reference (a space, a bracket, a stray "%"): split by hand.
    size_t question = target.find('?');
    if (question == std::string::npos) {
        result.path = decodedOrUnchanged(target);
        return result;
    }
    result.path = decodedOrUnchanged(std::string_view(target).substr(0, question));
    std::string_view query = std::string_view(target).substr(question + 1);
    for (std::string_view piece : splitPieces(query, '&', SIZE_MAX, true)) {
        auto parts = splitPieces(piece, '=', 1, true);
        if (parts.empty()) continue;
        std::string name = queryTextDecoded(parts[0]);
        std::string value = parts.size() > 1 ? queryTextDecoded(parts[1]) : std::string();
        result.queryItems.push_back({std::move(name), std::move(value)});
    }
    return result;
}

HTTPRequestData::HTTPRequestData(std::string_view method, std::string rawTarget, HTTPHeaderMap headers,
                                 std::string body, std::optional<std::string> remoteHost)
    : method(Text::asciiUpper(method)), rawTarget(std::move(rawTarget)), headers(std::move(headers)),
      body(std::move(body)), remoteHost(std::move(remoteHost)) {
    Target target = parseTarget(this->rawTarget);
    path = std::move(target.path);
    queryItems = std::move(target.queryItems);
    // The server's parser hands names over lower-cased already: the map is rebuilt only when one is not.
    if (std::all_of(this->headers.begin(), this->headers.end(),
                    [](const auto& h) { return isLowercase(h.first); }))
        return;
    HTTPHeaderMap folded;
    for (auto& [name, value] : this->headers)
        folded[Text::lowercase(name)] = std::move(value);
    this->headers.swap(folded);
}

std::optional<std::string> HTTPRequestData::header(std::string_view name) const {
    auto it = headers.find(Text::lowercase(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> HTTPRequestData::query(std::string_view name) const {
    for (const auto& item : queryItems)
        if (item.name == name) return item.value;
    return std::nullopt;
}

} // namespace zerva
