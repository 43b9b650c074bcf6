// The activity page's presenters (header and live runs, power and safety strips, phone-started rooms,
// shared workspaces) over the view model's own forms, and its operations against the real engine on a
// temporary home.
#include "app/presenters/ActivityLiveRuns.hpp"
#include "app/presenters/ActivityRooms.hpp"
#include "app/presenters/ActivityStrips.hpp"
#include "app/presenters/ActivityWorkspaces.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"

#include <QLocale>
#include <QVariantMap>
#include <clocale>

namespace zerva {
namespace {

using test::TestViewModel;
using test::waitFor;
using ActivityPage = test::ViewModelTest;

// Builds a run in the map form the presenter reads. startedAt is in seconds, and its default of
// 1000 matches the present time the header test passes, so no time has elapsed unless a test asks
// for it.
QVariantMap run(const QString& id, const QString& cwd = {}, const QString& prompt = {}, double startedAt = 1000) {
    return QVariantMap{{"sessionID", id},   {"agentName", "Codex"},      {"agentKind", "codex"},
                       {"cwd", cwd},        {"promptPreview", prompt}, {"startedAt", startedAt}};
}

// With n at 0 this is an empty list, which stands for a room that is known but has no agent at
// work.
QVariantList liveAgents(int n) {
    QVariantList list;
    for (int i = 0; i < n; ++i)
        list.append(QVariantMap{{"agentID", QString("a%1").arg(i)}, {"displayName", "A"}, {"phase", "reading"}});
    return list;
}

TEST_F(ActivityPage, HeaderFollowsRunsAndRoomAgents) {
    struct Case {
        int runs;
        int roomAgents;
        const char* subtitle;
        const char* role;
        bool stop;
        bool hint;
    };
    // The number in the subtitle adds runs and room agents: 3 runs and 1 room agent give 4. Two
    // room agents without a run already bring the stop button and a positive status, while only
    // the case without either shows the hint.
    const Case cases[] = {{0, 0, "安静守护中 · 当前无活跃任务", "inkSoft", false, true},
                          {0, 2, "2 个远程任务正在执行", "statusPositive", true, false},
                          {3, 1, "4 个远程任务正在执行", "statusPositive", true, false}};
    for (const Case& c : cases) {
        QVariantList runs;
        for (int i = 0; i < c.runs; ++i)
            runs.append(run(QString("s%1").arg(i)));
        // Room r2 with no agents is present in every case and must add nothing to the count.
        const QVariantMap rooms{{"r1", liveAgents(c.roomAgents)}, {"r2", QVariantList{}}};
        const QVariantMap header = ActivityLiveRuns::present(runs, rooms, 1000);
        EXPECT_EQ(header["count"].toInt(), c.runs + c.roomAgents);
        EXPECT_EQ(header["subtitle"].toString(), QString::fromUtf8(c.subtitle));
        EXPECT_EQ(header["statusRole"].toString(), c.role);
        EXPECT_DOUBLE_EQ(header["statusOpacity"].toDouble(), c.runs + c.roomAgents > 0 ? 1.0 : 0.45);
        EXPECT_EQ(header["showsStop"].toBool(), c.stop);
        EXPECT_EQ(header["showsHint"].toBool(), c.hint);
        const QVariantList rows = header["rows"].toList();
        // Room agents count in the header but get no row, so the rows follow the runs alone.
        // Separators stand between rows, so the last row has none.
        ASSERT_EQ(rows.size(), c.runs);
        for (int i = 0; i < c.runs; ++i)
            EXPECT_EQ(rows[i].toMap()["showsSeparator"].toBool(), i < c.runs - 1);
    }
}

TEST_F(ActivityPage, RunRowsShowFolderAndElapsedTime) {
    const QVariantList runs{run("a", "/a/b/proj", "fix it", 1000), run("b", "", "", 1000)};
    // 125 seconds have passed, which is two full minutes and 5 seconds; the rest is dropped and
    // the row says 2 minutes.
    const QVariantList rows = ActivityLiveRuns::present(runs, {}, 1000 + 125)["rows"].toList();
    EXPECT_EQ(rows[0].toMap()["folder"].toString(), "proj");
    EXPECT_EQ(rows[0].toMap()["promptPreview"].toString(), "fix it");
    EXPECT_EQ(rows[0].toMap()["elapsed"].toString(), "· 2 分钟前");
    EXPECT_EQ(rows[1].toMap()["folder"].toString(), "");
    EXPECT_EQ(rows[1].toMap()["promptPreview"].toString(), "");
    EXPECT_FALSE(rows[1].toMap()["showsSeparator"].toBool());
    // The values sit at the changes of unit: 3599 seconds is still 59 minutes, and 3600 becomes 1
    // hour. A start in the future, as with -5, reads as just now and never as a negative time.
    const std::pair<double, const char*> elapsed[] = {{0, "刚刚"}, {5, "5 秒前"}, {60, "1 分钟前"}, {3599, "59 分钟前"},
                                                      {3600, "1 小时前"}, {86400, "1 天前"}, {-5, "刚刚"}};
    for (const auto& [seconds, text] : elapsed)
        EXPECT_EQ(ActivityLiveRuns::elapsedText(1000, 1000 + seconds), QString::fromUtf8(text)) << seconds;
}

// A view model whose only agent, Codex, works until it is stopped, unpaced by the safety guard.
std::unique_ptr<TestViewModel> workingCodex() {
    // The config is stored before the view model is built, so that it starts with these settings.
    // The loop assigns enabled for every profile, which switches codex on and all the others off.
    ConfigStore().update([](ZervaConfig& config) {
        config.safetyPolicy.enabled = false;
        for (AgentProfile& agent : config.agents)
            agent.enabled = agent.id == "codex";
    });
    ZervaViewModel::Options options;
    // Every adapter mode gets the scripted driver, so no real agent program is started.
    options.makeDriver = [](AgentAdapterMode) { return std::make_unique<test::ScriptedDriver>(); };
    return std::make_unique<TestViewModel>(std::move(options));
}

TEST_F(ActivityPage, LiveRunsAndTheirStopsAgainstTheCoordinator) {
    const std::unique_ptr<TestViewModel> t = workingCodex();
    ZervaViewModel& vm = *t->vm;
    const AgentProfile codex = vm.router()->resolveAgent("codex");
    SafetyPolicy unguarded;
    unguarded.enabled = false;
    for (const char* id : {"phone-turn-1", "phone-turn-2"}) {
        PylonSession session;
        session.id = id;
        session.agentID = "codex";
        session.cwd = "/work/acme-api";
        // The turns go directly to the coordinator with their own session ids, as remote ones
        // would, and no view model call starts them. The scripted turns keep working until
        // stopped, so both are live at the same time.
        vm.coordinator()->runTurn(session, codex, "work", {}, unguarded, {}, [](const AgentTurnEvent&) {});
    }
    ASSERT_TRUE(waitFor([&] { return vm.liveActiveRuns().size() == 2; }));
    QVariantMap header = ActivityLiveRuns::present(vm.liveActiveRunsForQml(), vm.allSpaceLiveAgentsForQml(), 0);
    EXPECT_EQ(header["subtitle"].toString(), "2 个远程任务正在执行");
    EXPECT_EQ(header["rows"].toList()[0].toMap()["folder"].toString(), "acme-api");

    // The row is gone as soon as the call returns, so no wait is needed before the header is read
    // again. The newest log line is at the front, and it names the run by its first eight
    // characters: phone-turn-2 becomes phone-tu.
    vm.stopSingleRun("phone-turn-2");
    header = ActivityLiveRuns::present(vm.liveActiveRunsForQml(), vm.allSpaceLiveAgentsForQml(), 0);
    ASSERT_EQ(header["rows"].toList().size(), 1);
    EXPECT_EQ(header["rows"].toList()[0].toMap()["sessionID"].toString(), "phone-turn-1");
    EXPECT_EQ(vm.logs().front().message, "已手动停止远程任务（phone-tu）");

    // Only phone-turn-1 is left by now, so the log must report one stopped task and no space. With
    // nothing live, the header returns to its quiet form.
    vm.emergencyStopAll();
    header = ActivityLiveRuns::present(vm.liveActiveRunsForQml(), vm.allSpaceLiveAgentsForQml(), 0);
    EXPECT_TRUE(header["showsHint"].toBool());
    EXPECT_FALSE(header["showsStop"].toBool());
    EXPECT_EQ(vm.logs().front().message, "紧急停止完成：终止 1 个 Agent 任务、0 个协作空间");
}

TEST_F(ActivityPage, PowerStripDotAndLabel) {
    struct Case {
        bool enabled;
        bool active;
        const char* role;
        double opacity;
    };
    // Being active decides first: the dot is positive even when the setting is off. Enabled but
    // inactive gives the accent colour, and only with both off is the dot dimmed to 0.4.
    const Case cases[] = {{true, true, "statusPositive", 1.0}, {true, false, "accent", 1.0},
                          {false, false, "inkSoft", 0.4}, {false, true, "statusPositive", 1.0}};
    for (const Case& c : cases) {
        const QVariantMap strip = ActivityStrips::power(QVariantMap{
            {"prevent_sleep_enabled", c.enabled}, {"prevent_sleep_active", c.active}, {"compact_label", "接通电源"}});
        EXPECT_EQ(strip["dotRole"].toString(), c.role);
        EXPECT_DOUBLE_EQ(strip["dotOpacity"].toDouble(), c.opacity);
        EXPECT_EQ(strip["enabled"].toBool(), c.enabled);
        EXPECT_EQ(strip["label"].toString(), "接通电源");
    }
}

TEST_F(ActivityPage, SwitchingSleepPreventionReachesTheStripThroughTheGuard) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    EXPECT_TRUE(ActivityStrips::power(vm.powerSnapshotForQml())["enabled"].toBool());
    vm.setPreventSleepEnabled(false);
    // The setter does not change the snapshot at once; the new value comes back through the guard,
    // so the test waits for it before it reads the strip.
    ASSERT_TRUE(waitFor([&] { return !vm.powerSnapshot().preventSleepEnabled; }));
    const QVariantMap strip = ActivityStrips::power(vm.powerSnapshotForQml());
    EXPECT_EQ(strip["dotRole"].toString(), "inkSoft");
    EXPECT_EQ(strip["label"].toString().toStdString(), vm.powerSnapshot().compactLabel());
}

TEST_F(ActivityPage, UsageSummaryInTheCLocale) {
    // A comma as decimal mark in the process locale changes nothing.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied into a string because the pointer setlocale() returns can be overwritten by the next
    // call, and the saved name is needed to restore the locale at the end.
    const std::string saved = old ? old : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(ActivityStrips::usageSummary(1.234, 0, 4.56, 3), "今日估算 $1.23 · 7 日 $4.56 · 3 轮");
    // A daily limit takes the place of the 7-day figure: at 0 the text gives $4.56 for the week,
    // at 15 it gives the limit instead. Costs have two decimals, so 1.234 becomes $1.23, while the
    // limit is written as a whole number.
    EXPECT_EQ(ActivityStrips::usageSummary(1.234, 15, 4.56, 3), "今日估算 $1.23 / 上限 $15 · 3 轮");
    EXPECT_EQ(ActivityStrips::usageSummary(0, 20, 0, 0), "今日估算 $0.00 / 上限 $20 · 0 轮");
    // The locale belongs to the whole process, so it is put back for the tests that follow. The
    // checks above are EXPECTs, which do not leave the test early, so this line is reached even
    // when one fails.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST_F(ActivityPage, MenusSendBothLimitsAndTheViewModelStoresThem) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.updateSafetyBudget(0, 50);
    // The view model stores both limits in one call, so a choice in one menu has to carry the
    // other's current value. Choosing a budget of 30 therefore keeps the 50 steps set above, and
    // the later choice of 0 steps keeps the 30.
    ActivityStrips::Limits limits = ActivityStrips::forBudgetChoice(vm.configForQml(), 30);
    EXPECT_EQ(limits, (ActivityStrips::Limits{30, 50}));
    vm.updateSafetyBudget(limits.dailyBudgetUSD, limits.maxToolSteps);
    EXPECT_EQ(vm.logs().front().message, "已更新护盾：日预算 $30.00 / 步数上限 50");
    EXPECT_EQ(vm.logs().front().source, "Budget");
    limits = ActivityStrips::forStepChoice(vm.configForQml(), 0);
    EXPECT_EQ(limits, (ActivityStrips::Limits{30, 0}));
    vm.updateSafetyBudget(limits.dailyBudgetUSD, limits.maxToolSteps);
    EXPECT_EQ(vm.configStore()->current().safetyPolicy.dailyBudgetUSD, 30);
    EXPECT_EQ(vm.configStore()->current().safetyPolicy.maxToolStepsPerTurn, 0);

    QVariantMap strip = ActivityStrips::safety(vm.configForQml(), vm.usageSnapshotForQml(), vm.safetyStatusesForQml());
    // The indexes point into the menus' options: 30 is the fourth budget choice, and 0 steps is
    // the first step choice.
    EXPECT_EQ(strip["budgetIndex"].toInt(), 3);
    EXPECT_EQ(strip["stepIndex"].toInt(), 0);
    EXPECT_TRUE(strip["summary"].toString().contains("/ 上限 $30 · "));

    // A budget a phone set, which no option has, travels unchanged with a step choice.
    vm.updateSafetyPolicy([](SafetyPolicy& policy) { policy.dailyBudgetUSD = 20; });
    strip = ActivityStrips::safety(vm.configForQml(), vm.usageSnapshotForQml(), vm.safetyStatusesForQml());
    // With 20 no menu entry is selected, which -1 stands for, yet the summary still shows the real
    // limit.
    EXPECT_EQ(strip["budgetIndex"].toInt(), -1);
    EXPECT_TRUE(strip["summary"].toString().contains("上限 $20"));
    EXPECT_EQ(ActivityStrips::forStepChoice(vm.configForQml(), 25), (ActivityStrips::Limits{20, 25}));

    // Negative values are stored as 0 and logged as stored.
    vm.updateSafetyBudget(-3, -1);
    EXPECT_EQ(vm.configStore()->current().safetyPolicy.dailyBudgetUSD, 0);
    EXPECT_EQ(vm.configStore()->current().safetyPolicy.maxToolStepsPerTurn, 0);
    EXPECT_EQ(vm.logs().front().message, "已更新护盾：日预算 $0.00 / 步数上限 0");
}

TEST_F(ActivityPage, AbnormalBucketsAndTheirResume) {
    // Makes one bucket's status; the display name is derived from the bucket, so the checks can
    // tell which one a row came from.
    const auto status = [](const char* bucket, const char* state) {
        return QVariantMap{{"bucket", bucket}, {"display_name", QString(bucket) + " name"}, {"state", state}};
    };
    QVariantMap strip = ActivityStrips::safety(
        {}, {}, QVariantList{status("googleAgy", "running"), status("openaiCodex", "healthy")});
    EXPECT_EQ(strip["dotRole"].toString(), "statusPositive");
    EXPECT_TRUE(strip["abnormal"].toList().isEmpty());
    // Running counts as normal, so only the cooling and the open bucket are listed, in the order
    // given. The second entry is therefore anthropicClaude, although it is third in the input.
    strip = ActivityStrips::safety({}, {},
                                   QVariantList{status("googleAgy", "cooling_down"), status("openaiCodex", "running"),
                                                status("anthropicClaude", "circuit_open")});
    EXPECT_EQ(strip["dotRole"].toString(), "statusWarning");
    const QVariantList abnormal = strip["abnormal"].toList();
    ASSERT_EQ(abnormal.size(), 2);
    EXPECT_EQ(abnormal[0].toMap()["bucket"].toString(), "googleAgy");
    EXPECT_EQ(abnormal[1].toMap()["displayName"].toString(), "anthropicClaude name");

    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    // The bucket is given by its identifier, but the log line uses its readable name. An unknown
    // identifier is ignored without a log line, which the unchanged line count below shows.
    vm.resetSafetyBucket("anthropicClaude");
    EXPECT_EQ(vm.logs().front().message, "已手动恢复调用：Anthropic / Claude");
    EXPECT_EQ(vm.logs().front().source, "Safety");
    const size_t lines = vm.logs().size();
    vm.resetSafetyBucket("nonsense");
    EXPECT_EQ(vm.logs().size(), lines);
}

// Messages are numbered from m0 in order, so a test can tell from the contents which ones were
// kept.
QVariantMap room(const QString& id, int messages, const QStringList& members = {}, const QString& cwd = {}) {
    QVariantList list;
    for (int i = 0; i < messages; ++i)
        list.append(QVariantMap{{"id", QString("%1-m%2").arg(id).arg(i)}, {"senderName", "S"}, {"content", QString("m%1").arg(i)}});
    return QVariantMap{{"id", id}, {"name", id}, {"cwd", cwd}, {"memberAgentIDs", members}, {"messages", list}};
}

TEST_F(ActivityPage, RoomsSectionListsLiveOrTalkativeRooms) {
    const QVariantMap config{{"agents", QVariantList{QVariantMap{{"id", "claude"}, {"kind", "claudeCode"}},
                                                     QVariantMap{{"id", "codex"}, {"kind", "codex"}}}}};
    EXPECT_FALSE(ActivityRooms::present({}, {}, config)["visible"].toBool());
    // A room with neither messages nor live agents is not worth a row, and without rows the whole
    // section is hidden.
    EXPECT_FALSE(ActivityRooms::present({room("quiet", 0)}, {}, config)["visible"].toBool());

    QVariantList six;
    for (int i = 0; i < 6; ++i)
        six.append(room(QString("r%1").arg(i), 1));
    // Six rooms qualify, but only the first four are listed, r0 to r3. The separator logic has to
    // follow the shortened list: r3 is the last row shown and has none.
    const QVariantList rows = ActivityRooms::present(six, {}, config)["rows"].toList();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[3].toMap()["id"].toString(), "r3");
    EXPECT_TRUE(rows[2].toMap()["showsSeparator"].toBool());
    EXPECT_FALSE(rows[3].toMap()["showsSeparator"].toBool());

