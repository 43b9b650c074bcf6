// The permission rows and the local network probe, with scripted probe runs, scripted folders, a clock the
// test advances and a settings file of the test's own.
#include "app/support/AppTest.hpp"
#include "app/support/ManualScheduler.hpp"
#include "app/viewmodel/ZervaPermissionManager.hpp"

#include <QFile>
#include <QTemporaryDir>
#include <cerrno>

namespace zerva {
namespace {

// Every run the manager starts, kept after the manager dropped it, so a test can fire a late event.
struct ScriptedRuns {
    // Holds what the manager passed to start(). Both fields stay empty between the factory call
    // and start().
    struct Run {
        std::optional<LocalNetworkProbe::Target> target;
        LocalNetworkProbe::Events events;
    };
    std::vector<std::shared_ptr<Run>> runs;

    LocalNetworkProbeFactory factory() {
        // The factory keeps a pointer to this object, so the ScriptedRuns must outlive each
        // manager built with it. The fixture owns it and the managers are locals of the test
        // bodies, which gives that order.
        return [this] {
            class Probe final : public LocalNetworkProbe {
            public:
                explicit Probe(std::shared_ptr<Run> run) : run_(std::move(run)) {}
                void start(std::optional<Target> target, Events events) override {
                    run_->target = std::move(target);
                    run_->events = std::move(events);
                }

            private:
                // Shared with the runs list, so destroying the probe leaves the callbacks alive
                // for a test to fire late.
                std::shared_ptr<Run> run_;
            };
            // Recorded when the probe is made, so the size of the list counts the probes the
            // manager asked for, abandoned ones included.
            runs.push_back(std::make_shared<Run>());
            return std::make_unique<Probe>(runs.back());
        };
    }
    // Needs at least one run, as back() on an empty vector is undefined. The reference stays good
    // when later runs are added, because the vector moves its shared pointers and not the Run
    // objects.
    Run& last() { return *runs.back(); }
};

// Managers made within one test share the settings file, the clock, the list of runs and the
// folder answer. That lets a test build a second manager to see what the first one stored, but it
// also means state carries over between managers unless the test clears it.
class PermissionManager : public test::AppTest {
protected:
    QTemporaryDir dir;
    ScriptedRuns runs;
    std::shared_ptr<test::ManualScheduler> clock = std::make_shared<test::ManualScheduler>();
    // In the order desktop, documents, downloads. True is readable, false is unreadable and
    // nullopt is a folder that does not exist.
    FolderStatus folders{true, true, true};

