#include "daemon/ZervaCLI.hpp"

#include "core/net/PairingURI.hpp"
#include "platform/Dates.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva::ZervaCLI {
namespace {

bool has(const std::vector<std::string>& arguments, const char* option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

} // namespace

std::optional<Options> parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    auto port = std::find(arguments.begin(), arguments.end(), "--port");
    if (port != arguments.end() && std::next(port) != arguments.end()) {
        std::optional<int64_t> value = parseDecimalInteger(*std::next(port));
        if (!value || *value < 1 || *value > 65535) return std::nullopt;
        options.port = static_cast<int>(*value);
    }
    options.noAuth = has(arguments, "--no-auth");
    options.mcp = has(arguments, "--mcp");
    options.scan = has(arguments, "--scan");
    options.relay = has(arguments, "--relay");
    return options;
}

ZervaConfig effectiveConfig(ZervaConfig config, const Options& options) {
    if (options.port) config.port = *options.port;
    config.allowLANNoAuth = options.noAuth || config.allowLANNoAuth;
    return config;
}

std::string logLine(const PylonLogEntry& entry) {
    return "[" + Dates::toIso8601(entry.timestamp) + "] [" + entry.source + "] " + entry.message;
}

std::string mcpLogLine(const PylonLogEntry& entry) {
    return "[" + entry.source + "] " + entry.message;
}

std::vector<std::string> scanListing(const std::vector<AgentProfile>& agents) {
    std::vector<std::string> lines = {"=== Detected Agents ==="};
    for (const AgentProfile& agent : agents) {
        lines.push_back(std::string(agent.detected ? "[✓]" : "[ ]") + " " + agent.id + " (" +
                        agent.displayName + ") - " + (agent.enabled ? "enabled" : "disabled") + " - " +
                        agent.statusNote);
    }
    return lines;
}

std::vector<std::string> banner(const ZervaConfig& effective, const std::string& host) {
    const bool lanTrust = effective.allowLANNoAuth;
    std::vector<std::string> enabled;
    for (const AgentProfile& agent : effective.agents)
        if (agent.enabled) enabled.push_back(agent.id);
    std::optional<std::string> token;
    if (!lanTrust) token = effective.pairingToken;
    std::string pairing = PairingURI::make(host, effective.port, token, effective.machineName,
                                           effective.pylonID, {}, std::nullopt, std::nullopt);
    return {
        "Zerva Daemon (zervad) running",
        "  Machine: " + effective.machineName,
        "  LAN URL: http://" + host + ":" + std::to_string(effective.port),
        "  Token:   " + (lanTrust ? std::string("(disabled via --no-auth)") : effective.pairingToken),
        "  Pair:    " + pairing,
        "  Agents:  " + Text::join(enabled, ", "),
    };
}

void writeLine(std::FILE* stream, const std::string& line) {
    writeLines(stream, {line});
}

void writeLines(std::FILE* stream, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace zerva::ZervaCLI