    const QVariantMap live{{"busy", QVariantList{QVariantMap{{"agentID", "claude"}, {"displayName", "Claude Code"}, {"phase", "reading"}},
                                                 QVariantMap{{"agentID", "codex"}, {"displayName", "Codex"}, {"phase", "queued"}}}}};
    // The members x and y are not in the config and drop out, and the second claude is not
    // repeated, which leaves two kinds. The trailing slash of the folder must not lead to an empty
    // folder name.
    const QVariantList mixed = ActivityRooms::present(
        {room("talk", 5, {"x", "claude", "y", "codex", "claude"}, "/w/acme-api/"), room("busy", 0)}, live, config)["rows"].toList();
    ASSERT_EQ(mixed.size(), 2);
    const QVariantMap talk = mixed[0].toMap();
    EXPECT_FALSE(talk["live"].toBool());
    EXPECT_EQ(talk["folder"].toString(), "acme-api");
    EXPECT_EQ(talk["memberKinds"].toStringList(), (QStringList{"claudeCode", "codex"}));
    QStringList shown;
    for (const QVariant& m : talk["messages"].toList())
        shown.append(m.toMap()["content"].toString());
    // Of the five messages m0 to m4 only the last three are shown, oldest first.
    EXPECT_EQ(shown, (QStringList{"m2", "m3", "m4"}));
    const QVariantMap busy = mixed[1].toMap();
    // This room has no messages at all and is listed only because agents are live in it.
    EXPECT_TRUE(busy["live"].toBool());
    EXPECT_EQ(busy["folder"].toString(), "");
    EXPECT_TRUE(busy["messages"].toList().isEmpty());
    const QVariantList line = busy["liveAgents"].toList();
    EXPECT_EQ(line[0].toMap()["text"].toString(), "Claude Code · 分析中");
    EXPECT_EQ(line[1].toMap()["text"].toString(), "Codex · 排队中");

