#pragma once
// What `zervad` decides and prints, kept apart from its wiring so that it can be tested: the command-line
// options, the effective settings of a gateway run, the log line forms, the agent listing and the banner.
// Pure functions; any thread.
#include "core/models/AgentProfile.hpp"
#include "core/models/PylonLogEntry.hpp"
#include "core/models/ZervaConfig.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::ZervaCLI {

inline constexpr const char* kInvalidPortMessage = "Invalid --port value (must be 1..65535)";
// Printed on standard error when --no-auth is given: what it opens, and to whom.
inline constexpr const char* kNoAuthWarning =
    "Warning: --no-auth lets every device on the local network (private and link-local addresses) use this "
    "gateway without the pairing token: run agents and terminal commands, and read and write the workspaces' "
    "files.";

struct Options {
    std::optional<int> port; // from the first "--port N" or "--port=N"
    bool noAuth = false;
    bool mcp = false;
    bool scan = false;
    bool relay = false;               // accepted; the relay follows the stored cloud token alone
    bool help = false;                // "--help" or "-h"
    bool version = false;             // "--version" or "-v"
    std::vector<std::string> unknown; // ignored arguments, in order
    bool operator==(const Options&) const = default;
};

// Options are whole arguments in any order; unknown ones are collected and otherwise ignored. None when the
// first "--port" has no value or one that is not a decimal integer in 1...65535; the value of a later
// "--port" is passed over unread.
std::optional<Options> parseOptions(const std::vector<std::string>& arguments);

// "zervad: ignoring unknown options: a, b" (standard error); empty when there are none.
std::string unknownOptionsLine(const Options& options);

// The text of "--help": every option, the data folder `dataRoot` and the default port.
std::vector<std::string> usage(const std::string& dataRoot);

// "zervad " and the version.
std::string versionLine();

// A copy of the scanned configuration with this run's port and LAN trust: the "--port" value, else the
// stored port; LAN trust when "--no-auth" is given or allowLANNoAuth is stored. Never saved.
ZervaConfig effectiveConfig(ZervaConfig config, const Options& options);

// "[2025-03-01T08:15:30Z] [Source] message" (standard output).
std::string logLine(const PylonLogEntry& entry);
// "[Source] message" (standard error of the MCP mode).
std::string mcpLogLine(const PylonLogEntry& entry);

// "=== Detected Agents ===" and one line per agent: "[✓] id (Name) - enabled - note".
std::vector<std::string> scanListing(const std::vector<AgentProfile>& agents);

// The six banner lines for a gateway listening on `effective.port`, reached at `host`.
std::vector<std::string> banner(const ZervaConfig& effective, const std::string& host);

// The caption beside the first line of the pairing QR code.
inline constexpr std::string_view kPairingQRCaption = "Scan with Pylon to pair";

// The banner's pairing link drawn as a QR code (TerminalQRCode) that fits an 80x24 terminal, captioned.
std::vector<std::string> pairingQRCode(const ZervaConfig& effective, const std::string& host);

// Writes `line` and a line feed with one call, so lines from several threads never interleave.
void writeLine(std::FILE* stream, const std::string& line);
// Writes all lines with one call, so no other thread's line lands between them.
void writeLines(std::FILE* stream, const std::vector<std::string>& lines);

} // namespace zerva::ZervaCLI
