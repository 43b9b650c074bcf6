// "运行节点": when the card shows, what each target row says, and choosing the active target.
#include "app/AgentFakeBackend.hpp"
#include "app/presenters/AgentTargetsModel.hpp"

namespace zerva {
namespace {

using test::agentOf;
using Transport = RemoteTargetProfile::TransportKind;

// Uses the id as the label too, and leaves sshHost unset; a test that needs a host apart from the
// endpoint sets it afterwards.
RemoteTargetProfile target(const std::string& id, Transport transport, const std::string& endpoint,
                           std::optional<std::string> cwd = std::nullopt) {
    RemoteTargetProfile t;
    t.id = id;
    t.label = id;
    t.transport = transport;
    t.endpoint = endpoint;
    t.defaultCwd = std::move(cwd);
    t.source = "test";
    return t;
}

using AgentTargetsModelTest = test::AgentCardTest<AgentTargetsModel>;

TEST_F(AgentTargetsModelTest, VisibleForTheRemoteKindsOrFromTwoTargets) {
    for (AgentKind kind : kAllAgentKinds) {
        // These three kinds show the card even when this machine is the only target; the others
        // need a second one.
        const bool always =
            kind == AgentKind::hermes || kind == AgentKind::antigravity || kind == AgentKind::codex;
        AgentProfile agent = agentOf("a", kind);
        show(agent);
        EXPECT_EQ(card.visible(), always) << rawValue(kind);
        if (always) {
            // Without remote targets the single row is the local machine, and it is the active
            // one.
            ASSERT_EQ(card.rows().size(), 1);
            EXPECT_TRUE(card.rows()[0].toMap()["active"].toBool());
        }
        // One remote target plus the local row makes two, which is enough to show the card for
        // every kind.
        agent.remoteTargets = {target("box", Transport::ssh, "dev@box")};
        show(agent);
        EXPECT_TRUE(card.visible()) << rawValue(kind);
        EXPECT_EQ(card.rows()[0].toMap()["id"], "local") << "this machine first";
    }
}

TEST_F(AgentTargetsModelTest, RowTable) {
    // Covers the detail text with and without a working directory: "dev@box" and "~/src" are
    // joined by a dot, and without a directory there is no trailing separator. An empty endpoint
    // gives an empty detail and is not reported as a problem.
    const struct {
        RemoteTargetProfile target;
        const char* badge;
        const char* detail;
        bool problem;
    } cases[] = {
        {target("ssh1", Transport::ssh, "dev@box", "~/src"), "SSH", "dev@box · ~/src", false},
        {target("ssh2", Transport::ssh, "dev@box"), "SSH", "dev@box", false},
        {target("ssh3", Transport::ssh, ""), "SSH", "", false},
        {target("hermes", Transport::hermesHTTP, "http://gw.lan:8642"), "HTTPS", "http://gw.lan:8642", false},
        {target("local2", Transport::local, ""), "本机", "", false},
    };
    std::vector<RemoteTargetProfile> targets;
    for (const auto& c : cases)
        targets.push_back(c.target);
    // A destination that starts with a dash would be read by ssh as an option and not as a host.
    // It stands outside the table because it also needs sshHost.
    RemoteTargetProfile bad = target("bad", Transport::ssh, "-oProxyCommand=x");
    bad.sshHost = "-oProxyCommand=x";
    targets.push_back(bad);
    AgentProfile agent = agentOf("a", AgentKind::claudeCode);
    agent.remoteTargets = targets;
    show(agent);
    const QVariantList rows = card.rows();
    // The extra row is the local machine, listed first. The loop below therefore reads case i from
    // row i + 1, and the size must hold before it starts.
    ASSERT_EQ(rows.size(), static_cast<qsizetype>(targets.size() + 1));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const QVariantMap row = rows[static_cast<qsizetype>(i + 1)].toMap();
        EXPECT_EQ(row["badge"], cases[i].badge) << cases[i].target.id;
        EXPECT_EQ(row["detail"], cases[i].detail) << cases[i].target.id;
        EXPECT_EQ(row["problem"].toString().isEmpty(), !cases[i].problem) << cases[i].target.id;
    }
    EXPECT_FALSE(rows.last().toMap()["problem"].toString().isEmpty()) << "ssh would refuse this destination";
}

TEST_F(AgentTargetsModelTest, ChoosingStoresTheIdAndAStaleIdShowsLocalActive) {
    AgentProfile agent = agentOf("a", AgentKind::codex);
    agent.remoteTargets = {target("box", Transport::ssh, "dev@box")};
    // No target has this id, so the local row is shown as active. Showing the card must not write
    // the correction back.
    agent.activeRemoteTargetID = "gone";
    show(agent);
    EXPECT_TRUE(card.rows()[0].toMap()["active"].toBool());
    EXPECT_FALSE(card.rows()[1].toMap()["active"].toBool());
    EXPECT_EQ(backend.agent("a").activeRemoteTargetID, "gone") << "the stored id is left alone";

    card.choose("box");
    EXPECT_EQ(backend.agent("a").activeRemoteTargetID, "box");
    // Gives the card the stored profile before its rows are read again.
    card.setAgent(backend.agent("a"));
    EXPECT_TRUE(card.rows()[1].toMap()["active"].toBool());
    card.choose("box");
    // One update for each call of choose(). Setting up through show() replaces the agents directly
    // and is not counted.
    EXPECT_EQ(backend.updates.size(), 2u) << "the active row writes the same id again";
    card.refreshTargets();
    // The 0 is the force argument as the fake prints it: the refresh asks for an ordinary rescan,
    // not a forced one.
    EXPECT_EQ(backend.calls.last(), "rescan 0");
}

} // namespace
} // namespace zerva