    QVariantMap multiline = room("lines", 1);
    // Line breaks become spaces, so that a message with several lines fits on the row's single
    // one.
    multiline["messages"] = QVariantList{QVariantMap{{"id", "x"}, {"senderName", "S"}, {"content", "a\nb\nc"}}};
    EXPECT_EQ(ActivityRooms::present({multiline}, {}, config)["rows"].toList()[0].toMap()["messages"].toList()[0]
                  .toMap()["content"].toString(), "a b c");
    const std::pair<const char*, const char*> phases[] = {{"idle", "就绪"}, {"reading", "分析中"}, {"writing", "施工中"}, {"queued", "排队中"}};
    for (const auto& [phase, label] : phases)
        EXPECT_EQ(ActivityRooms::phaseLabel(phase), QString::fromUtf8(label));
}

TEST_F(ActivityPage, StoppingARoomLeavesItsNoticeAndAGuardLine) {
    const std::unique_ptr<TestViewModel> t = workingCodex();
    ZervaViewModel& vm = *t->vm;
    vm.createSpace("busy", "", {"codex"});
    // The new space is selected on creation, which is how the test learns its id and why the
    // message below goes to that room.
    const QString id = vm.selectedSpaceID();
    vm.sendSpaceMessage("@codex work", {});
    ASSERT_TRUE(waitFor([&] { return vm.liveSpaceAgentCount() >= 1; }));
    QVariantMap row = ActivityRooms::present(vm.spaceRoomsForQml(), vm.allSpaceLiveAgentsForQml(), vm.configForQml())["rows"]
                          .toList()[0].toMap();
    EXPECT_TRUE(row["live"].toBool());

    // All effects are checked right after the call: the live agents are gone, and the room's last
    // message is the system's notice. The log line is a warning from the guard.
    vm.stopActivityRoom(id);
    row = ActivityRooms::present(vm.spaceRoomsForQml(), vm.allSpaceLiveAgentsForQml(), vm.configForQml())["rows"]
              .toList()[0].toMap();
    EXPECT_FALSE(row["live"].toBool());
    EXPECT_TRUE(row["liveAgents"].toList().isEmpty());
    const QVariantMap last = row["messages"].toList().back().toMap();
    EXPECT_EQ(last["senderName"].toString(), "系统");
    EXPECT_EQ(last["content"].toString(), "已停止当前所有正在执行的 Agent");
    EXPECT_EQ(vm.logs().front().message, "已停止协作空间运行中任务");
    EXPECT_EQ(vm.logs().front().source, "Guard");
    EXPECT_EQ(vm.logs().front().level, PylonLogEntry::Level::warning);

    // A room that is gone still logs.
    vm.stopActivityRoom("no-such-room");
    EXPECT_EQ(vm.logs().front().message, "已停止协作空间运行中任务");
}

