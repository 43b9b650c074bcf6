/*
 * Covers the daemon's command line: parsing options, merging them into the stored configuration,
 * and the text printed for the banner, agent scan, log and pairing code. Most tests build plain
 * values, call a static function of ZervaCLI and compare whole lines, so spacing and order are
 * part of what is fixed. Two more pieces are checked alongside: TerminationSignals, which has to
 * remember a signal that arrives before the wait, and TerminalQRCode, which packs two rows of
 * modules into one line of text.
 */
#include "daemon/TerminalQRCode.hpp"
#include "daemon/TerminationSignals.hpp"
#include "daemon/ZervaCLI.hpp"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

using namespace zerva;

TEST(ZervaCLI, ParseOptions) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        // The inner optional is empty when the arguments are accepted but name no port, as in the
        // first case.
        std::optional<std::optional<int>> port; // outer none: refused
    };
    // The first --port decides and later ones are not even validated, so "8080" followed by "abc"
    // passes. The value must lie in 1 to 65535; a leading plus or zero is fine, a leading space is
    // not. The argument after --port is taken as its value even if it looks like an option, and
    // --help does not excuse a bad port.
    const Case cases[] = {
        {{}, std::optional<int>()},
        {{"--port", "8080"}, 8080},
        {{"--port", "+8080"}, 8080},
        {{"--port", "08080"}, 8080},
        {{"--port", "1"}, 1},
        {{"--port", "65535"}, 65535},
        {{"--port", "8080", "--port", "9090"}, 8080},
        {{"--port", "8080", "--port", "abc"}, 8080},
        {{"--port=8080"}, 8080},
        {{"--port=8080", "--port", "abc"}, 8080},
        {{"--port", "8080", "--port"}, 8080},
        {{"--port"}, std::nullopt},
        {{"--scan", "--port"}, std::nullopt},
        {{"--port="}, std::nullopt},
        {{"--port=0"}, std::nullopt},
        {{"--port", "0"}, std::nullopt},
        {{"--port", "65536"}, std::nullopt},
        {{"--port", "-1"}, std::nullopt},
        {{"--port", "abc"}, std::nullopt},
        {{"--port", ""}, std::nullopt},
        {{"--port", " 80"}, std::nullopt},
        {{"--port", "99999999999999999999"}, std::nullopt},
        {{"--port", "--scan"}, std::nullopt},
        {{"--help", "--port", "abc"}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<ZervaCLI::Options> options = ZervaCLI::parseOptions(c.args);
        // Must stop the test on a mismatch, as the next step dereferences c.port.
        ASSERT_EQ(options.has_value(), c.port.has_value()) << ::testing::PrintToString(c.args);
        if (options) {
            EXPECT_EQ(options->port, *c.port) << ::testing::PrintToString(c.args);
        }
    }
    ZervaCLI::Options flags = *ZervaCLI::parseOptions(
        {"x", "--relay", "--mcp", "--no-auth", "--scan", "--NO-AUTH", "-h", "--version"});
    // Option names are case-sensitive, so --NO-AUTH ends up among the unknown ones, which keep the
    // order in which they were given.
    EXPECT_EQ(flags,
              (ZervaCLI::Options{std::nullopt, true, true, true, true, true, true, {"x", "--NO-AUTH"}}));
    EXPECT_EQ(ZervaCLI::unknownOptionsLine(flags), "zervad: ignoring unknown options: x, --NO-AUTH");
    // An option must match in full; starting with a known name is not enough, and noAuth stays
    // unset.
    ZervaCLI::Options near = *ZervaCLI::parseOptions({"--no-authx"});
    ZervaCLI::Options unknownOnly;
    unknownOnly.unknown = {"--no-authx"};
    EXPECT_EQ(near, unknownOnly);
    EXPECT_EQ(ZervaCLI::unknownOptionsLine(near), "zervad: ignoring unknown option: --no-authx");
    // Both are known options, and without unknown ones the line is empty.
    EXPECT_EQ(ZervaCLI::unknownOptionsLine(*ZervaCLI::parseOptions({"--help", "-v"})), "");
}

TEST(ZervaCLI, EffectiveConfigOverridesPortAndLANTrustOnly) {
    ZervaConfig stored;
    stored.port = 18787;
    stored.allowLANNoAuth = false;
    ZervaConfig plain = ZervaCLI::effectiveConfig(stored, {});
    EXPECT_EQ(plain, stored);
    ZervaCLI::Options given;
    given.port = 8080;
    given.noAuth = true;
    ZervaConfig changed = ZervaCLI::effectiveConfig(stored, given);
    EXPECT_EQ(changed.port, 8080);
    EXPECT_TRUE(changed.allowLANNoAuth);
    // Leaving out --no-auth does not revoke trust that is already stored: the option can only
    // switch it on.
    stored.allowLANNoAuth = true;
    EXPECT_TRUE(ZervaCLI::effectiveConfig(stored, {}).allowLANNoAuth);
}

