/*
 * Turns the command line into Options, lays them over the stored configuration for one run, and
 * builds the text that the program prints. A start runs parseOptions first, then effectiveConfig,
 * and the resulting configuration feeds banner and pairingQRCode, which share one link builder so
 * that the printed link and the drawn one are the same. The text builders only return strings or
 * lines; output happens in writeLine and writeLines alone. No state is kept between calls.
 */
#include "daemon/ZervaCLI.hpp"

#include "core/net/PairingURI.hpp"
#include "daemon/TerminalQRCode.hpp"
#include "platform/Dates.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva::ZervaCLI {
namespace {

constexpr std::string_view kPortOption = "--port";

} // namespace

std::optional<Options> parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool portSeen = false;
    // Each pass settles one argument, or two for the form "--port N". A port value is gathered
    // first in either spelling and then checked in one place, so both spellings obey the same
    // rules.
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::optional<std::string> portValue;
        if (argument == kPortOption) {
            if (i + 1 == arguments.size()) {
                // A trailing "--port" without a value is an error only when no port came before
                // it: "--port 80 --port" still gives 80.
                if (!portSeen) return std::nullopt;
                continue;
            }
            // The next argument is taken as the value whatever it looks like, so in "--port
            // --scan" the text "--scan" is read as the port and the listing is not requested.
            portValue = arguments[++i];
        } else if (argument.starts_with(std::string(kPortOption) + "=")) {
            portValue = argument.substr(kPortOption.size() + 1);
        }
        if (portValue) {
            // The value has already been consumed here, so in "--port 80 --port x" the "x" is
            // dropped without being listed as unknown.
            if (portSeen) continue;
            portSeen = true;
            std::optional<int64_t> value = parseDecimalInteger(*portValue);
            // The range is checked on the 64-bit value, before the cast to int could narrow it:
            // 65535 passes, 0 and 65536 end the parse.
            if (!value || *value < 1 || *value > 65535) return std::nullopt;
            options.port = static_cast<int>(*value);
        } else if (argument == "--no-auth") {
            options.noAuth = true;
        } else if (argument == "--mcp") {
            options.mcp = true;
        } else if (argument == "--scan") {
            options.scan = true;
        } else if (argument == "--relay") {
            options.relay = true;
        } else if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version" || argument == "-v") {
            options.version = true;
        } else {
            // Matching is exact, so "--scan=1" and "--port8080" land here too and do not stop the
            // run.
            options.unknown.push_back(argument);
        }
    }
    return options;
}

std::string unknownOptionsLine(const Options& options) {
    if (options.unknown.empty()) return {};
    return "zervad: ignoring unknown option" + std::string(options.unknown.size() > 1 ? "s" : "") + ": " +
           Text::join(options.unknown, ", ");
}

std::vector<std::string> usage(const std::string& dataRoot) {
    // This text is written by hand: an option added to parseOptions needs its own line here.
    return {
        "Usage: zervad [--port N] [--no-auth] [--scan | --mcp] [--relay]",
        "",
        "Zerva's gateway: serves the coding agents installed on this machine to the Pylon phone app over",
        "HTTP and WebSocket on one port, until SIGINT, SIGTERM or SIGHUP.",
        "",
        "Options:",
        "  --port N, --port=N  listen on port N (1-65535) for this run; default: the port in config.json,",
        "                      18787 unless changed",
        "  --no-auth           trust the LAN for this run: no pairing token asked, none shown",
        "  --scan              list the detected agents and exit",
        "  --mcp               serve the built-in MCP server over standard input and output",
        "  --relay             accepted; the relay runs whenever a cloud access token is stored",
        "  -h, --help          print this text and exit",
        "  -v, --version       print the version and exit",
        "",
        "Data folder: " + dataRoot,
        "  ($XDG_CONFIG_HOME/Zerva, or ~/.config/Zerva; config.json holds the port and the pairing token)",
    };
}

std::string versionLine() {
    return std::string("zervad ") + ZERVA_VERSION;
}

ZervaConfig effectiveConfig(ZervaConfig config, const Options& options) {
    if (options.port) config.port = *options.port;
    // The option can only widen access: without "--no-auth" a stored true stays true.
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

namespace {

// Under LAN trust the token is left out of the link, in step with the banner, which does not print
// it either.
std::string pairingLink(const ZervaConfig& effective, const std::string& host) {
    std::optional<std::string> token;
    if (!effective.allowLANNoAuth) token = effective.pairingToken;
    return PairingURI::make(host, effective.port, token, effective.machineName, effective.pylonID, {},
                            std::nullopt, std::nullopt);
}

} // namespace

std::vector<std::string> banner(const ZervaConfig& effective, const std::string& host) {
    const bool lanTrust = effective.allowLANNoAuth;
    std::vector<std::string> enabled;
    // Only the enabled flag counts here, not whether the agent was detected; with none enabled the
    // Agents line ends blank.
    for (const AgentProfile& agent : effective.agents)
        if (agent.enabled) enabled.push_back(agent.id);
    std::string pairing = pairingLink(effective, host);
    return {
        "Zerva Daemon (zervad) running",
        "  Machine: " + effective.machineName,
        "  LAN URL: http://" + host + ":" + std::to_string(effective.port),
        "  Token:   " + (lanTrust ? std::string("(disabled via --no-auth)") : effective.pairingToken),
        "  Pair:    " + pairing,
        "  Agents:  " + Text::join(enabled, ", "),
    };
}

std::vector<std::string> pairingQRCode(const ZervaConfig& effective, const std::string& host) {
    // The banner's own link: with the end-to-end key as well it would not fit a 24-line terminal (the phone
    // reads the key from the gateway once paired). The caption stands beside the code's first line, so the
    // whole code shows in 23 lines.
    std::vector<std::string> code = TerminalQRCode::render(pairingLink(effective, host));
    // front() below needs at least one line; an empty result simply adds nothing to the banner.
    if (code.empty()) return {};
    // The first line already ends in a colour reset, so the caption appears in the terminal's own
    // colours.
    code.front() += "  " + std::string(kPairingQRCaption);
    return code;
}

void writeLine(std::FILE* stream, const std::string& line) {
    writeLines(stream, {line});
}

void writeLines(std::FILE* stream, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    // The lines are joined beforehand because stdio locks the stream for each call, not across
    // several; the flush then hands the text on at once, even when the stream is a pipe.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace zerva::ZervaCLI