QVariantMap entry(const QString& path, const QString& name, int sessions, const QVariantList& agents = {}) {
    return QVariantMap{{"path", path}, {"name", name}, {"totalSessions", sessions}, {"agents", agents}};
}

// One agent as the workspace matrix lists it. The id doubles as display name, and the default
// model and the model list can be left empty to test the fallbacks.
QVariantMap summary(const QString& id, const QString& model = {}, const QStringList& models = {}) {
    return QVariantMap{{"agentID", id}, {"kind", "codex"}, {"displayName", id}, {"defaultModel", model}, {"availableModels", models}};
}

TEST_F(ActivityPage, WorkspaceFilterAndEmptyStates) {
    const QVariantList matrix{entry("/home/u/acme-api", "acme-api", 4), entry("/srv/API-docs/x", "x", 0),
                              entry("/home/u/web", "web", 1)};
    struct Case {
        const char* query;
        QStringList names;
    };
    // The query is trimmed and compared without regard to case, against the path as well as the
    // name: " API " finds x only through its folder API-docs. A query of spaces alone filters
    // nothing out.
    const Case cases[] = {{"", {"acme-api", "x", "web"}}, {" API ", {"acme-api", "x"}}, {"   ", {"acme-api", "x", "web"}},
                          {"srv", {"x"}}, {"zzz", {}}};
    for (const Case& c : cases) {
        QStringList names;
        for (const QVariant& e : ActivityWorkspaces::filteredEntries(matrix, c.query))
            names.append(e.toMap()["name"].toString());
        EXPECT_EQ(names, c.names) << c.query;
    }
    QVariantMap section = ActivityWorkspaces::present({}, "", {}, {}, "/home/u");
    EXPECT_TRUE(section["isEmpty"].toBool());
    EXPECT_EQ(section["emptyTitle"].toString(), "暂未发现用户工作区");
    // The title depends on the query as typed: even two spaces, which filter nothing, select the
    // text for no match over the one for no workspaces.
    section = ActivityWorkspaces::present({}, "  ", {}, {}, "/home/u");
    EXPECT_EQ(section["emptyTitle"].toString(), "没有匹配的工作区");
    section = ActivityWorkspaces::present(matrix, "zzz", {}, {}, "/home/u");
    EXPECT_EQ(section["emptyDetail"].toString(), "请尝试其他关键词或清空搜索。");
    // The count gives all three workspaces and not the matches, of which there are none.
    EXPECT_EQ(section["count"].toInt(), 3);
    EXPECT_FALSE(section["showsSearch"].toBool());
    QVariantList five = matrix;
    // The list starts with the three entries of the matrix, so this makes four, one too few for
    // the search field; the fifth entry below makes it appear.
    five.append(entry("/a", "a", 0));
    EXPECT_FALSE(ActivityWorkspaces::present(five, "", {}, {}, "/home/u")["showsSearch"].toBool());
    five.append(entry("/b", "b", 0));
    EXPECT_TRUE(ActivityWorkspaces::present(five, "", {}, {}, "/home/u")["showsSearch"].toBool());

    const QVariantList rows = ActivityWorkspaces::present(matrix, "", {}, {}, "/home/u")["rows"].toList();
    EXPECT_EQ(rows[0].toMap()["sessionsText"].toString(), "· 4 会话");
    EXPECT_EQ(rows[1].toMap()["sessionsText"].toString(), "");
    // Only the shown path shortens the home folder to ~. The path itself stays complete, because
    // it identifies the workspace for further operations. A workspace with 0 sessions gets no
    // session text.
    EXPECT_EQ(rows[0].toMap()["shownPath"].toString(), "~/acme-api");
    EXPECT_EQ(rows[0].toMap()["path"].toString(), "/home/u/acme-api");
    EXPECT_FALSE(rows[2].toMap()["showsSeparator"].toBool());
    EXPECT_TRUE(rows[1].toMap()["showsSeparator"].toBool());
}

