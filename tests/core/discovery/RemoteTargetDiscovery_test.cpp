/*
 * Checks how remote targets are read from an SSH client config and from Hermes gateway files, each
 * written into a temporary home folder first. The SSH tests pass their profiles through shape(),
 * which checks the fields common to SSH entries and reduces each profile to an Expected that gtest
 * can compare and print. The Hermes test inspects the profiles directly because they also carry
 * auth fields. Results are compared in order, so the order of entries in the input counts.
 */
#include "core/discovery/HermesSavedCredentials.hpp"
#include "core/discovery/RemoteTargetDiscovery.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using zerva::testing::TempDir;
using zerva::testing::writeText;

namespace {

// The values that differ between SSH entries. They are filled by position, in shape() and in the
// expected lists, so a reordering of the fields must be repeated there.
struct Expected {
    std::string id, label, endpoint, sshHost;
    std::optional<int64_t> port;
    std::optional<std::string> user;
};

std::vector<Expected> shape(const std::vector<RemoteTargetProfile>& targets) {
    std::vector<Expected> out;
    for (const auto& t : targets) {
        EXPECT_EQ(t.transport, RemoteTargetProfile::TransportKind::ssh);
        EXPECT_EQ(t.source, "SSH Config");
        EXPECT_FALSE(t.defaultCwd || t.authMode || t.savedToken || t.authHeaderMode) << t.id;
        out.push_back({t.id, t.label, t.endpoint, t.sshHost.value_or("<none>"), t.sshPort, t.sshUser});
    }
    return out;
}

// Sits in the same namespace as Expected so that std::vector's comparison finds it by
// argument-dependent lookup.
bool operator==(const Expected& a, const Expected& b) {
    return std::tie(a.id, a.label, a.endpoint, a.sshHost, a.port, a.user) ==
           std::tie(b.id, b.label, b.endpoint, b.sshHost, b.port, b.user);
}

// Makes a failed comparison readable: "-" marks an unset port or user, as in "ssh:same | same |
// same | same | - | -".
std::ostream& operator<<(std::ostream& os, const Expected& e) {
    return os << e.id << " | " << e.label << " | " << e.endpoint << " | " << e.sshHost << " | "
              << (e.port ? std::to_string(*e.port) : "-") << " | " << e.user.value_or("-");
}

} // namespace

TEST(RemoteTargetDiscovery, SSHConfigAliasesPatternsAndNegations) {
    TempDir home;
    // User and Port before the first Host belong to no entry. Wildcard and negated names yield no
    // target, the text after # adds no aliases, and the second "Host build" neither adds an entry
    // nor changes the first one's host name.
    writeText(home.path() / ".ssh" / "config", R"(User ignored-before-host
Port 1
Host build build-alt   # two aliases, one host name
  HostName 10.0.0.8
  Port 2200
  User dev
Host same
  hostname same
Host portonly
  Port 2022
Host *.internal !blocked web?
  User nobody
Host eq
  HostName=eq.example.com
  Port abc
Host "quoted"
  User 'me'
Host build
  HostName other.example.com
Host baduser
  User -lroot
Host -oProxyCommand=evil safe
  User ok
Match host x
  User matched
Include other.conf
)");
    std::vector<Expected> expected = {
        {"ssh:build", "build (10.0.0.8:2200)", "dev@10.0.0.8:2200", "build", 2200, "dev"},
        {"ssh:build-alt", "build-alt (10.0.0.8:2200)", "dev@10.0.0.8:2200", "build-alt", 2200, "dev"},
        {"ssh:same", "same", "same", "same", std::nullopt, std::nullopt},
        {"ssh:portonly", "portonly", "portonly:2022", "portonly", 2022, std::nullopt},
        {"ssh:eq", "eq (eq.example.com)", "eq.example.com", "eq", std::nullopt, std::nullopt},
        {"ssh:quoted", "quoted", "me@quoted", "quoted", std::nullopt, "me"},
        // An option-like user drops its entry, an option-like alias only itself. A Match line starts no
        // entry, so its User lands on the last Host entry.
        {"ssh:safe", "safe", "matched@safe", "safe", std::nullopt, "matched"},
    };
    EXPECT_EQ(shape(RemoteTargetDiscovery::parseSSHConfig(home.path() / ".ssh" / "config")), expected);
    EXPECT_EQ(shape(RemoteTargetDiscovery::discoverRemoteTargets(AgentKind::codex, home.path())), expected);
    EXPECT_EQ(shape(RemoteTargetDiscovery::discoverRemoteTargets(AgentKind::antigravity, home.path())),
              expected);
    // The SSH entries are not offered to these two kinds; hermes takes its targets from gateway
    // files, which this home lacks.
    EXPECT_TRUE(RemoteTargetDiscovery::discoverRemoteTargets(AgentKind::claudeCode, home.path()).empty());
    EXPECT_TRUE(RemoteTargetDiscovery::discoverRemoteTargets(AgentKind::hermes, home.path()).empty());
    // A config that does not exist gives an empty list, not an error.
    EXPECT_TRUE(RemoteTargetDiscovery::parseSSHConfig(home.path() / "missing").empty());
}

