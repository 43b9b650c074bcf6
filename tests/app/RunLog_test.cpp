// The run log view's model over the view model's log: filters, the copied text, the copied label's reset
// and clearing.
#include "app/presenters/RunLogModel.hpp"
#include "app/support/ManualScheduler.hpp"
#include "app/support/ViewModelFixture.hpp"

#include <QVariantMap>

namespace zerva {
namespace {

using test::TestViewModel;
using RunLog = test::ViewModelTest;
using Level = PylonLogEntry::Level;

// Keeps the order of the rows that filtered() returned, so comparing the result with a list checks
// the order as well as the selection.
QStringList messagesOf(const QVariantList& entries) {
    QStringList messages;
    for (const QVariant& entry : entries)
        messages.append(entry.toMap().value("message").toString());
    return messages;
}

// The log after these lines, newest first: error, warning (Budget), success, warning (Guard), info.
void fill(ZervaViewModel& vm) {
    // Entries left from building the view model would otherwise turn up in the exact lists the
    // tests compare.
    vm.clearLogs();
    vm.appendLog(Level::info, "Server", "网关已启动");
    vm.appendLog(Level::warning, "Guard", "已手动停止远程任务（abcdefgh）");
    vm.appendLog(Level::success, "Auth", "server paired");
    // This message holds a real line break. The expected rows and the copied text have a backslash
    // and the letter n in its place, so an entry always stays on one line.
    vm.appendLog(Level::warning, "Budget", "第一行\n第二行");
    vm.appendLog(Level::error, "HTTP", "失败");
}

// One model walks through the whole table. Each case sets both filters, so nothing carries over
// from the case before.
TEST_F(RunLog, FiltersByLevelAndText) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    fill(vm);
    RunLogModel log;
    log.setVm(&vm);
    struct Case {
        const char* level;
        const char* text;
        QStringList messages;
    };
    // "  SERVER " is trimmed and matched without regard to case: it finds "server paired" by its
    // message and the gateway entry by its source. "warning" typed as text finds nothing, because
    // the level is not searched. "error" with "budget" is empty because both filters must hold and
    // the Budget entry is a warning.
    const Case cases[] = {
        {"", "", {"失败", "第一行\\n第二行", "server paired", "已手动停止远程任务（abcdefgh）", "网关已启动"}},
        {"info", "", {"网关已启动"}},
        {"warning", "", {"第一行\\n第二行", "已手动停止远程任务（abcdefgh）"}},
        {"", "  SERVER ", {"server paired", "网关已启动"}},
        {"", "二行", {"第一行\\n第二行"}},
        {"", "warning", {}},
        {"error", "budget", {}},
    };
    for (const Case& c : cases) {
        log.setLevelFilter(c.level);
        log.setFilterText(c.text);
        EXPECT_EQ(messagesOf(log.filtered()), c.messages) << c.level << "/" << c.text;
        // Copying depends on what the filters leave visible, clearing on the whole log. A case
        // with no rows therefore still allows clearing.
        EXPECT_EQ(log.canCopy(), !c.messages.isEmpty());
        EXPECT_TRUE(log.canClear());
    }
    EXPECT_EQ(RunLogModel::levelChoices().size(), 4);
    const std::pair<const char*, const char*> roles[] = {
        {"info", "accent"}, {"success", "statusPositive"}, {"warning", "statusWarning"}, {"error", "statusDanger"}};
    for (const auto& [level, role] : roles)
        EXPECT_EQ(RunLogModel::levelRole(level), role);
}

TEST_F(RunLog, CopiesTheShownEntriesAndResetsTheLabelFromTheFirstCopy) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    fill(vm);
    RunLogModel log;
    auto clock = std::make_shared<test::ManualScheduler>();
    QStringList clipboard;
    // With this scheduler time moves only through advance(), so the label's reset can be checked
    // without waiting.
    log.setScheduler(clock);
    log.setCopyText([&](const QString& text) { clipboard.append(text); });
    log.setVm(&vm);
    log.setLevelFilter("warning");
    log.copy();
    ASSERT_EQ(clipboard.size(), 1);
    EXPECT_EQ(clipboard[0], "[WARNING] [Budget] 第一行\\n第二行\n[WARNING] [Guard] 已手动停止远程任务（abcdefgh）");
    EXPECT_TRUE(log.copiedLogs());
    // The first copy is made at 0 ms and the second at 1000 ms. After 500 ms more the label is off
    // at 1500 ms, although the second copy is then only 500 ms old.
    clock->advance(1000);
    log.copy();
    clock->advance(500);
    EXPECT_FALSE(log.copiedLogs()) << "the first copy's reset is not moved by the second";

    log.setLevelFilter("");
    log.copy();
    EXPECT_TRUE(clipboard.back().startsWith("[ERROR] [HTTP] 失败\n[WARNING] [Budget]"));
    EXPECT_TRUE(clipboard.back().endsWith("[INFO] [Server] 网关已启动"));
    EXPECT_TRUE(clipboard.back().contains("[SUCCESS] [Auth] server paired"));
}

// The filters are the user's choice and not part of the log, so they must outlive a clear.
TEST_F(RunLog, ClearEmptiesEverythingAndKeepsTheFilters) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    fill(vm);
    RunLogModel log;
    log.setVm(&vm);
    log.setLevelFilter("error");
    // No entry contains this text, so nothing is shown while the log still holds five entries.
    // That is the state in which copying and clearing must differ.
    log.setFilterText("nothing");
    EXPECT_FALSE(log.canCopy());
    EXPECT_TRUE(log.canClear());
    int changes = 0;
    // Connected after the filters are set, so their changes are not counted. The test asks for at
    // least one signal, not exactly one.
    QObject::connect(&log, &RunLogModel::entriesChanged, [&] { ++changes; });
    log.clear();
    EXPECT_TRUE(vm.logs().empty());
    EXPECT_GE(changes, 1);
    EXPECT_FALSE(log.canClear());
    EXPECT_FALSE(log.canCopy());
    EXPECT_EQ(log.levelFilter(), "error");
    EXPECT_EQ(log.filterText(), "nothing");
    // New entries show at once.
    log.setLevelFilter("");
    log.setFilterText("");
    vm.appendLog(Level::info, "Server", "again");
    EXPECT_EQ(messagesOf(log.filtered()), QStringList{"again"});
    // A copy with nothing shown leaves the clipboard alone.
    QStringList clipboard;
    log.setCopyText([&](const QString& text) { clipboard.append(text); });
    log.setFilterText("zzz");
    log.copy();
    EXPECT_TRUE(clipboard.isEmpty());
    EXPECT_FALSE(log.copiedLogs());
}

} // namespace
} // namespace zerva
