/*
 * Gathers the run targets for one agent kind, either from the user's ssh configuration or from the
 * Hermes gateways. The ssh text is first cut into Host blocks, then each block is expanded into
 * one target per concrete alias. An unreadable file or an unsupported kind ends in an empty list,
 * not an error. No state outlives a call.
 */
#include "core/discovery/RemoteTargetDiscovery.hpp"

#include "core/discovery/HermesSavedCredentials.hpp"
#include "core/models/RemoteTargetProfile.hpp"
#include "core/discovery/AgentFiles.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <set>

namespace zerva::RemoteTargetDiscovery {
namespace {

// One Host block. An unset optional means the block gave no usable value, and the target then
// falls back to the alias or goes without port or user.
struct Entry {
    std::vector<std::string> aliases;
    std::optional<std::string> hostName;
    std::optional<int64_t> port;
    std::optional<std::string> user;
};

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t begin = text.find_first_not_of(" \t", i);
        if (begin == std::string_view::npos) break;
        size_t end = text.find_first_of(" \t", begin);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(begin, end - begin));
        i = end;
    }
    return out;
}

// Settings attach to the most recent Host line. A block is pushed only when the next Host line or
// the end of the text closes it.
std::vector<Entry> readEntries(const std::string& text) {
    std::vector<Entry> entries;
    std::optional<Entry> open;
    for (const std::string& raw : Text::split(text, '\n')) {
        std::string_view line = raw;
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        const std::string trimmed = Text::trimChars(line, " \t\r\n");
        if (trimmed.empty()) continue;
        // OpenSSH separates keyword and argument by blanks and/or one "=": "Port 22", "Port=22", "Port = 22".
        const size_t cut = trimmed.find_first_of(" \t=");
        // The line is already trimmed, so a cut at 0 means it starts with "=" and has no keyword.
        if (cut == std::string::npos || cut == 0) continue;
        const std::string keyword = Text::asciiLower(trimmed.substr(0, cut));
        std::string_view rest = std::string_view(trimmed).substr(cut);
        // The min turns npos into the full length, since removing more than the view holds is
        // undefined.
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        // "Port = 22" goes from " = 22" to "= 22" here, then to " 22", and the trim below leaves
        // "22".
        if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
        const std::string value = Text::trimChars(rest, " \t\"'");
        if (value.empty()) continue;
        if (keyword == "host") {
            if (open) entries.push_back(std::move(*open));
            open = Entry{words(value), std::nullopt, std::nullopt, std::nullopt};
        } else if (!open) {
            // Settings ahead of the first Host line belong to no block and are dropped.
            continue;
        } else if (keyword == "hostname") {
            open->hostName = value;
        } else if (keyword == "port") {
            // A port that is not a decimal number leaves the field as it was.
            if (auto port = parseDecimalDigits(value)) open->port = port;
        } else if (keyword == "user") {
            open->user = value;
        }
    }
    if (open) entries.push_back(std::move(*open));
    return entries;
}

} // namespace

std::vector<RemoteTargetProfile> parseSSHConfig(const std::filesystem::path& file) {
    const std::optional<std::string> text = AgentFiles::readConfigText(file);
    if (!text) return {};
    std::vector<RemoteTargetProfile> targets;
    std::set<std::string> used;
    for (const Entry& entry : readEntries(*text)) {
        for (const std::string& alias : entry.aliases) {
            if (alias.empty() || alias.find_first_of("*?") != std::string::npos || alias.front() == '!')
                continue;
            // The first accepted block for an alias wins. The alias is recorded only after the
            // word check, so a block refused for its user does not stop a later one.
            if (used.count(alias)) continue;
            // ssh gets the alias and user as its destination argument: never one it could take for an option.
            if (!isSafeSSHWord(alias) || (entry.user && !isSafeSSHWord(*entry.user))) continue;
            used.insert(alias);
            const std::string host = entry.hostName.value_or(alias);
            const std::string hostPort = entry.port ? host + ":" + std::to_string(*entry.port) : host;
            RemoteTargetProfile target;
            target.id = "ssh:" + alias;
            // Alias "web" with HostName "build.local" and port 2222 is labelled "web
            // (build.local:2222)"; without a differing HostName the label is the bare alias.
            target.label = entry.hostName && *entry.hostName != alias ? alias + " (" + hostPort + ")" : alias;
            target.transport = RemoteTargetProfile::TransportKind::ssh;
            target.endpoint = entry.user ? *entry.user + "@" + hostPort : hostPort;
            // The alias is kept here, not the HostName, so that ssh can match the Host block
            // itself and apply its other settings.
            target.sshHost = alias;
            target.sshPort = entry.port;
            target.sshUser = entry.user;
            target.source = "SSH Config";
            targets.push_back(std::move(target));
        }
    }
    return targets;
}

std::vector<RemoteTargetProfile> discoverRemoteTargets(AgentKind kind,
                                                       const std::filesystem::path& homeDirectory) {
    switch (kind) {
    case AgentKind::antigravity:
    case AgentKind::codex:
        return parseSSHConfig(homeDirectory / ".ssh" / "config");
    case AgentKind::hermes:
        return discoverHermesRemoteGateways(homeDirectory);
    default:
        return {};
    }
}

} // namespace zerva::RemoteTargetDiscovery