TEST_F(ActivityPage, WorkspaceAgentAndModelChoices) {
    const QVariantList agents{summary("codex", "gpt-5", {"gpt-5", "o3"}), summary("claude", "", {"sonnet"}), summary("bare")};
    const QVariantMap config{{"agents", QVariantList{QVariantMap{{"id", "codex"}, {"defaultModel", "o4"}, {"availableModels", QStringList{}}}}},
                             {"enableBuiltInAgentAndChatUI", false}};
    const QVariantList matrix{entry("/p", "p", 0, agents), entry("/q", "q", 0)};
    // The choices map a workspace's path to an agent id, so chosen is what the user picked for /p;
    // the row returned is the one for /p.
    const auto rowFor = [&](const QString& chosen) {
        return ActivityWorkspaces::present(matrix, "", QVariantMap{{"/p", chosen}}, config, "/home/u")["rows"].toList()[0].toMap();
    };
    // A stale choice selects the first agent; the profile's default model wins, missing from the list.
    QVariantMap row = rowFor("gone");
    EXPECT_EQ(row["selectedAgentID"].toString(), "codex");
    EXPECT_EQ(row["currentModel"].toString(), "o4");
    // The profile says o4, which the agent's list of gpt-5 and o3 lacks. It is put in front, so
    // the current model can be selected at index 0 and the other choices remain.
    EXPECT_EQ(row["modelOptions"].toStringList(), (QStringList{"o4", "gpt-5", "o3"}));
    EXPECT_EQ(row["modelIndex"].toInt(), 0);
    EXPECT_TRUE(row["showsPicker"].toBool());
    EXPECT_FALSE(row["showsChat"].toBool());
    QStringList selected;
    for (const QVariant& chip : row["agents"].toList())
        selected.append(chip.toMap()["selected"].toBool() ? "1" : "0");
    EXPECT_EQ(selected, (QStringList{"1", "0", "0"}));
    row = rowFor("claude");
    // Here neither the agent nor the config names a default model, so an empty entry comes first
    // and stands for no choice made. An agent without any models, as bare is, gets no picker at
    // all.
    EXPECT_EQ(row["modelOptions"].toStringList(), (QStringList{"", "sonnet"}));
    row = rowFor("bare");
    EXPECT_FALSE(row["showsPicker"].toBool());
    const QVariantMap noAgents = ActivityWorkspaces::present(matrix, "", {}, config, "/home/u")["rows"].toList()[1].toMap();
    EXPECT_TRUE(noAgents["agents"].toList().isEmpty());
    EXPECT_FALSE(noAgents["showsPicker"].toBool());
    QVariantMap chatOn = config;
    chatOn["enableBuiltInAgentAndChatUI"] = true;
    // The chat button needs both the setting and an agent: /p has agents and shows it, while /q
    // has none and does not, even with the setting on.
    EXPECT_TRUE(ActivityWorkspaces::present(matrix, "", {}, chatOn, "/h")["rows"].toList()[0].toMap()["showsChat"].toBool());
    EXPECT_FALSE(ActivityWorkspaces::present(matrix, "", {}, chatOn, "/h")["rows"].toList()[1].toMap()["showsChat"].toBool());
}

