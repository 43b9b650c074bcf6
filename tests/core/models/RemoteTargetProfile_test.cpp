/*
 * Checks how a remote target becomes an ssh destination, when that destination is refused, and how
 * the record is read from and written to JSON. Targets built by hand go through sshDestination()
 * and sshDestinationProblem(); stored ones go through Json conversion, which keeps dangerous
 * values but drops credentials. Two dictionary views with snake_case keys are compared as well,
 * one of which adds the saved token. The tests share no state.
 */
#include "core/models/RemoteTargetProfile.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using Transport = RemoteTargetProfile::TransportKind;

namespace {

// Fills the five required fields, so a test names just the parts that decide the destination.
// Port, directory and auth mode stay unset until the caller assigns them.
RemoteTargetProfile sshTarget(std::optional<std::string> user, std::optional<std::string> host,
                              std::string endpoint) {
    RemoteTargetProfile t;
    t.id = "box";
    t.label = "Box";
    t.transport = Transport::ssh;
    t.endpoint = std::move(endpoint);
    t.sshUser = std::move(user);
    t.sshHost = std::move(host);
    t.source = "手动";
    return t;
}

} // namespace

TEST(RemoteTargetProfile, SshDestination) {
    struct Case {
        std::optional<std::string> user, host;
        std::string endpoint, expected;
    } cases[] = {
        {"dev", "build.lan", "ignored:22", "dev@build.lan"},
        {"", "build.lan", "", "build.lan"},
        {std::nullopt, "build.lan", "other@x", "build.lan"},
        {"dev", "", "ssh://alice@mini.lan:2222", "alice@mini.lan"}, // empty host counts as absent
        {std::nullopt, std::nullopt, "ssh://alice@mini.lan:2222/home", "alice@mini.lan"},
        {std::nullopt, std::nullopt, "ssh://mini.lan", "mini.lan"},
        {std::nullopt, std::nullopt, "ssh://mini.lan:22", "mini.lan"},
        {std::nullopt, std::nullopt, "ssh://al%69ce@mini.lan", "alice@mini.lan"},
        {std::nullopt, std::nullopt, "ssh://[fe80::1]:22", "fe80::1"},
        {std::nullopt, std::nullopt, "ssh://", "ssh://"},              // no host
        {std::nullopt, std::nullopt, "ssh://a b@h:22", "ssh://a b@h"}, // not a URL: last-colon rule
        {std::nullopt, std::nullopt, "ssh://h:abc", "ssh://h:abc"},    // bad port: neither rule applies
        {std::nullopt, std::nullopt, "mini.lan:2222", "mini.lan"},
        {std::nullopt, std::nullopt, "bob@mini.lan:-1", "bob@mini.lan"},
        {std::nullopt, std::nullopt, "bob@mini.lan:+7", "bob@mini.lan"},
        {std::nullopt, std::nullopt, "mini.lan:", "mini.lan:"},
        {std::nullopt, std::nullopt, "mini.lan:x", "mini.lan:x"},
        {std::nullopt, std::nullopt, "mini.lan:+", "mini.lan:+"},
        {std::nullopt, std::nullopt, "a:b:22", "a:b"},
        {std::nullopt, std::nullopt, "bob@mini.lan", "bob@mini.lan"},
        {std::nullopt, std::nullopt, " bob@mini.lan ", " bob@mini.lan "}, // nothing is trimmed
        {std::nullopt, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sshTarget(c.user, c.host, c.endpoint).sshDestination(), c.expected)
            << "user=" << c.user.value_or("<none>") << " host=" << c.host.value_or("<none>")
            << " endpoint=" << c.endpoint;
    }
}

