// The desktop chat's sessions (new, opened with an agent's own history imported once, opened by folder) and
// the git summary of its folder, read off the main thread.
#include "app/support/ChatTurnScripts.hpp"
#include "core/spaces/GitRunner.hpp"
#include "core/storage/SessionStore.hpp"

#include <QSignalSpy>
#include <atomic>
#include <fstream>
#include <map>

namespace zerva::test {
namespace {

class ViewModelChatSessions : public ChatTest {
protected:
    // Has a native id but no messages, the state in which opening it reads the agent's own
    // history.
    PylonSession nativeSession(const std::string& id, const std::string& cwd) const {
        PylonSession session;
        session.id = id;
        session.agentID = kAgent;
        session.cwd = cwd;
        session.externalSessionID = "native-" + id;
        return session;
    }
};

TEST_F(ViewModelChatSessions, ANewSessionTakesTheChosenFolderElseTheFirstKnownElseHome) {
    struct Case {
        std::string agent, cwd, workspace, expectedCwd, expectedStored;
    };
    const std::string homeDir = home.path().string();
    // The columns after the agent are the typed folder, the configured workspace, the folder shown
    // and the folder stored. The shown one keeps "~" as typed, while the session gets the full
    // path.
    const std::vector<Case> cases{
        {"codex", "~/chosen", "/ws", "~/chosen", homeDir + "/chosen"},
        {"codex", "", "/ws", "/ws", "/ws"},
        {"codex", "", "", "~", homeDir},
        {"gpt", "~/chosen", "/ws", "", ""}, // a chat kind has no folder
    };
    for (const Case& c : cases) {
        // The configuration is changed on disk first and then handed to the view model, so each
        // case starts with exactly its own workspace or none.
        ConfigStore().update([&](ZervaConfig& config) {
            config.workspaces =
                c.workspace.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.workspace};
        });
        vm().setConfig(ConfigStore().current());
        // Emptied so that the configured workspace is the one known folder a case can fall back
        // to.
        vm().setWorkspaceMatrix({});
        vm().setPlaygroundAgentID(QString::fromStdString(c.agent));
        vm().setPlaygroundCwd(QString::fromStdString(c.cwd));
        vm().startNewPlaygroundSession();
        EXPECT_EQ(vm().playgroundCwd().toStdString(), c.expectedCwd) << c.agent << " " << c.cwd;
        const std::optional<PylonSession> made = vm().sessionStore()->get(*vm().playgroundSessionID());
        ASSERT_TRUE(made);
        EXPECT_EQ(made->cwd, c.expectedStored);
        EXPECT_EQ(made->agentID, c.agent);
        EXPECT_EQ(made->provider, c.agent);
        EXPECT_TRUE(vm().playgroundMessages().empty());
    }
}

TEST_F(ViewModelChatSessions, AnAgentsOwnSessionIsImportedOnceAndOnlyWhileCurrent) {
    // Atomic because the loader may run on another thread while the test reads the count.
    std::atomic<int> reads{0};
    vm().setNativeMessageLoader([&](const std::string& nativeID, AgentKind kind) {
        ++reads;
        EXPECT_EQ(kind, AgentKind::codex);
        PylonMessage message;
        message.id = "m-" + nativeID;
        message.content = "from " + nativeID;
        return std::optional<std::vector<PylonMessage>>(std::vector<PylonMessage>{message});
    });
    // The two opens follow each other with no event loop between them, so the import for "a"
    // finishes when "b" is already the current session.
    vm().openSessionInPlayground(nativeSession("a", "/p"));
    vm().openSessionInPlayground(nativeSession("b", "/p")); // before a's import has been applied
    EXPECT_EQ(vm().selectedTab(), ZervaViewModel::rawValue(ZervaViewModel::SidebarTab::playground));
    ASSERT_TRUE(waitFor([&] { return !vm().playgroundMessages().empty(); }));
    // Waits for "a" too, although it is not shown: its import must still reach the store.
    ASSERT_TRUE(waitFor([&] { return vm().sessionStore()->get("a").has_value(); }));
    // Gives any update still queued for "a" the chance to run, so that one wrongly replacing the
    // messages of "b" would show in the next check.
    QCoreApplication::processEvents();
    EXPECT_EQ(vm().playgroundMessages().front().content, "from native-b");
    EXPECT_EQ(vm().sessionStore()->get("a")->messages.front().content, "from native-a"); // stored anyway
    EXPECT_EQ(vm().sessionStore()->get("b")->externalSessionID, "native-b");

    // A stored session with messages opens without reading the agent's history.
    const int before = reads;
    vm().openSessionInPlayground(*vm().sessionStore()->get("a"));
    // Checked without waiting, because messages that come with the session are shown at once.
    EXPECT_EQ(vm().playgroundMessages().front().content, "from native-a");
    EXPECT_EQ(reads, before);
}

// What the sidebar does: the listed summary's id, after a restart, from the store on disk.
TEST_F(ViewModelChatSessions, AListedStoredSessionOpensWithItsNewestPageThenOlderPagesOnRequest) {
    auto message = [](const std::string& id, PylonMessage::Role role, std::string content) {
        PylonMessage m;
        m.id = id;
        m.role = role;
        m.content = std::move(content);
        m.createdAt = Dates::wholeSeconds(Dates::now()); // what the disk form keeps
        return m;
    };
    // Each session gets its own folder and uses its id as title, with both dates equal and in
    // whole seconds so that they survive storage unchanged.
    auto stored = [&](const std::string& id, std::vector<PylonMessage> messages) {
        PylonSession session;
        session.id = id;
        session.agentID = kAgent;
        session.title = id;
        session.cwd = "/srv/" + id;
        session.createdAt = session.updatedAt = Dates::wholeSeconds(Dates::now());
        session.messages = std::move(messages);
        return session;
    };
    // A single very long answer, to show that content is not shortened on its way through the
    // store.
    const std::string answer(49000, 'a');
    std::vector<PylonMessage> many;
    // Ids run from m0 to m1999 with user and assistant taking turns, so the position of a page can
    // be read from its ids.
    for (int i = 0; i < 2000; ++i)
        many.push_back(message("m" + std::to_string(i), i % 2 ? PylonMessage::Role::assistant : PylonMessage::Role::user,
                               "text " + std::to_string(i)));
    const std::map<std::string, std::vector<PylonMessage>> sessions{
        {"two", {message("q", PylonMessage::Role::user, "hi"), message("r", PylonMessage::Role::assistant, "hello")}},
        {"long", {message("q", PylonMessage::Role::user, "write"), message("r", PylonMessage::Role::assistant, answer)}},
        {"many", many}};
    {
        // The block ends the store's life before the restart, so the new view model cannot share
        // its memory.
        SessionStore store;
        for (const auto& [id, messages] : sessions)
            store.upsert(stored(id, messages));
    }
    // The old view model is destroyed before the new one is built. Assigning directly would build
    // the new one first, and both would be alive on the same data for a while.
    t.reset(); // a restart: the store is read from disk
    t = std::make_unique<TestViewModel>(scripts.options());
    vm().reloadSessions();
    ASSERT_TRUE(waitFor([&] { return vm().sessions().size() == 3; }));

    // The list carries summaries: no messages, their count for the subtitle.
    for (const QVariant& record : vm().sessionsForQml()) {
        const QVariantMap map = record.toMap();
        const std::string id = map.value("id").toString().toStdString();
        // The count must come with the summary, since the message list beside it is empty.
        EXPECT_EQ(map.value("messageCount").toLongLong(), static_cast<qint64>(sessions.at(id).size())) << id;
        EXPECT_TRUE(map.value("messages").toList().isEmpty()) << id;
    }

    for (const std::string id : {"two", "long"}) {
        vm().openSessionInPlayground(QString::fromStdString(id));
        // Opening by id loads later, so the test has to wait. The wait works for "long" only
        // because opening it clears the messages of "two"; otherwise it would end at once on the
        // old list.
        ASSERT_TRUE(waitFor([&] { return !vm().playgroundMessages().empty(); })) << id;
        EXPECT_EQ(vm().playgroundMessages(), sessions.at(id)) << id;
        EXPECT_FALSE(vm().hasOlderPlaygroundMessages()) << id;
    }
    EXPECT_EQ(vm().playgroundMessages().back().content.size(), answer.size());

    vm().openSessionInPlayground(QStringLiteral("many"));
    ASSERT_TRUE(waitFor([&] { return !vm().playgroundMessages().empty(); }));
    // The last n messages, oldest first, which is what the window should hold after n have been
    // loaded.
    const auto newest = [&](size_t n) { return std::vector<PylonMessage>(many.end() - static_cast<long>(n), many.end()); };
    EXPECT_EQ(vm().playgroundMessages(), newest(ZervaViewModel::kPlaygroundPageSize));
    EXPECT_TRUE(vm().hasOlderPlaygroundMessages());
    // Created after the first page is shown, so it counts only the changes made by loading older
    // pages.
    QSignalSpy shown(&vm(), &ZervaViewModel::playgroundMessagesChanged);
    // Starts at 2 because one page is already shown. Each round expects 50 more, so 100, 150 and
    // so on up to 2000; the 50 here must match kPlaygroundPageSize.
    for (size_t pages = 2; vm().hasOlderPlaygroundMessages(); ++pages) {
        vm().loadOlderPlaygroundMessages();
        vm().loadOlderPlaygroundMessages(); // while the first read runs: nothing more
        ASSERT_TRUE(waitFor([&] { return vm().playgroundMessages().size() >= std::min<size_t>(2000, pages * 50); }));
        ASSERT_EQ(vm().playgroundMessages(), newest(std::min<size_t>(2000, pages * 50)));
    }
    // 2000 messages make 40 pages of 50, and the first came with opening. A higher count would
    // mean that the doubled calls had loaded or signalled twice.
    EXPECT_EQ(shown.count(), 39); // one change per older page
    vm().loadOlderPlaygroundMessages(); // nothing older: nothing read
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.count(), 39);