// Copies the matching row into out and returns its address, so a caller can use the result just as
// found or not found. When there is no match, out keeps what it held before.
const QVariantMap* rowOf(const QVariantList& rows, const QString& path, QVariantMap& out) {
    for (const QVariant& row : rows)
        if (row.toMap()["path"].toString() == path) {
            out = row.toMap();
            return &out;
        }
    return nullptr;
}

TEST_F(ActivityPage, HandAddedWorkspacesComeAndGoThroughTheViewModel) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    const std::filesystem::path folder = home.path() / "code" / "acme-api";
    std::filesystem::create_directories(folder / ".git");
    const QString path = QString::fromStdString(folder.string());
    // This local name hides the fixture's home directory of the same name, hence the this-> on the
    // right.
    const QString home = QString::fromStdString(this->home.path().string());

    // The trailing slash is dropped before storing, so the same folder is not kept under two
    // spellings. The config changes at once, while the matrix catches up later and has to be
    // waited for.
    vm.addWorkspace(path + "/");
    ASSERT_EQ(vm.configStore()->current().workspaces, std::vector<std::string>{folder.string()});
    QVariantMap row;
    ASSERT_TRUE(waitFor([&] {
        return rowOf(ActivityWorkspaces::present(vm.workspaceMatrixForQml(), "", {}, vm.configForQml(), home)["rows"].toList(),
                     path, row) != nullptr;
    }));
    EXPECT_TRUE(row["handAdded"].toBool());
    EXPECT_EQ(row["shownPath"].toString(), "~/code/acme-api");

    vm.removeWorkspace(path);
    // Removal too reaches the config at once and the matrix only after a while, so the two are
    // checked differently.
    EXPECT_TRUE(vm.configStore()->current().workspaces.empty());
    EXPECT_TRUE(waitFor([&] {
        return rowOf(ActivityWorkspaces::present(vm.workspaceMatrixForQml(), "", {}, vm.configForQml(), home)["rows"].toList(),
                     path, row) == nullptr;
    }));

    // A folder that does not exist is left out of the config, and the newest log line gives the
    // path as it was entered.
    vm.addWorkspace("/definitely/not/here");
    EXPECT_TRUE(vm.configStore()->current().workspaces.empty());
    ASSERT_FALSE(vm.logs().empty());
    EXPECT_EQ(vm.logs().front().message, "已忽略无效或 Agent 临时目录：/definitely/not/here");
    EXPECT_EQ(vm.logs().front().source, "Workspace");
}

TEST_F(ActivityPage, DefaultModelGoesToTheProfileFront) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.setAgentDefaultModel("codex", "  ");
    // Taken after the call with a blank name, which must leave the view model and the store equal.
    const ZervaConfig before = vm.configStore()->current();
    EXPECT_EQ(vm.config(), before);
    // Spaces and the line break are trimmed before the name is stored. The model becomes the
    // default and also goes to the front of the available ones, so it can be picked from the list
    // although it was not there before.
    vm.setAgentDefaultModel("codex", " my-model \n");
    const ZervaConfig after = vm.configStore()->current();
    const auto codex = std::find_if(after.agents.begin(), after.agents.end(), [](const AgentProfile& a) { return a.id == "codex"; });
    ASSERT_NE(codex, after.agents.end());
    EXPECT_EQ(codex->defaultModel, "my-model");
    ASSERT_FALSE(codex->availableModels.empty());
    EXPECT_EQ(codex->availableModels.front(), "my-model");
}

} // namespace
} // namespace zerva
