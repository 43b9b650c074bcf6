#include "core/models/RemoteTargetProfile.hpp"

#include "platform/Text.hpp"

#include <cctype>
#include <limits>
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

std::optional<TransportKind> transportKindFrom(std::string_view raw) {
    if (raw == "local") return TransportKind::local;
    if (raw == "ssh") return TransportKind::ssh;
    if (raw == "hermesHTTP") return TransportKind::hermesHTTP;
    return std::nullopt;
}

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

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Characters a strict URL parser accepts unescaped (unreserved, reserved and "%" escapes).
bool isUrlText(std::string_view s) {
    static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (std::isalnum(c)) continue;
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
            continue;
        }
        if (kAllowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// A whole decimal number with an optional sign that fits a 64-bit integer.
bool isDecimalInteger(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

struct SshUrl {
    std::string user;
    std::string host;
};

// "ssh://[user[:password]@]host[:port][/path]"; nullopt when not a valid URL or without a host.
std::optional<SshUrl> parseSshUrl(std::string_view endpoint) {
    constexpr std::string_view kScheme = "ssh://";
    if (!Text::startsWith(endpoint, kScheme) || !isUrlText(endpoint)) return std::nullopt;
    std::string_view rest = endpoint.substr(kScheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    SshUrl out;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        out.user = percentDecode(userInfo.substr(0, userInfo.find(':')));
        authority.remove_prefix(at + 1);
    }
    std::string_view hostPort = authority;
    std::string_view host;
    std::string_view port;
    if (Text::startsWith(hostPort, "[")) {
        auto close = hostPort.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = hostPort.substr(1, close - 1);
        std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        auto colon = hostPort.rfind(':');
        host = hostPort.substr(0, colon);
        if (colon != std::string_view::npos) port = hostPort.substr(colon + 1);
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    }
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    if (host.empty()) return std::nullopt;
    out.host = percentDecode(host);
    return out;
}

} // namespace

std::string RemoteTargetProfile::sshDestination() const {
    if (nonEmpty(sshUser) && nonEmpty(sshHost)) return *sshUser + "@" + *sshHost;
    if (nonEmpty(sshHost)) return *sshHost;
    if (auto url = parseSshUrl(endpoint)) return url->user.empty() ? url->host : url->user + "@" + url->host;
    if (auto colon = endpoint.rfind(':'); colon != std::string::npos) {
        if (isDecimalInteger(std::string_view(endpoint).substr(colon + 1))) return endpoint.substr(0, colon);
    }
    return endpoint;
}

Json RemoteTargetProfile::jsonDict() const {
    Json d = Json::object();
    d["id"] = id;
    d["label"] = label;
    d["transport"] = std::string(rawValue(transport));
    d["endpoint"] = endpoint;
    d["source"] = source;
    if (nonEmpty(sshHost)) d["ssh_host"] = *sshHost;
    if (sshPort) d["ssh_port"] = *sshPort;
    if (nonEmpty(sshUser)) d["ssh_user"] = *sshUser;
    if (nonEmpty(defaultCwd)) d["default_cwd"] = *defaultCwd;
    if (nonEmpty(authMode)) d["auth_mode"] = *authMode;
    if (nonEmpty(savedToken)) d["has_saved_auth"] = true;
    return d;
}

Json RemoteTargetProfile::authenticatedJSONDict() const {
    Json d = jsonDict();
    if (nonEmpty(savedToken)) {
        d["saved_token"] = *savedToken;
        d["auth_header_mode"] = authHeaderMode.value_or("bearer");
    }
    return d;
}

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
    t = std::move(out);
}

std::string machineNameFromHostName(std::string_view hostName) {
    std::string name = Text::trim(Text::replaceAll(hostName, ".local", ""));
    return name.empty() ? std::string("My Mac") : name;
}

const std::string& defaultMachineName() {
    static const std::string name = [] {
        char buf[256] = {};
        if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
        return machineNameFromHostName(buf);
    }();
    return name;
}

} // namespace zerva