    // A turn keeps the window the user scrolled to and adds its messages at the end.
    vm().openSessionInPlayground(QStringLiteral("many"));
    // Waits for exactly 50, because the list held all 2000 before and a check for a non-empty one
    // could pass too early. Opening again returns to the newest page.
    ASSERT_TRUE(waitFor([&] { return vm().playgroundMessages().size() == 50; }));
    vm().loadOlderPlaygroundMessages();
    ASSERT_TRUE(waitFor([&] { return vm().playgroundMessages().size() == 100; }));
    scripts.set([](AgentTurn& turn) { turn.onEvent(AgentTurnEvent::completed("answered")); });
    vm().setPlaygroundInput("more");
    vm().sendPlaygroundPrompt();
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    // The 100 messages already loaded plus the prompt and its answer.
    ASSERT_EQ(vm().playgroundMessages().size(), 102u);
    // The window still begins at 2000 - 100 = 1900, so the new messages did not push older ones
    // out.
    EXPECT_EQ(vm().playgroundMessages().front().id, "m1900");
    EXPECT_EQ(vm().playgroundMessages()[100].content, "more");
    EXPECT_EQ(vm().playgroundMessages()[101].content, "answered");
    EXPECT_TRUE(vm().hasOlderPlaygroundMessages());
}

