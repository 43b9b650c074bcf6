/*
 * Checks how the configuration document is read, filled with defaults, written and compared.
 * fromJson() supplies a value for a missing or null key, throws DecodeError on a wrong type, and
 * draws the id, pairing token and private key at random when they are absent. Further tests cover
 * token generation, the public key derived from the private one, and which agents are visible.
 * Tests that build a configuration hold a TempHome while they do so.
 */
#include "core/models/ZervaConfig.hpp"
#include "platform/Crypto.hpp"
#include "platform/Random.hpp"
#include "support/TempHome.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <set>

using namespace zerva;
using zerva::testing::TempHome;

namespace {

// Letters and digits without I, O, l, 0 and 1: 24 capitals, 25 small letters and 8 digits make 57.
const std::string kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// The text must be well-formed JSON, so that a DecodeError seen by a test comes from the decoding
// step.
ZervaConfig read(const char* text) {
    return ZervaConfig::fromJson(Json::parse(text));
}

AgentProfile profile(const char* id, AgentKind kind) {
    return AgentProfile(id, kind);
}

bool isToken(const std::string& token) {
    return token.size() == 28 && token.find_first_not_of(kAlphabet) == std::string::npos;
}

} // namespace

TEST(ZervaConfig, EmptyObjectReadsAsFreshDocument) {
    TempHome home;
    ZervaConfig c = read("{}");
    EXPECT_TRUE(Uuid::isValid(c.pylonID));
    EXPECT_EQ(Uuid::normalized(c.pylonID), c.pylonID); // upper-case
    EXPECT_EQ(c.machineName, ZervaConfig::defaultMachineName());
    EXPECT_EQ(c.port, 18787);
    EXPECT_EQ(c.bindAddress, "0.0.0.0");
    EXPECT_TRUE(isToken(c.pairingToken)) << c.pairingToken;
    EXPECT_FALSE(c.allowLANNoAuth);
    EXPECT_EQ(c.defaultAgentID, "antigravity");
    EXPECT_TRUE(c.workspaces.empty());
    EXPECT_EQ(c.agents, AgentProfile::defaultProfiles());
    EXPECT_EQ(c.safetyPolicy, SafetyPolicy{});
    EXPECT_EQ(c.accountSync, AccountSyncConfig{});
    EXPECT_TRUE(c.mcpServers.empty());
    EXPECT_EQ(c.mcpServerExpose, ZervaMCPServerExposeConfig{});
    // A 32-byte key takes 44 base64 characters: 11 groups of four, the last one padded.
    EXPECT_EQ(c.e2eePrivateKeyBase64.size(), 44u);
    EXPECT_EQ(Crypto::base64Decode(c.e2eePrivateKeyBase64)->size(), 32u);
    EXPECT_FALSE(c.enableBuiltInAgentAndChatUI);
    EXPECT_TRUE(c.useNativeAgentLogos);

    // Missing keys draw new random values on every read.
    ZervaConfig again = read("{}");
    // The id, token and key therefore last only if the document is saved after they were drawn.
    EXPECT_NE(again.pylonID, c.pylonID);
    EXPECT_NE(again.pairingToken, c.pairingToken);
    EXPECT_NE(again.e2eePrivateKeyBase64, c.e2eePrivateKeyBase64);
}