TEST(RemoteTargetDiscovery, SSHConfigKeywordAndArgumentSeparatedByEquals) {
    const std::vector<std::string> forms = {"%s = %s", "%s=%s", "%s =%s", "%s= %s", "%s\t=\t%s", "%s %s"};
    for (const std::string& form : forms) {
        // Each replace fills the first "%s" still left, so the keyword has to go in before the
        // value. With the form "%s =%s", Port and 2222 become "Port =2222".
        auto line = [&form](const std::string& keyword, const std::string& value) {
            std::string out = form;
            out.replace(out.find("%s"), 2, keyword);
            out.replace(out.find("%s"), 2, value);
            return out + "\n";
        };
        TempDir home;
        // The second Host line closes the box entry. "HostName =" has no value, so that entry must
        // come out as if the line were absent.
        writeText(home.path() / ".ssh" / "config",
                  line("Host", "box") + "  " + line("HostName", "example.com") + "  " + line("Port", "2222") +
                      "  " + line("User", "alice") + line("Host", "empty") + "  HostName =\n");
        // The inner parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ(shape(RemoteTargetDiscovery::parseSSHConfig(home.path() / ".ssh" / "config")),
                  (std::vector<Expected>{
                      {"ssh:box", "box (example.com:2222)", "alice@example.com:2222", "box", 2222, "alice"},
                      {"ssh:empty", "empty", "empty", "empty", std::nullopt, std::nullopt}}))
            << form;
    }
}

TEST(RemoteTargetDiscovery, HermesGatewaysOncePerAddressWithTheirTokens) {
    TempDir home;
    const auto folder = home.path() / ".hermes";
    // Tokens are keyed by connection id. "orphan" matches no gateway and must not produce a
    // target.
    writeText(folder / "gateway-connection-tokens.json",
              R"({"tokens":{"a":{"accessToken":"tok-a"},"orphan":{"accessToken":"tok-o"}}})");
    // Six connections give three targets: the second repeats the first address apart from case and
    // the trailing slash, and the last two are skipped for a missing kind and a local one.
    // "Remote" shows that the kind is matched without regard to case.
    writeText(folder / "gateway-connections.json", R"({"connections":[
        {"kind":"Remote","url":"https://GW.example.com:8642/","id":"a","label":" Office ","authMode":"token"},
        {"kind":"remote","url":"https://gw.example.com:8642","id":"dup"},
        {"kind":"remote","url":"http://Box.lan/","token":"inline"},
        {"kind":"remote","url":"not a url","id":"plain"},
        {"url":"http://nokind.lan","id":"n"},
        {"kind":"local","url":"http://local.lan","id":"l"}]})");
    const std::vector<RemoteTargetProfile> targets = discoverHermesRemoteGateways(home.path());
    // Fatal, because the checks below index the vector.
    ASSERT_EQ(targets.size(), 3u);
    using T = RemoteTargetProfile::TransportKind;
    for (const auto& t : targets) {
        EXPECT_EQ(t.transport, T::hermesHTTP);
        EXPECT_EQ(t.source, "Hermes 远程网关");
        EXPECT_FALSE(t.sshHost || t.sshPort || t.sshUser || t.defaultCwd);
    }
    // The first of two equal addresses wins, so the id is "a" and not "dup". The label is trimmed,
    // while the endpoint loses its trailing slash but keeps its case.
    EXPECT_EQ(std::tie(targets[0].id, targets[0].label, targets[0].endpoint),
              std::make_tuple(std::string("hermes:a"), std::string("Office"),
                              std::string("https://GW.example.com:8642")));
    EXPECT_EQ(targets[0].authMode, "token");
    EXPECT_EQ(targets[0].savedToken, "tok-a");
    EXPECT_EQ(targets[0].authHeaderMode, "bearer");
    // No id: the endpoint with its case kept; the inline token is found through the lower-cased address.
    EXPECT_EQ(std::tie(targets[1].id, targets[1].label),
              std::make_tuple(std::string("hermes:http://Box.lan"), std::string("Box.lan")));
    EXPECT_EQ(targets[1].savedToken, "inline");
    EXPECT_EQ(targets[1].authHeaderMode, "session_token");
    // A url that does not parse still gives a target, labelled here with its id.
    EXPECT_EQ(std::tie(targets[2].id, targets[2].label),
              std::make_tuple(std::string("hermes:plain"), std::string("plain")));
    EXPECT_FALSE(targets[2].savedToken || targets[2].authHeaderMode || targets[2].authMode);
    EXPECT_EQ(RemoteTargetDiscovery::discoverRemoteTargets(AgentKind::hermes, home.path()), targets);

    // The file form never carries the token.
    Json stored = targets[0];
    // Searching the whole dump catches the token under any key name.
    EXPECT_EQ(stored.dump().find("tok-a"), std::string::npos) << stored.dump();

    std::filesystem::remove(folder / "gateway-connections.json");
    EXPECT_TRUE(discoverHermesRemoteGateways(home.path()).empty());
    // Credentials load without the connections file: "a" and "orphan" both come from the tokens
    // file.
    EXPECT_EQ(loadHermesSavedCredentials(home.path()).size(), 2u);
}
