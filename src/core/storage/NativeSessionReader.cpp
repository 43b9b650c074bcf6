#include "core/storage/NativeSessionReader.hpp"

#include "core/storage/SessionStore.hpp"
#include "platform/Text.hpp"

#include <optional>

namespace zerva::NativeSessionReader {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes; nullopt when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!Text::isValidUtf8(out)) return std::nullopt;
    return out;
}

bool isAuthorityChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~%!$&'()*+,;=:@[]").find(c) != std::string_view::npos;
}

// The path of a "file://" URL (the text after the scheme is `rest`), or nullopt when it is no valid URL.
std::optional<std::string> fileURLPath(std::string_view rest) {
    size_t pathStart = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, pathStart);
    for (char c : authority)
        if (!isAuthorityChar(c)) return std::nullopt;
    if (pathStart == std::string_view::npos) return std::string();
    std::string_view path = rest.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));
    return percentDecode(path);
}

} // namespace

std::string normalizePath(std::string_view input) {
    std::string path = Text::trim(input);
    if (path.empty()) return path;
    constexpr std::string_view scheme = "file://";
    if (Text::startsWith(path, scheme)) {
        std::string_view rest = std::string_view(path).substr(scheme.size());
        if (auto urlPath = fileURLPath(rest)) {
            path = *urlPath;
        } else {
            auto decoded = percentDecode(rest);
            path = decoded ? *decoded : std::string(rest);
        }
        // A URL without a path names no folder; expanding "" would turn it into the home folder.
        if (path.empty()) return path;
    }
    path = SessionStore::expandTilde(path);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool isSafeSessionID(std::string_view id) {
    std::string trimmed = Text::trim(id);
    if (trimmed.empty() || Text::graphemeCount(trimmed) > 256) return false;
    if (trimmed.find('/') != std::string::npos || trimmed.find('\\') != std::string::npos) return false;
    if (trimmed.find("..") != std::string::npos || trimmed.find('\0') != std::string::npos) return false;
    return true;
}

// The agents' own stores are not read yet: every lookup below finds nothing.

std::vector<PylonSession> listSessions(AgentKind, const std::string&, const std::optional<std::string>&) {
    return {};
}

std::optional<PylonSession> findSession(const std::string&, AgentKind, const std::string&) { return std::nullopt; }

std::optional<std::vector<PylonMessage>> loadMessages(const std::string&, AgentKind) { return std::nullopt; }

bool isDesktopSessionActivelyRunning(const std::string&, AgentKind) { return false; }

std::vector<std::string> discoveredWorkspaces(AgentKind) { return {}; }

std::vector<NativeQueuedPrompt> loadQueuedPrompts(const std::string&, AgentKind) { return {}; }

std::string desktopSessionFileFingerprint(const std::string&, AgentKind) { return ""; }

std::string nativeSessionIndexFingerprint(AgentKind) { return ""; }

} // namespace zerva::NativeSessionReader