// Wrong types fail without coercion, null counts as missing, and an empty string is kept as given.
// The private key is the exception: an empty one is replaced with a new key, while other text is
// kept even if it is not base64. The id must be a UUID and is turned to upper case.
TEST(ZervaConfig, JsonTypeEdgeCases) {
    TempHome home;
    using Check = std::function<void(const ZervaConfig&)>;
    const Check fails; // no check: the document must not decode
    struct Case {
        const char* json;
        Check check;
    } cases[] = {
        {R"({"port": "18787"})", fails},
        {R"({"port": 1.5})", fails},
        {R"({"port": null})", [](const ZervaConfig& c) { EXPECT_EQ(c.port, 18787); }},
        {R"({"port": 8080})", [](const ZervaConfig& c) { EXPECT_EQ(c.port, 8080); }},
        {R"({"pylonID": "not-a-uuid"})", fails},
        {R"({"pylonID": 7})", fails},
        {R"({"pylonID": "abcdef01-2345-4789-abcd-ef0123456789"})",
         [](const ZervaConfig& c) { EXPECT_EQ(c.pylonID, "ABCDEF01-2345-4789-ABCD-EF0123456789"); }},
        {R"({"pairingToken": ""})", [](const ZervaConfig& c) { EXPECT_EQ(c.pairingToken, ""); }},
        {R"({"machineName": "", "bindAddress": "", "defaultAgentID": ""})",
         [](const ZervaConfig& c) {
             EXPECT_EQ(c.machineName, "");
             EXPECT_EQ(c.bindAddress, "");
             EXPECT_EQ(c.defaultAgentID, "");
         }},
        {R"({"e2eePrivateKeyBase64": ""})",
         [](const ZervaConfig& c) { EXPECT_EQ(Crypto::base64Decode(c.e2eePrivateKeyBase64)->size(), 32u); }},
        {R"({"e2eePrivateKeyBase64": "kept as is"})",
         [](const ZervaConfig& c) { EXPECT_EQ(c.e2eePrivateKeyBase64, "kept as is"); }},
        {R"({"allowLANNoAuth": 1})", fails},
        {R"({"allowLANNoAuth": true, "useNativeAgentLogos": false, "enableBuiltInAgentAndChatUI": true})",
         [](const ZervaConfig& c) {
             EXPECT_TRUE(c.allowLANNoAuth);
             EXPECT_FALSE(c.useNativeAgentLogos);
             EXPECT_TRUE(c.enableBuiltInAgentAndChatUI);
         }},
        {R"({"workspaces": ["/a", 1]})", fails},
        {R"({"workspaces": "/a"})", fails},
        {R"({"agents": []})", [](const ZervaConfig& c) { EXPECT_TRUE(c.agents.empty()); }},
        {R"({"agents": null})",
         [](const ZervaConfig& c) { EXPECT_EQ(c.agents, AgentProfile::defaultProfiles()); }},
        {R"({"agents": {}})", fails},
        {R"({"agents": [{"kind": "claude"}]})", fails},
        {R"({"safetyPolicy": null, "accountSync": null, "mcpServerExpose": null, "mcpServers": null})",
         [](const ZervaConfig& c) {
             EXPECT_EQ(c.safetyPolicy, SafetyPolicy{});
             EXPECT_EQ(c.accountSync, AccountSyncConfig{});
             EXPECT_EQ(c.mcpServerExpose, ZervaMCPServerExposeConfig{});
             EXPECT_TRUE(c.mcpServers.empty());
         }},
        {R"({"safetyPolicy": {"enabled": "yes"}})", fails},
        {R"({"safetyPolicy": []})", fails},
        {R"({"accountSync": {"hasPassword": "yes"}})", fails},
        {R"({"mcpServers": [{"id": "x"}]})", fails},
        {R"({"mcpServerExpose": {"exposedToolNames": [1]}})", fails},
        {R"({"someFutureKey": {"x": 1}})", [](const ZervaConfig& c) { EXPECT_EQ(c.toJson().size(), 16u); }},
        {R"([])", fails},
        {R"("config")", fails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // An empty std::function converts to false, which marks a document that has to be refused;
        // calling it would throw std::bad_function_call.
        if (!c.check) {
            EXPECT_THROW(read(c.json), DecodeError);
        } else {
            c.check(read(c.json));
        }
    }
}

TEST(ZervaConfig, RoundTripOfAllSixteenKeys) {
    TempHome home;
    ZervaConfig c;
    c.machineName = "studio";
    c.port = 9001;
    c.allowLANNoAuth = true;
    c.workspaces = {"/b", "~/a"};
    c.agents = {profile("one", AgentKind::codex), profile("two", AgentKind::pylonNative)};
    c.safetyPolicy.maxTurnsPerMinute = 3;
    c.accountSync.email = "a@b";
    c.accountSync.createdAt = Dates::fromReferenceSeconds(12.5);
    c.mcpServerExpose.exposedToolNames = {};
    c.useNativeAgentLogos = false;
    Json j = c.toJson();
    EXPECT_EQ(j.size(), 16u);
    // Added as raw Json after writing, because its unknown key "extra" must survive being read and
    // written. At the top level an unknown key is dropped instead.
    j["mcpServers"] = Json::parse(R"([{"id": "m", "name": "M", "transport": "stdio", "enabled": true,
        "command": "uvx", "arguments": [], "env": {}, "url": "", "bearerToken": "", "requiresApproval": true,
        "cachedTools": [], "extra": 1}])");
    ZervaConfig back = ZervaConfig::fromJson(j);
    // The first comparison shows that nothing in j was lost, the second that another pass changes
    // nothing either.
    EXPECT_EQ(back.toJson(), j);
    EXPECT_EQ(ZervaConfig::fromJson(back.toJson()), back);
}

