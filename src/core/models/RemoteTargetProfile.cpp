/*
 * Describes where a turn runs and gives that description three outward forms: a destination for
 * ssh, a snake_case view for clients and the stored camelCase form. sshDestination derives the
 * destination from the fields, and sshDestinationProblem tests that same result, so the check and
 * the argument cannot drift apart. The saved token stays out of the stored form and the plain
 * client view; authenticatedJSONDict adds it.
 */
#include "core/models/RemoteTargetProfile.hpp"

#include "platform/DecimalInteger.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <unistd.h>

namespace zerva {

using TransportKind = RemoteTargetProfile::TransportKind;

std::string_view rawValue(TransportKind transport) {
    switch (transport) {
    case TransportKind::local:
        return "local";
    case TransportKind::ssh:
        return "ssh";
    case TransportKind::hermesHTTP:
        return "hermesHTTP";
    }
    return "local";
}

// Exact and case-sensitive: "SSH" gives nullopt. The spellings repeat those in rawValue, so both
// have to change together.
std::optional<TransportKind> transportKindFrom(std::string_view raw) {
    if (raw == "local") return TransportKind::local;
    if (raw == "ssh") return TransportKind::ssh;
    if (raw == "hermesHTTP") return TransportKind::hermesHTTP;
    return std::nullopt;
}

// `endpoint` and the SSH fields stay empty, so sshDestination() gives an empty string for this
// target.
RemoteTargetProfile RemoteTargetProfile::localTarget(std::string_view machineName) {
    RemoteTargetProfile t;
    t.id = "local";
    t.label = "本机 (" + std::string(machineName) + ")";
    t.transport = TransportKind::local;
    t.source = "本机";
    return t;
}

namespace {

bool nonEmpty(const std::optional<std::string>& s) {
    return s && !s->empty();
}

} // namespace

std::string RemoteTargetProfile::sshDestination() const {
    if (nonEmpty(sshUser) && nonEmpty(sshHost)) return *sshUser + "@" + *sshHost;
    if (nonEmpty(sshHost)) return *sshHost;
    if (Text::startsWith(endpoint, "ssh://"))
        if (auto url = URLParts::parse(endpoint); url && !url->host.empty())
            return url->user.empty() ? url->host : url->user + "@" + url->host;
    if (auto colon = endpoint.rfind(':'); colon != std::string::npos) {
        // Cuts only when a number follows the last colon: "box:22" gives "box", while "box:work"
        // stays whole.
        if (parseDecimalInteger(std::string_view(endpoint).substr(colon + 1))) return endpoint.substr(0, colon);
    }
    return endpoint;
}

bool isSafeSSHWord(std::string_view word) {
    if (word.empty() || word.front() == '-') return false;
    // Works on code points, because bytes 0x80 to 0x9F also occur inside ordinary UTF-8 letters:
    // "À" is C3 80 and passes, while the control character U+0080 does not.
    for (char32_t c : Text::codepoints(word)) {
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
        if (Text::isWhitespaceCodepoint(c)) return false;
    }
    return true;
}

std::optional<std::string> RemoteTargetProfile::sshDestinationProblem() const {
    const std::string destination = sshDestination();
    if (destination.empty()) return std::nullopt;
    // Both halves are tested, since the leading "-" in the host of "bob@-x" is hidden from a test
    // of the whole. An empty half fails too, as in "@box".
    const size_t at = destination.rfind('@');
    const bool usable = at == std::string::npos
                            ? isSafeSSHWord(destination)
                            : isSafeSSHWord(std::string_view(destination).substr(0, at)) &&
                                  isSafeSSHWord(std::string_view(destination).substr(at + 1));
    if (usable) return std::nullopt;
    return "SSH 目标无效：主机名或用户名不能以“-”开头，也不能包含空白或控制字符，已拒绝启动 ssh。";
}

Json RemoteTargetProfile::jsonDict() const {
    Json d = Json::object();
    d["id"] = id;
    d["label"] = label;
    d["transport"] = std::string(rawValue(transport));
    d["endpoint"] = maskedURL(endpoint); // a password written into a gateway address is not shown
    d["source"] = source;
    // Empty optionals are left out like unset ones, while the port is written whenever it is set.
    if (nonEmpty(sshHost)) d["ssh_host"] = *sshHost;
    if (sshPort) d["ssh_port"] = *sshPort;
    if (nonEmpty(sshUser)) d["ssh_user"] = *sshUser;
    if (nonEmpty(defaultCwd)) d["default_cwd"] = *defaultCwd;
    if (nonEmpty(authMode)) d["auth_mode"] = *authMode;
    if (nonEmpty(savedToken)) d["has_saved_auth"] = true;
    return d;
}

// The result holds the token in plain text, so it must not stand in for jsonDict(). The endpoint
// stays masked here as well.
Json RemoteTargetProfile::authenticatedJSONDict() const {
    Json d = jsonDict();
    if (nonEmpty(savedToken)) {
        d["saved_token"] = *savedToken;
        d["auth_header_mode"] = authHeaderMode.value_or("bearer");
    }
    return d;
}

// The endpoint is stored unmasked, since from_json has to get the real address back. Optionals
// that are set but empty are written too, unlike in jsonDict().
void to_json(Json& j, const RemoteTargetProfile& t) {
    j = Json::object();
    j["id"] = t.id;
    j["label"] = t.label;
    j["transport"] = std::string(rawValue(t.transport));
    j["endpoint"] = t.endpoint;
    j["source"] = t.source;
    if (t.sshHost) j["sshHost"] = *t.sshHost;
    if (t.sshPort) j["sshPort"] = *t.sshPort;
    if (t.sshUser) j["sshUser"] = *t.sshUser;
    if (t.defaultCwd) j["defaultCwd"] = *t.defaultCwd;
    if (t.authMode) j["authMode"] = *t.authMode;
}

void from_json(const Json& j, RemoteTargetProfile& t) {
    RemoteTargetProfile out;
    out.id = strict::reqString(j, "id");
    out.label = strict::reqString(j, "label");
    std::string transport = strict::reqString(j, "transport");
    auto kind = transportKindFrom(transport);
    if (!kind) throw DecodeError("key \"transport\": unknown transport \"" + transport + "\"");
    out.transport = *kind;
    out.endpoint = strict::reqString(j, "endpoint");
    out.sshHost = strict::optString(j, "sshHost");
    out.sshPort = strict::optInt(j, "sshPort");
    out.sshUser = strict::optString(j, "sshUser");
    out.defaultCwd = strict::optString(j, "defaultCwd");
    out.authMode = strict::optString(j, "authMode");
    out.source = strict::reqString(j, "source");
    // Replaces the whole profile, so a token that `t` held before is gone; a throw above leaves
    // `t` untouched.
    t = std::move(out);
}

std::string machineNameFromHostName(std::string_view hostName) {
    // Removes ".local" wherever it stands: "studio.local" becomes "studio" and "a.local.lan"
    // becomes "a.lan".
    std::string name = Text::trim(Text::replaceAll(hostName, ".local", ""));
    return name.empty() ? std::string("My Mac") : name;
}

const std::string& defaultMachineName() {
    // A host name changed later is not seen until the process restarts.
    static const std::string name = [] {
        char buf[256] = {};
        // The zeroed buffer and a length one short of it keep a terminator even if a long name is
        // cut. A failed call gives an empty name and so "My Mac".
        if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
        return machineNameFromHostName(buf);
    }();
    return name;
}

} // namespace zerva