// A user or host that starts with a dash could be read by ssh as an option, so it is refused. The
// rule reaches the host part too: "dev@-host" does not begin with a dash as a whole, yet it fails.
// Whitespace is refused as well, including the wide space U+3000, and "@box" fails for its empty
// user.
TEST(RemoteTargetProfile, SshDestinationsThatCouldBeOptionsAreRefused) {
    struct Case {
        std::optional<std::string> user, host;
        std::string endpoint;
        bool refused;
    } cases[] = {
        {"dev", "build.example", "", false},
        {std::nullopt, "10.0.0.2", "", false},
        {std::nullopt, std::nullopt, "ssh://ops@box:2200", false},
        {std::nullopt, "-oProxyCommand=touch /tmp/x", "", true},
        {"-oProxyCommand=x", "host", "", true},
        {"dev", "-host", "", true},
        {std::nullopt, std::nullopt, "-F/tmp/evil", true},
        {std::nullopt, "bad host", "", true},
        {std::nullopt, "tab\thost", "", true},
        {"dev\n", "host", "", true},
        {std::nullopt, "wide\u3000host", "", true},
        {"", "", "@box", true},
        {std::nullopt, std::nullopt, "", false}, // no destination: the caller's own case
    };
    for (const auto& c : cases) {
        RemoteTargetProfile target;
        target.transport = RemoteTargetProfile::TransportKind::ssh;
        target.sshUser = c.user;
        target.sshHost = c.host;
        target.endpoint = c.endpoint;
        auto problem = target.sshDestinationProblem();
        EXPECT_EQ(problem.has_value(), c.refused) << target.sshDestination();
        if (problem) {
            // Only this phrase is matched, so the rest of the message may change without breaking
            // the test.
            EXPECT_NE(problem->find("SSH 目标无效"), std::string::npos);
        }
    }
}

// Unknown keys are passed over and the two credential keys are left unread. Refusal is not part of
// decoding, so a profile with an unusable host still loads.
TEST(RemoteTargetProfile, DecodesStoredFormAndIgnoresCredentials) {
    Json j = Json::parse(R"({"id": "box", "label": "Box", "transport": "ssh", "endpoint": "dev@box",
        "sshHost": "-oProxyCommand=x", "sshPort": 2222, "sshUser": "dev user", "defaultCwd": "~/src",
        "authMode": "key", "source": "ssh_config", "savedToken": "t0k", "authHeaderMode": "bearer",
        "somethingNew": [1, 2]})");
    auto t = j.get<RemoteTargetProfile>();
    EXPECT_EQ(t.id, "box");
    EXPECT_EQ(t.transport, Transport::ssh);
    // Dangerous values are kept as given; the runner refuses them.
    EXPECT_EQ(t.sshHost, "-oProxyCommand=x");
    EXPECT_EQ(t.sshUser, "dev user");
    EXPECT_EQ(t.sshPort, 2222);
    EXPECT_EQ(t.defaultCwd, "~/src");
    EXPECT_EQ(t.authMode, "key");
    EXPECT_EQ(t.source, "ssh_config");
    EXPECT_EQ(t.savedToken, std::nullopt);
    EXPECT_EQ(t.authHeaderMode, std::nullopt);
    EXPECT_FALSE(t.jsonDict().contains("has_saved_auth"));

    // This document has just the five required keys and one null. A null optional such as sshHost
    // reads the same as a missing one such as sshPort.
    auto minimal = Json::parse(R"({"id": "gw", "label": "GW", "transport": "hermesHTTP",
        "endpoint": "http://10.0.0.2:8642", "source": "hermes", "sshHost": null})")
                       .get<RemoteTargetProfile>();
    EXPECT_EQ(minimal.transport, Transport::hermesHTTP);
    EXPECT_EQ(minimal.sshHost, std::nullopt);
    EXPECT_EQ(minimal.sshPort, std::nullopt);
}