// The constructor takes its arguments as given, except that an empty private key is replaced with
// a generated one. It does not validate: "ID" is no UUID and "abc" no 32-byte key, yet both are
// kept, although fromJson() would refuse such an id.
TEST(ZervaConfig, MemberwiseConstructorReplacesOnlyAnEmptyKey) {
    TempHome home;
    auto make = [](std::string key) {
        return ZervaConfig("ID", "", 1, "", "", false, "", {}, {}, SafetyPolicy{}, AccountSyncConfig{}, {},
                           ZervaMCPServerExposeConfig{}, std::move(key), false, false);
    };
    ZervaConfig empty = make("");
    EXPECT_EQ(Crypto::base64Decode(empty.e2eePrivateKeyBase64)->size(), 32u);
    ZervaConfig given = make("abc");
    EXPECT_EQ(given.e2eePrivateKeyBase64, "abc");
    EXPECT_EQ(given.pylonID, "ID");
    EXPECT_EQ(given.pairingToken, "");
    EXPECT_TRUE(given.agents.empty());
}

TEST(ZervaConfig, GeneratedTokensUseTheWholeAlphabetAndNothingElse) {
    std::set<char> seen;
    for (int i = 0; i < 300; ++i) {
        std::string t = ZervaConfig::generateToken();
        // Stops at the first bad token, so seen holds characters of the alphabet and nothing else;
        // 57 distinct ones then means all of them.
        ASSERT_TRUE(isToken(t)) << t;
        seen.insert(t.begin(), t.end());
    }
    EXPECT_EQ(kAlphabet.size(), 57u);
    EXPECT_EQ(seen.size(), 57u); // 8,400 draws: a skipped character would show
}

// Whitespace around the private key is ignored. Text that is not base64, or does not decode to 32
// bytes, gives an empty string and no exception.
TEST(ZervaConfig, PublicKeyOfPrivateKey) {
    TempHome home;
    ZervaConfig c;
    // X25519 test vector of RFC 7748, section 6.1 (Alice).
    const std::string priv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
    const std::string pub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
    struct Case {
        std::string key, expected;
    } cases[] = {
        {priv, pub},         {" \n\t" + priv + "\r\n ", pub},
        {"not base64!", ""}, {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", ""}, // 31 bytes
        {"   ", ""},
    };
    // The same object takes one key after another, so a public key kept from an earlier case would
    // show as a mismatch.
    for (const auto& k : cases) {
        c.e2eePrivateKeyBase64 = k.key;
        EXPECT_EQ(c.e2eePublicKeyBase64(), k.expected) << k.key;
    }
    c.e2eePrivateKeyBase64 = ZervaConfig::makePrivateKeyBase64();
    EXPECT_EQ(c.e2eePublicKeyBase64().size(), 44u);
}

// Agents of the native kind are filtered out and the rest keep their order; with the flag set the
// list comes back unchanged.
TEST(ZervaConfig, VisibleAgentsHideTheNativeAgentUnlessEnabled) {
    TempHome home;
    ZervaConfig c;
    c.agents = {profile("a", AgentKind::codex), profile("n", AgentKind::pylonNative),
                profile("b", AgentKind::claudeCode)};
    std::vector<std::string> ids;
    for (const auto& a : c.visibleAgents())
        ids.push_back(a.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    c.enableBuiltInAgentAndChatUI = true;
    EXPECT_EQ(c.visibleAgents(), c.agents);
}

// Lists compare by position, so the same workspaces in another order count as a change.
TEST(ZervaConfig, EqualityIsFieldByFieldAndOrderSensitive) {
    TempHome home;
    ZervaConfig a;
    a.workspaces = {"/x", "/y"};
    ZervaConfig b = a;
    EXPECT_EQ(a, b);
    b.workspaces = {"/y", "/x"};
    EXPECT_NE(a, b);
    // Back to an equal copy, so the next difference lies in the nested section alone.
    b = a;
    b.mcpServerExpose.allowWriteTools = false;
    EXPECT_NE(a, b);
}