TEST(ZervaCLI, BannerAndPairingLink) {
    ZervaConfig config;
    config.machineName = "Dev Box";
    config.port = 8080;
    config.pairingToken = "TOKEN";
    config.pylonID = "0F3A0000-AAAA-4BBB-8CCC-123456789ABC";
    config.agents = {AgentProfile("codex", AgentKind::codex), AgentProfile("claude", AgentKind::claudeCode),
                     AgentProfile("aider", AgentKind::aider)};
    // Enabling the first and third agent leaves claude out of the banner and shows that the
    // configured order is kept.
    config.agents[0].enabled = true;
    config.agents[2].enabled = true;
    // The space in the machine name is percent-encoded, while the host address goes in as it is.
    const std::string pair =
        "pylon3://pair?host=http://10.0.0.4:8080&name=Dev%20Box&pylon_id=" + config.pylonID;
    EXPECT_EQ(ZervaCLI::banner(config, "10.0.0.4"),
              (std::vector<std::string>{"Zerva Daemon (zervad) running", "  Machine: Dev Box",
                                        "  LAN URL: http://10.0.0.4:8080", "  Token:   TOKEN",
                                        "  Pair:    " + pair + "&token=TOKEN", "  Agents:  codex, aider"}));
    // With LAN trust on, the token disappears both from its own line and from the end of the
    // pairing link.
    config.allowLANNoAuth = true;
    for (AgentProfile& agent : config.agents)
        agent.enabled = false;
    std::vector<std::string> trusted = ZervaCLI::banner(config, "10.0.0.4");
    EXPECT_EQ(trusted[3], "  Token:   (disabled via --no-auth)");
    EXPECT_EQ(trusted[4], "  Pair:    " + pair);
    // With no agent enabled the line still appears, with nothing after its label.
    EXPECT_EQ(trusted[5], "  Agents:  ");
}

TEST(ZervaCLI, ScanListingAndLogLines) {
    AgentProfile codex("codex", AgentKind::codex);
    codex.detected = true;
    codex.enabled = true;
    codex.displayName = "Codex";
    codex.statusNote = "ready";
    AgentProfile aider("aider", AgentKind::aider);
    aider.displayName = "Aider";
    // An empty status note still leaves the separator and its trailing space at the end of the
    // line.
    EXPECT_EQ(ZervaCLI::scanListing({codex, aider}),
              (std::vector<std::string>{"=== Detected Agents ===", "[✓] codex (Codex) - enabled - ready",
                                        "[ ] aider (Aider) - disabled - "}));

    // The time carries a fraction of .75 to show that it is cut and not rounded: the line below
    // ends in second 30, not 31. The level appears in neither form of the line.
    PylonLogEntry entry{"id", Dates::fromUnixSeconds(1740816930.75), PylonLogEntry::Level::warning, "Auth",
                        "登录"};
    EXPECT_EQ(ZervaCLI::logLine(entry), "[2025-03-01T08:15:30Z] [Auth] 登录");
    EXPECT_EQ(ZervaCLI::mcpLogLine(entry), "[Auth] 登录");
}

TEST(TerminationSignals, ASignalCaughtBeforeTheWaitEndsIt) {
    // Has to exist before the signal is raised, since the default action of SIGTERM would end the
    // test process.
    TerminationSignals signals;
    std::raise(SIGTERM);
    EXPECT_EQ(signals.wait(), SIGTERM);
}

TEST(TerminalQRCode, TwoModuleRowsPerLineInsideAQuietZone) {
    // Version 1 (21 modules) with two quiet modules around: 25 columns, 25 rows in 13 lines.
    const std::vector<std::string> lines = TerminalQRCode::render("zerva");
    ASSERT_EQ(lines.size(), 13u);
    const std::string start = "\x1b[30;107m", end = "\x1b[0m";
    // A quiet line is 25 spaces between the colour codes: black on bright white, then a reset.
    const std::string blank = start + std::string(25, ' ') + end;
    EXPECT_EQ(lines[0], blank);
    EXPECT_EQ(lines[12], blank); // the last module row is quiet, and so is the half line below it
    // The top finder pattern's first two rows, from column 2: a dark edge over a dark-light-dark row.
    ASSERT_EQ(lines[1].rfind(start, 0), 0u);
    EXPECT_EQ(lines[1].substr(start.size(), 2), "  ");
    // Each block character takes three bytes in UTF-8, so seven modules are 21 bytes. The full
    // blocks at the ends are dark in both rows; the five between are dark in the upper row only.
    EXPECT_EQ(lines[1].substr(start.size() + 2, 7 * 3), "█▀▀▀▀▀█");
    EXPECT_TRUE(TerminalQRCode::render(std::string(8000, 'x')).empty()); // too long for any version
}

TEST(ZervaCLI, ThePairingQRCodeFitsAn80By24Terminal) {
    // The longest IPv4 address, a machine name of 12 characters and a fresh token: version 6, 23 lines.
    ZervaConfig config;
    config.machineName = "workstation1";
    const std::vector<std::string> code = ZervaCLI::pairingQRCode(config, "192.168.100.200");
    ASSERT_FALSE(code.empty());
    // Version 6 has 41 modules a side; with two quiet modules on each side that is 45 rows, or 23
    // lines, leaving one of the 24 free.
    EXPECT_LE(code.size(), 23u);
    const std::string start = "\x1b[30;107m", end = "\x1b[0m";
    const std::string caption = "  " + std::string(ZervaCLI::kPairingQRCaption);
    // The caption follows the reset code on the first line, so it is printed outside the code's
    // colours.
    ASSERT_TRUE(code.front().ends_with(end + caption)) << code.front();
    // Characters, not bytes: the half blocks take three bytes each.
    const std::string cells = code[1].substr(start.size(), code[1].size() - start.size() - end.size());
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so skipping them counts each block
    // character once.
    const auto columns = static_cast<size_t>(std::count_if(
        cells.begin(), cells.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    EXPECT_EQ(columns, 45u);
    EXPECT_LE(columns + caption.size(), 80u);
}