TEST(RemoteTargetProfile, DecodingFailures) {
    const Json good =
        Json::parse(R"({"id": "box", "label": "Box", "transport": "ssh", "endpoint": "box", "source": "s"})");
    for (const char* key : {"id", "label", "transport", "endpoint", "source"}) {
        Json j = good;
        j.erase(key);
        EXPECT_THROW(j.get<RemoteTargetProfile>(), DecodeError) << "without " << key;
        // Assigning puts the erased key back with a null value, which must fail just as its
        // absence does.
        j[key] = nullptr;
        EXPECT_THROW(j.get<RemoteTargetProfile>(), DecodeError) << key << " null";
    }
    // Types are not coerced: "22" and 22.5 both fail for the port, and 1 fails for the id. The
    // transport name is case-sensitive, so "SSH" is unknown although "ssh" is valid.
    struct Case {
        const char* key;
        Json value;
    } cases[] = {
        {"transport", "SSH"}, {"transport", "remote"}, {"sshPort", "22"},
        {"sshPort", 22.5},    {"sshHost", 7},          {"id", 1},
        {"source", false},
    };
    for (const auto& c : cases) {
        Json j = good;
        j[c.key] = c.value;
        // EXPECT_THROW would not show the text, and the error has to name the offending key. An
        // exception of another type leaves the test body and fails the test.
        try {
            j.get<RemoteTargetProfile>();
            ADD_FAILURE() << c.key << " = " << c.value.dump() << " decoded";
        } catch (const DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(Json::array().get<RemoteTargetProfile>(), DecodeError);
}

TEST(RemoteTargetProfile, StoredFormRoundTrip) {
    RemoteTargetProfile full = sshTarget("dev", "box", "dev@box:22");
    full.sshPort = 22;
    full.defaultCwd = "/srv";
    full.authMode = "agent";
    RemoteTargetProfile sparse = RemoteTargetProfile::localTarget("Desk");
    for (const auto& t : {full, sparse}) {
        Json j = t;
        EXPECT_EQ(j.get<RemoteTargetProfile>(), t) << j.dump();
    }
    Json j = sparse;
    // Comparing the whole object also shows that unset optionals are left out and not written as
    // null.
    EXPECT_EQ(j,
              Json::parse(R"js({"id": "local", "label": "本机 (Desk)", "transport": "local", "endpoint": "",
                                 "source": "本机"})js"));

    RemoteTargetProfile withToken = full;
    withToken.savedToken = "secret";
    withToken.authHeaderMode = "session_token";
    Json stored = withToken;
    EXPECT_FALSE(stored.contains("savedToken"));
    EXPECT_FALSE(stored.contains("authHeaderMode"));
    EXPECT_NE(withToken, full); // in-memory fields take part in equality
    // Storing drops the token, so the profile read back equals the one that had none.
    EXPECT_EQ(stored.get<RemoteTargetProfile>(), full);
}

// Both views leave out empty strings as well as unset values: sshUser and defaultCwd are empty
// here, and neither key appears.
TEST(RemoteTargetProfile, DictionaryViews) {
    RemoteTargetProfile t = sshTarget("", "box", "box");
    t.sshPort = 2200;
    t.defaultCwd = "";
    t.authMode = "key";
    Json d = t.jsonDict();
    EXPECT_EQ(d, Json::parse(R"({"id": "box", "label": "Box", "transport": "ssh", "endpoint": "box",
        "source": "手动", "ssh_host": "box", "ssh_port": 2200, "auth_mode": "key"})"));
    EXPECT_EQ(t.authenticatedJSONDict(), d);

    t.savedToken = "";
    EXPECT_EQ(t.authenticatedJSONDict(), d); // an empty token adds nothing

    t.savedToken = "tok";
    EXPECT_EQ(t.jsonDict()["has_saved_auth"], true);
    EXPECT_FALSE(t.jsonDict().contains("saved_token"));
    Json a = t.authenticatedJSONDict();
    EXPECT_EQ(a["saved_token"], "tok");
    // No header mode is set yet, so bearer is filled in; an explicit mode replaces it below.
    EXPECT_EQ(a["auth_header_mode"], "bearer");
    t.authHeaderMode = "session_token";
    EXPECT_EQ(t.authenticatedJSONDict()["auth_header_mode"], "session_token");
}

TEST(RemoteTargetProfile, LocalTargetAndMachineName) {
    auto local = RemoteTargetProfile::localTarget(" Desk ");
    EXPECT_EQ(local.id, "local");
    EXPECT_EQ(local.label, "本机 ( Desk )");
    EXPECT_EQ(local.transport, Transport::local);
    EXPECT_EQ(local.endpoint, "");
    EXPECT_EQ(local.source, "本机");
    EXPECT_EQ(local.sshHost, std::nullopt);
    EXPECT_EQ(local.sshPort, std::nullopt);

    // Each ".local" is removed, not just a trailing one: "a.local.localb" loses both and becomes
    // "ab". Surrounding whitespace goes too, and if nothing is left, as with "  .local ", the
    // fallback name is used.
    struct Case {
        const char* host;
        const char* name;
    } cases[] = {
        {"Studio.local", "Studio"}, {"a.local.localb", "ab"}, {" box \n", "box"},       {"", "My Mac"},
        {".local", "My Mac"},       {"  .local ", "My Mac"},  {"build-01", "build-01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(machineNameFromHostName(c.host), c.name) << c.host;
    // Equal addresses show that both calls return a reference to one lasting object.
    EXPECT_EQ(&defaultMachineName(), &defaultMachineName());
    EXPECT_FALSE(defaultMachineName().empty());
}
