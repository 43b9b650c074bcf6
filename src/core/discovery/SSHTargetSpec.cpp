/*
 * Parses a typed ssh destination by peeling off the scheme, then the user up to the first '@',
 * then a numeric port after the last ':'; what remains is the host.
 */
#include "core/discovery/SSHTargetSpec.hpp"

#include "platform/DecimalInteger.hpp"
#include "platform/Text.hpp"


namespace zerva {

std::optional<RemoteTargetProfile> parseSSHTargetSpec(std::string_view spec, const std::string& source) {
    std::string text = Text::trim(spec);
    if (text.empty()) return std::nullopt;
    std::string_view rest = text;
    if (Text::startsWith(rest, "ssh://")) rest.remove_prefix(6);

    std::optional<std::string> user;
    // A blank user, as in "@box", counts as no user.
    if (auto at = rest.find('@'); at != std::string_view::npos) {
        std::string trimmed = Text::trim(rest.substr(0, at));
        if (!trimmed.empty()) user = std::move(trimmed);
        rest = rest.substr(at + 1);
    }
    std::string host(rest);
    std::optional<int64_t> port;
    // The colon is cut off only when digits follow: "box:2222" gives host "box" and port 2222,
    // while "box:abc" stays whole as the host.
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        if (auto parsed = parseDecimalDigits(rest.substr(colon + 1))) {
            port = parsed;
            host = std::string(rest.substr(0, colon));
        }
    }
    // Checked after the split, because a host such as "-x" in "me@-x" is not visible at the start
    // of the spec.
    if (host.empty() || !isSafeSSHWord(host)) return std::nullopt;
    if (user && !isSafeSSHWord(*user)) return std::nullopt;

    std::string endpoint = (user ? *user + "@" : std::string()) + host;
    if (port) endpoint += ":" + std::to_string(*port);
    RemoteTargetProfile target;
    target.id = "ssh:" + endpoint;
    target.label = endpoint;
    target.transport = RemoteTargetProfile::TransportKind::ssh;
    target.endpoint = endpoint;
    target.sshHost = host;
    target.sshPort = port;
    target.sshUser = user;
    target.source = source;
    return target;
}

} // namespace zerva