    QString settingsFile() const { return dir.filePath("desktop.conf"); }
    std::unique_ptr<ZervaPermissionManager> make() {
        // The folder lambda reads the fixture's member when it is called, so a test may change the
        // folders after the manager exists and the next check sees the change.
        ZervaPermissionManager::Probes probes{runs.factory(), [this] { return folders; }, clock};
        return std::make_unique<ZervaPermissionManager>(settingsFile(), probes);
    }
    static GatewayFacts running(QString host = "10.0.0.5", bool published = false) {
        GatewayFacts facts;
        facts.serverRunning = true;
        facts.serverPort = 18787;
        facts.lanHost = std::move(host);
        facts.bonjourPublished = published;
        return facts;
    }
    static const PermissionItem& row(const ZervaPermissionManager& m, PermissionKind kind) {
        for (const PermissionItem& item : m.items())
            if (item.kind == kind) return item;
        // An absent row fails the test with an exception instead of letting it read some other
        // row.
        throw std::runtime_error("no such row");
    }
};

TEST_F(PermissionManager, LinuxShowsTheLocalNetworkAndFolderRowsOnlyAndNothingBeforeTheFirstRefresh) {
    auto m = make();
    // There are no rows to count before a refresh, so zero here means "not looked at yet" and not
    // "all granted".
    EXPECT_FALSE(m->hasMissingRequired());
    EXPECT_EQ(m->missingRequiredCount(), 0);
    // The last argument asks for a probe. With false the rows are only read again and no run is
    // started.
    m->refresh(running(), false, false);
    ASSERT_EQ(m->items().size(), 2u);
    EXPECT_EQ(m->items()[0].kind, PermissionKind::localNetwork);
    EXPECT_EQ(m->items()[1].kind, PermissionKind::filesAndFolders);
    // No verdict yet: the row waits for a probe, and there is no settings pane.
    EXPECT_EQ(m->items()[0].state, PermissionState::needsConfirmation);
    EXPECT_EQ(m->items()[0].detailNote, "正在等待局域网探测结果…");
    // A row that needs confirmation counts as missing too: the folders are granted here, so the
    // one counted is the local network row.
    EXPECT_EQ(m->missingRequiredCount(), 1);
    EXPECT_TRUE(m->items()[0].settingsURLString.isEmpty());
    EXPECT_EQ(m->signingSummary(), "Linux 构建（无需代码签名）");
    EXPECT_FALSE(m->isAdHocSigned());
}

TEST_F(PermissionManager, FolderRowFollowsTheListingOfTheThreeFolders) {
    struct Case {
        FolderStatus folders;
        PermissionState state;
        QString note;
    };
    // Only an existing but unreadable folder makes the row missing. Absent folders are left out of
    // the note and do not count against it, so {nullopt, true, nullopt} is granted and names one
    // folder, and with none present there is nothing to grant.
    const Case cases[] = {
        {{true, true, true}, PermissionState::granted, "实时读取验证通过：桌面✓ 文稿✓ 下载✓"},
        {{true, false, true}, PermissionState::missing, "存在不可读目录：桌面✓ 文稿✗ 下载✓"},
        {{std::nullopt, true, std::nullopt}, PermissionState::granted, "实时读取验证通过：文稿✓"},
        {{}, PermissionState::granted, "未找到桌面、文稿或下载目录，无需授权。"},
    };
    for (const Case& c : cases) {
        folders = c.folders;
        auto m = make();
        m->refresh(running(), false, false);
        const PermissionItem& item = row(*m, PermissionKind::filesAndFolders);
        EXPECT_EQ(item.state, c.state) << c.note.toStdString();
        EXPECT_EQ(item.detailNote, c.note);
        EXPECT_EQ(m->folderStatus(), c.folders);
        // Beside the local network row, which waits for a probe.
        EXPECT_EQ(m->missingRequiredCount(), c.state == PermissionState::granted ? 1 : 2);
        // The flag records that a check took place, not that it passed, so it is true for the
        // unreadable case as well.
        EXPECT_TRUE(m->hasCheckedFolders());
    }
}

TEST_F(PermissionManager, ProbeOutcomesSettleTheRowAndTheConfirmation) {
    using Kind = LocalNetworkProbeState::Kind;
    struct Case {
        const char* name;
        // Gets both the run and the clock, because an outcome comes either from a probe callback
        // or from time passing without one.
        std::function<void(ScriptedRuns::Run&, test::ManualScheduler&)> event;
        bool published;
        Kind kind;
        PermissionState state;
        QString note;
        bool confirmed;
    };
    // The notes carry the raw error code: EPERM is 1 on Linux, and a browse error without a code
    // is shown as 0. Of the browse errors here, -65570 is a denial and makes the row missing,
    // while 42, -26 and no code only leave the probe unavailable and the row in need of
    // confirmation.
    const Case cases[] = {
        {"ready", [](auto& r, auto&) { r.events.connected(); }, false, Kind::verified, PermissionState::granted,
         "局域网已验证连通（10.0.0.5:18787）", true},
        {"EPERM", [](auto& r, auto&) { r.events.connectFailed(EPERM); }, false, Kind::denied,
         PermissionState::missing, "系统拦截了局域网广播或连接（错误码 1），请检查 avahi-daemon、防火墙或沙盒的网络权限。",
         false},
        {"found", [](auto& r, auto&) { r.events.found("书房的电脑"); }, false, Kind::verified,
         PermissionState::granted, "局域网 Bonjour 广播与发现已通过（书房的电脑）", true},
        {"denied browse", [](auto& r, auto&) { r.events.browseFailed(-65570); }, false, Kind::denied,
         PermissionState::missing,
         "系统拦截了局域网广播或连接（错误码 -65570），请检查 avahi-daemon、防火墙或沙盒的网络权限。", false},
        {"other browse error", [](auto& r, auto&) { r.events.browseFailed(42); }, false, Kind::unavailable,
         PermissionState::needsConfirmation, "探测返回错误（42）", false},
        {"browse error without code", [](auto& r, auto&) { r.events.browseFailed(std::nullopt); }, false,
         Kind::unavailable, PermissionState::needsConfirmation, "探测返回错误（0）", false},
        {"no avahi-daemon", [](auto& r, auto&) { r.events.browseFailed(-26); }, false, Kind::unavailable,
         PermissionState::needsConfirmation,
         "探测返回错误（-26）：avahi-daemon 未运行，手机无法通过局域网自动发现本机；启动 avahi-daemon 后点「重新探测局域网」。",
         false},
        {"time limit, advertised", [](auto&, auto& c) { c.advance(2200); }, true, Kind::verified,
         PermissionState::granted, "Bonjour 广播 _zerva._tcp 已上线", true},
        {"time limit, not advertised", [](auto&, auto& c) { c.advance(2200); }, false, Kind::idle,
         PermissionState::needsConfirmation, "正在等待局域网探测结果…", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A verified case stores its confirmation, which would otherwise be loaded by the next
        // case's manager and change its notes and its confirmed flag.
        QFile::remove(settingsFile());
        auto m = make();
        m->refresh(running("10.0.0.5", c.published), false, true);
        ASSERT_EQ(m->localNetworkProbeState().kind, Kind::probing);
        EXPECT_EQ(row(*m, PermissionKind::localNetwork).detailNote,
                  "正在探测局域网 Bonjour 与本机 LAN 地址 10.0.0.5:18787…");
        // Just short of the limit nothing happens by itself.
        clock->advance(2199);
        ASSERT_EQ(m->localNetworkProbeState().kind, Kind::probing);
        c.event(runs.last(), *clock);
        EXPECT_EQ(m->localNetworkProbeState().kind, c.kind);
        EXPECT_EQ(row(*m, PermissionKind::localNetwork).state, c.state);
        EXPECT_EQ(row(*m, PermissionKind::localNetwork).detailNote, c.note);
        // Across the table the confirmation is set exactly where the probe ends verified,
        // including the case where the limit passes while the service is advertised.
        EXPECT_EQ(m->localNetworkConfirmed(), c.confirmed);
        clock->advance(5000); // a settled probe ignores its time limit
        EXPECT_EQ(row(*m, PermissionKind::localNetwork).detailNote, c.note);
    }
}

TEST_F(PermissionManager, AConnectionErrorOtherThanEpermLeavesTheVerdictToTheTimeLimit) {
    auto m = make();
    m->refresh(running(), false, true);
    // A refused connection is neither proof of access nor a denial, so the probe stays open and
    // browsing can still settle it.
    runs.last().events.connectFailed(ECONNREFUSED);
    EXPECT_EQ(m->localNetworkProbeState().kind, LocalNetworkProbeState::Kind::probing);
}

TEST_F(PermissionManager, LoopbackOrNoLanAddressOpensNoConnectionAndThePortIsClamped) {
    auto m = make();
    // A probe is still started for these hosts, but without a target, which leaves browsing as its
    // only source of a verdict. Each refresh replaces the probe before it, so last() is the one
    // for this host.
    for (const QString host : {"127.0.0.1", "localhost", ""}) {
        m->refresh(running(host), false, true);
        EXPECT_FALSE(runs.last().target.has_value()) << host.toStdString();
    }
    GatewayFacts facts = running("192.168.1.20");
    // Beyond the 16-bit port range: 70000 has to arrive at the probe as 65535, not wrapped round
    // to 4464.
    facts.serverPort = 70000;
    m->refresh(facts, false, true);
    ASSERT_TRUE(runs.last().target.has_value());
    EXPECT_EQ(runs.last().target->host, "192.168.1.20");
    EXPECT_EQ(runs.last().target->port, 65535);
}

TEST_F(PermissionManager, ASecondProbeAbandonsTheFirst) {
    auto m = make();
    m->refresh(running(), false, true);
    ScriptedRuns::Run& first = runs.last();
    m->refresh(running(), false, true);
    ASSERT_EQ(runs.runs.size(), 2u);
    // Both of these would verify a live probe. From a replaced one they must change neither the
    // state nor the stored confirmation.
    first.events.connected();
    first.events.found("old");
    EXPECT_EQ(m->localNetworkProbeState().kind, LocalNetworkProbeState::Kind::probing);
    EXPECT_FALSE(m->localNetworkConfirmed());
    // The first probe's time limit is gone with it; the second's still counts from its own start.
    clock->advance(2200);
    // Idle and not verified, because the default facts do not have the service published.
    EXPECT_EQ(m->localNetworkProbeState().kind, LocalNetworkProbeState::Kind::idle);
}

TEST_F(PermissionManager, StoppedServerAndStoredDenialsDecideBeforeTheConfirmation) {
    auto m = make();
    // Confirmed up front so that the checks below show the stopped server and the denial codes
    // taking precedence over a confirmation.
    m->confirmLocalNetworkGranted();
    // The baseline is taken after confirming, so the final count covers only the refreshes below,
    // each of which asks for a probe.
    const size_t started = runs.runs.size();
    GatewayFacts stopped;
    m->refresh(stopped, false, true);
    EXPECT_EQ(row(*m, PermissionKind::localNetwork).detailNote, "本地网关未启动");
    for (int code : {-72008, -72000, -65570}) {
        GatewayFacts facts = running();
        facts.bonjourErrorCode = code;
        m->refresh(facts, false, true);
        EXPECT_EQ(row(*m, PermissionKind::localNetwork).state, PermissionState::missing) << code;
        // The row and the flag are separate: a denial code turns the row to missing without
        // withdrawing the confirmation.
        EXPECT_TRUE(m->localNetworkConfirmed());
    }
    EXPECT_EQ(runs.runs.size(), started) << "neither starts a probe";
}

// Confirmed once, the answer is still probed whenever a probe is asked for (nothing asks the user here): it
// stands while the probe runs, and a failure replaces it instead of the confirmation hiding it.
TEST_F(PermissionManager, AConfirmedAnswerIsProbedAgainAndWhatTheProbeFindsReplacesIt) {
    auto m = make();
    m->refresh(running(), false, true);
    runs.last().events.connected();
    ASSERT_TRUE(m->localNetworkConfirmed());
    const QString verified = "局域网已验证连通（10.0.0.5:18787）";

    // avahi-daemon stopped since: the next probe finds no daemon.
    m->refresh(running(), false, true);
    ASSERT_EQ(runs.runs.size(), 2u);
    EXPECT_EQ(row(*m, PermissionKind::localNetwork).state, PermissionState::granted) << "stands meanwhile";
    EXPECT_EQ(row(*m, PermissionKind::localNetwork).detailNote, verified);
    runs.last().events.browseFailed(-26);
    EXPECT_EQ(row(*m, PermissionKind::localNetwork).state, PermissionState::needsConfirmation);
    // Reading the rows again without a probe must keep the failure, not fall back to the
    // confirmation from the first probe.
    m->refresh(running(), false, false);
    EXPECT_TRUE(row(*m, PermissionKind::localNetwork).detailNote.startsWith("探测返回错误（-26）"));

    // A restart on another port: probed afresh, never "confirmed by hand".
    m->refresh(GatewayFacts{}, false, false);
    GatewayFacts moved = running();
    moved.serverPort = 18800;
    m->refresh(moved, false, true);
    EXPECT_EQ(m->localNetworkProbeState().kind, LocalNetworkProbeState::Kind::probing);
    m->refresh(moved, false, false);
    // The plain probing note, with the new port, shows that no earlier answer is standing. With
    // one, the row would stay granted during the probe, as it did above.
    EXPECT_EQ(row(*m, PermissionKind::localNetwork).detailNote, "正在探测局域网 Bonjour 与本机 LAN 地址 10.0.0.5:18800…");
    runs.last().events.connected();
    EXPECT_EQ(row(*m, PermissionKind::localNetwork).detailNote, "局域网已验证连通（10.0.0.5:18800）");
    // A time limit without a verdict leaves a standing answer as it was.
    m->refresh(moved, false, true);
    // Nothing is published, so the limit brings no verdict of its own and the last verified note
    // remains.
    clock->advance(2200);
    EXPECT_EQ(row(*m, PermissionKind::localNetwork).detailNote, "局域网已验证连通（10.0.0.5:18800）");
    // One without a standing answer waits, however often the rows are read again.
    m->refresh(moved, false, true);
    // The failure removes the standing answer first. The next probe then runs out with nothing to
    // fall back on, and the later read shows the waiting note instead of the old error.
    runs.last().events.browseFailed(-26);
    m->refresh(moved, false, true);
    clock->advance(2200);
    m->refresh(moved, false, false);
    EXPECT_EQ(row(*m, PermissionKind::localNetwork).state, PermissionState::needsConfirmation);
    EXPECT_EQ(row(*m, PermissionKind::localNetwork).detailNote, "正在等待局域网探测结果…");
}

TEST_F(PermissionManager, ConfirmingByHandKeepsARunningProbeWhoseResultStillApplies) {
    auto m = make();
    m->refresh(running(), false, true);
    m->confirmLocalNetworkGranted();
    EXPECT_EQ(row(*m, PermissionKind::localNetwork).detailNote, "已手动确认本地网络权限已开启。");
    // Fired on the run started before the confirmation. Had confirming abandoned that probe, the
    // event would be ignored and the manual note would stay.
    runs.last().events.connected();
    EXPECT_EQ(row(*m, PermissionKind::localNetwork).detailNote, "局域网已验证连通（10.0.0.5:18787）");
}

TEST_F(PermissionManager, TheThreeFlagsSurviveASecondInstance) {
    {
        // The inner scope destroys this manager, so the values read after it can come only from
        // the settings file.
        auto m = make();
        EXPECT_FALSE(m->dontAutoPromptOnLaunch());
        EXPECT_FALSE(m->localNetworkConfirmed());
        EXPECT_FALSE(m->hasCheckedFolders());
        m->setDontAutoPromptOnLaunch(true);
        // This refresh sets the folder flag and the connected event sets the confirmation, which
        // together with the setter covers all three flags.
        m->refresh(running(), false, true);
        runs.last().events.connected();
    }
    auto again = make();
    EXPECT_TRUE(again->dontAutoPromptOnLaunch());
    EXPECT_TRUE(again->localNetworkConfirmed());
    EXPECT_TRUE(again->hasCheckedFolders());
    // A new instance holds no verdict of its own yet: the confirmation speaks for it, and while a probe
    // checks it again it says so.
    again->refresh(running(), false, false);
    EXPECT_EQ(row(*again, PermissionKind::localNetwork).detailNote, "已手动确认开启本地网络权限。");
    auto probed = make();
    probed->refresh(running(), false, true);
    EXPECT_EQ(row(*probed, PermissionKind::localNetwork).state, PermissionState::granted);
    EXPECT_EQ(row(*probed, PermissionKind::localNetwork).detailNote, "此前已验证本地网络可用，正在重新探测…");
    // The manager that writes this is still alive when the third one is made, so a changed flag
    // must be readable from the file without waiting for its writer to be destroyed.
    again->setDontAutoPromptOnLaunch(false);
    auto third = make();
    EXPECT_FALSE(third->dontAutoPromptOnLaunch());
}

TEST_F(PermissionManager, ChoicesKeptInTheProcessStartFromTheDefaultsAndLeaveTheFileAsItWas) {
    {
        auto m = make();
        m->setDontAutoPromptOnLaunch(true);
        m->refresh(running(), false, true);
        runs.last().events.connected();
    }
    QFile file(settingsFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Read after the first manager is gone, so these bytes are its final state, with all three
    // flags set to true.
    const QByteArray stored = file.readAll();
    file.close();

    auto m = make();
    // From here the flags start at false although the file holds true, so values already loaded
    // have to be dropped as well as later writes held back.
    m->keepChoicesInProcess();
    EXPECT_FALSE(m->dontAutoPromptOnLaunch());
    EXPECT_FALSE(m->localNetworkConfirmed());
    EXPECT_FALSE(m->hasCheckedFolders());
    // Differs from the stored true, so if this choice were written the byte comparison at the end
    // would show it.
    m->setDontAutoPromptOnLaunch(false);
    m->refresh(running(), false, true);
    runs.last().events.browseFailed(-72008); // a denial, which a stored manager writes down
    EXPECT_TRUE(m->hasCheckedFolders());
    EXPECT_FALSE(m->localNetworkConfirmed());
    EXPECT_FALSE(m->dontAutoPromptOnLaunch());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compared byte for byte after a flag change, a folder check and a denial, each of which could
    // have altered the file.
    EXPECT_EQ(file.readAll(), stored);
}

TEST_F(PermissionManager, RequestButtonsProbeAgain) {
    auto m = make();
    m->refresh(running(), false, false);
    EXPECT_TRUE(runs.runs.empty());
    // The button starts a probe by itself, without a refresh that asks for one.
    m->triggerNativePrompt("localNetwork");
    EXPECT_EQ(runs.runs.size(), 1u);
    folders = {true, false, true};
    m->triggerNativePrompt("filesAndFolders");
    // Asking for the folders lists them again and updates their row, but leaves the network alone,
    // so the count of runs stays at one.
    EXPECT_EQ(runs.runs.size(), 1u);
    EXPECT_EQ(row(*m, PermissionKind::filesAndFolders).state, PermissionState::missing);
    // An unknown name has no row to act on. There is nothing to assert beyond the call returning
    // without a crash or an exception.
    m->triggerNativePrompt("nonsense");
}

} // namespace
} // namespace zerva