TEST_F(ViewModelChatSessions, OpeningAFolderReusesTheSameAgentsSessionThere) {
    const std::string homeDir = home.path().string();
    // Comes first in the list and has the same folder but another agent, so a match on the folder
    // alone would pick it.
    PylonSession other = nativeSession("other", homeDir + "/p");
    other.agentID = "claude-code";
    PylonSession mine = nativeSession("mine", homeDir + "/p");
    PylonMessage shown;
    shown.content = "kept";
    // The message lets the test see that the session is reopened with its content and not started
    // afresh.
    mine.messages = {shown};
    vm().setSessions({other, mine});
    // "~" is expanded and the trailing slash ignored, so this matches the stored folder of "mine".
    vm().openWorkspaceInPlayground("~/p/", kAgent);
    EXPECT_EQ(vm().playgroundSessionID(), "mine");
    EXPECT_EQ(vm().playgroundMessages(), mine.messages);

    // No session has this folder, so a new one is made. The model passed along becomes the agent's
    // default model.
    vm().openWorkspaceInPlayground("~/q", kAgent, "gpt-5");
    EXPECT_NE(vm().playgroundSessionID(), "mine");
    EXPECT_EQ(vm().sessionStore()->get(*vm().playgroundSessionID())->cwd, homeDir + "/q");
    for (const AgentProfile& agent : vm().config().agents)
        if (agent.id == kAgent) {
            EXPECT_EQ(agent.defaultModel, "gpt-5");
        }
}

TEST_F(ViewModelChatSessions, TheGitSummaryIsReadOffTheMainThreadForTheCurrentFolderOnly) {
    // A folder of blanks counts as none: the refresh does not start, so both checks can follow
    // without waiting.
    vm().setPlaygroundCwd("   ");
    vm().refreshPlaygroundGitSummary();
    EXPECT_FALSE(vm().playgroundWorkspaceGit());
    EXPECT_FALSE(vm().isRefreshingWorkspaceGit());

    const std::filesystem::path repo = home.path() / "repo";
    std::filesystem::create_directories(repo);
    const GitRunner git;
    // ASSERT_TRUE returns from the lambda only, so a failed git command is reported but does not
    // stop the test.
    const auto run = [&](std::vector<std::string> args) {
        ASSERT_TRUE(git.git(repo.string(), args, std::chrono::seconds(20)).succeeded()) << args.front();
    };
    run({"init", "-q"});
    // git needs a name and an address to commit; setting them in the repository keeps the test
    // independent of the machine's own settings.
    run({"config", "user.email", "t@example.invalid"});
    run({"config", "user.name", "T"});
    {
        // The inner block closes the file, so all 300 lines are written before git add reads it.
        std::ofstream file(repo / "a.txt");
        for (int i = 0; i < 300; ++i)
            file << "line " << i << "\n";
    }
    run({"add", "a.txt"});
    run({"commit", "-q", "-m", "base"});
    {
        // Every line is changed, giving 300 removed and 300 added lines, well over the 240 the
        // summary shows.
        std::ofstream file(repo / "a.txt");
        for (int i = 0; i < 300; ++i)
            file << "changed " << i << "\n";
    }
    std::ofstream(repo / "new.txt") << "n\n";

    // A folder change while a refresh runs drops that refresh's summary.
    vm().setPlaygroundCwd(" ~/repo ");
    vm().refreshPlaygroundGitSummary();
    // The flag is set before the call returns, while the summary itself arrives later.
    EXPECT_TRUE(vm().isRefreshingWorkspaceGit());
    // Done before the event loop runs again, so the result for the repository arrives when another
    // folder is current.
    vm().setPlaygroundCwd("/elsewhere");
    ASSERT_TRUE(waitFor([&] { return !vm().isRefreshingWorkspaceGit(); }));
    EXPECT_FALSE(vm().playgroundWorkspaceGit());

    vm().setPlaygroundCwd(" ~/repo ");
    vm().refreshPlaygroundGitSummary();
    ASSERT_TRUE(waitFor([&] { return !vm().isRefreshingWorkspaceGit(); }));
    ASSERT_TRUE(vm().playgroundWorkspaceGit());
    const ZervaViewModel::WorkspaceGitSummary& summary = *vm().playgroundWorkspaceGit();
    // The summary names the resolved folder, without the blanks and with "~" expanded.
    EXPECT_EQ(summary.cwd, repo.string());
    EXPECT_TRUE(summary.isGit);
    EXPECT_EQ(summary.untrackedFiles, std::vector<std::string>{"new.txt"});
    EXPECT_FALSE(summary.diffStat.empty());
    const std::string note = "\n... (共 ";
    ASSERT_NE(summary.diffPatch.find(note), std::string::npos);
    // The note starts with its own line break, which is not counted here. The lines before it are
    // separated by one break fewer than their number, hence the 1 added: 239 breaks mean 240
    // lines.
    EXPECT_EQ(std::count(summary.diffPatch.begin(), summary.diffPatch.begin() + summary.diffPatch.find(note),
                         '\n') +
                  1,
              ZervaViewModel::kGitSummaryMaxDiffLines);
    EXPECT_TRUE(summary.diffPatch.ends_with("已截断显示前 240 行)"))
        << summary.diffPatch.substr(summary.diffPatch.size() - 80);

    vm().setPlaygroundCwd("/nonexistent-zerva-folder");
    vm().refreshPlaygroundGitSummary();
    ASSERT_TRUE(waitFor([&] { return !vm().isRefreshingWorkspaceGit(); }));
    // A folder that does not exist still yields a summary, with its path set and all other fields
    // at their defaults, so the refresh ends normally instead of leaving the value empty.
    ZervaViewModel::WorkspaceGitSummary none;
    none.cwd = "/nonexistent-zerva-folder";
    EXPECT_EQ(*vm().playgroundWorkspaceGit(), none);
}

} // namespace
} // namespace zerva::test
