/*
 * Exercises a ledger that adds up tokens and cost by day, agent and session, checks them against
 * the policy's budgets and keeps them in usage_cost.json. The tests drive it through a fixture
 * with a temporary folder, a clock they set by hand and a file system that can be told to fail.
 * Persistence is checked by opening a second tracker on the same folder, which has only the file
 * to go by. In memory the ledger can run ahead of the file, after a failed write or a turn saved
 * for the flush; budgets follow memory, and a later write, a flush or the destructor catches the
 * file up.
 */
#include "core/safety/UsageCostTracker.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>
#include <locale>

namespace zerva {
namespace {

using namespace std::chrono_literals;
using Tracker = UsageCostTracker;

// Directory iteration has no defined order, so the names are sorted to allow comparison with an
// exact list. A backup sorts after usage_cost.json because its name extends that one.
std::vector<std::string> listNames(const Path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Counts the atomic writes and fails copies and renames on cue.
class RecordingFileSystem : public FileSystemWrapper {
public:
    // Real work goes to the POSIX file system in target_. Steps that target_ takes inside its own
    // atomic write do not come back through the overrides here, so failMoves leaves atomic writes
    // working.
    RecordingFileSystem() : FileSystemWrapper(makePosixFileSystem()) {}
    Status writeFileAtomic(const Path& p, std::string_view d, mode_t m) override {
        // Counted before the failure switch is looked at, so refused attempts count too.
        ++atomicWrites;
        if (failWrites)
            return Status::error(Status::Code::ioError, "write " + p.string() + ": No space left on device");
        return target_->writeFileAtomic(p, d, m);
    }
    Status copyFileExclusive(const Path& f, const Path& t, mode_t m) override {
        // Copy and rename share one switch, so a file cannot be kept aside by either route while
        // it is set.
        if (failMoves) return Status::error(Status::Code::ioError, "copy refused");
        return target_->copyFileExclusive(f, t, m);
    }
    Status rename(const Path& f, const Path& t) override {
        if (failMoves) return Status::error(Status::Code::ioError, "rename refused");
        return target_->rename(f, t);
    }
    int atomicWrites = 0;
    bool failMoves = false;
    bool failWrites = false;
};

class UsageCostTrackerTest : public ::testing::Test {
protected:
    // Each call builds a new tracker on the same folder, which is how the tests play a restart.
    // The clock reads the fixture's now at the time of the call, so assigning to now moves time
    // for trackers already open.
    std::unique_ptr<Tracker> open() {
        auto tracker = std::make_unique<Tracker>(dir.path(), fs, [this] { return now; });
        tracker->setOnLog([this](const PylonLogEntry& entry) { logs.push_back(entry); });
        return tracker;
    }
    Path file() const { return dir.path() / "usage_cost.json"; }
    Json onDisk() const { return Json::parse(testing::readText(file())); }
    // A cost of nullopt leaves the pricing to the tracker, from the model and token counts; a
    // number is taken as the cost reported for the turn.
    static UsageRecord turn(const std::string& session, std::optional<double> cost, int64_t in = 100,
                            int64_t out = 50, const std::string& agent = "claude-code") {
        return UsageRecord{session, agent, agent + " name", "claude-sonnet-4", in, out, cost};
    }
    // A budget of 0 means no limit, so a test can switch on one budget and leave the other out.
    // The policy stays enabled, as by default.
    static SafetyPolicy budgets(double daily, double session) {
        SafetyPolicy p;
        p.dailyBudgetUSD = daily;
        p.sessionBudgetUSD = session;
        return p;
    }

    testing::TempDir dir;
    // Shared by the trackers that open() makes, so the write count and the failure switches carry
    // over from one to the next.
    std::shared_ptr<RecordingFileSystem> fs = std::make_shared<RecordingFileSystem>();
    Timestamp now = Dates::fromUnixSeconds(1'790'000'000); // 2026-09-21 around 14:13 UTC
    std::vector<PylonLogEntry> logs;
};

// Prices are found by looking for a piece of the model name, ignoring case, and the first matching
// row wins. That makes the order of the rows part of the behaviour: moving a row can change the
// price of models that match several.
TEST(UsageCostTrackerPrices, TheTableDecidesInItsOrderAndLocalModelsAreFree) {
    struct Case {
        const char* model;
        int64_t in, out;
        double usd;
    };
    // The gpt-4o row can be traced from its neighbours: input costs 2.5 per million, so 2,000
    // tokens make 0.005, and the 500 output tokens at 10 per million add another 0.005. An empty
    // name still gets a price, 2 per million input tokens, while a local marker makes a model free
    // even when the name also holds gpt-4.
    const Case cases[] = {
        {"claude-opus-4", 1'000'000, 1'000'000, 90},
        {"gpt-4o", 2'000, 500, 0.01},
        {"", 1'000'000, 0, 2},
        {"claude-3-5-haiku", 1'000'000, 1'000'000, 18}, // "claude" comes before "haiku"
        {"Claude-Sonnet-4", 1'000'000, 0, 3},
        {"gpt-4o-mini", 1'000'000, 0, 2.5},
        {"o1-mini", 0, 1'000'000, 20},
        {"gpt-5-codex", 1'000'000, 0, 5},
        {"codex-mini-latest", 1'000'000, 0, 2.5},
        {"gemini-2.5-flash", 1'000'000, 1'000'000, 1.5},
        {"gemini-2.5-pro", 1'000'000, 1'000'000, 1.5}, // "gemini" holds "mini", an earlier row
        {"deepseek-chat", 1'000'000, 1'000'000, 1.37},
        {"kimi-k2", 1'000'000, 0, 0.5},
        {"llama3:8b", 5'000'000, 5'000'000, 0},
        {"qwen2.5:7b", 5'000'000, 5'000'000, 0},
        {"OLLAMA/qwen3", 5'000'000, 0, 0},
        {"mlx-community/Llama", 5'000'000, 0, 0},
        {"my-local-gpt-4", 5'000'000, 0, 0},
        {"gpt-4", -5, 1'000'000, 10}, // negative counts count as 0
    };
    for (const Case& c : cases)
        EXPECT_NEAR(Tracker::estimateUSD(c.model, c.in, c.out), c.usd, 1e-9) << c.model;
}

TEST_F(UsageCostTrackerTest, ATurnCountsForItsDayAgentAndSessionInACompactAtomicFile) {
    auto tracker = open();
    const std::string today = Tracker::todayKey(now);
    // Only the first of the three s1 turns is priced; the other two add 0. So the totals for the
    // agent and the session equal this one estimate exactly, beside 300 input and 150 output
    // tokens.
    const double estimated = Tracker::estimateUSD("claude-sonnet-4", 100, 50);
    EXPECT_EQ(tracker->recordUsage(turn("s1", std::nullopt), SafetyPolicy{}), std::nullopt);
    tracker->recordUsage(turn("s1", 0.0), SafetyPolicy{});  // an explicit 0 is not estimated
    tracker->recordUsage(turn("s1", -1.0), SafetyPolicy{}); // a negative cost counts as 0
    // No session id, a negative input count and a second agent: the turn adds 0 input and 3 output
    // tokens to the day, but nothing to any session.
    tracker->recordUsage(turn("", 0.5, -7, 3, "codex"), SafetyPolicy{});
    // One write per turn, since saving at once is the default.
    EXPECT_EQ(fs->atomicWrites, 4);

    // The raw text is examined because parsing would hide the line breaks and the order of the
    // keys. The estimate goes through the same JSON printer, so its digits match those in the
    // file.
    const std::string text = testing::readText(file());
    const std::string agentA = R"("claude-code":{"agentID":"claude-code","agentName":"claude-code name",)"
                               R"("inputTokens":300,"outputTokens":150,"estimatedUSD":)" +
                               Json(estimated).dump() + R"(,"turnCount":3})";
    EXPECT_NE(text.find(agentA), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_TRUE(
        text.starts_with(R"({"days":{")" + today + R"(":{"dayKey":")" + today + R"(","inputTokens":300,)"))
        << text;
    EXPECT_EQ(onDisk()["sessions"], (Json{{"s1",
                                           {{"sessionID", "s1"},
                                            {"inputTokens", 300},
                                            {"outputTokens", 150},
                                            {"estimatedUSD", estimated},
                                            {"turnCount", 3}}}}));
    // No temporary file from the atomic writes is left beside the ledger.
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"usage_cost.json"}));

    // A new tracker reads back what the old one kept; the session-less turn made no session record.
    auto reopened = open();
    EXPECT_EQ(reopened->snapshot(), tracker->snapshot());
    Tracker::UsageSnapshot s = reopened->snapshot();
    // Four turns, with 3 × 50 + 3 = 153 output tokens; the turn without a session counts for the
    // day like the others.
    EXPECT_EQ(s.todayTurns, 4);
    EXPECT_EQ(s.todayInputTokens, 300);
    EXPECT_EQ(s.todayOutputTokens, 153);
    ASSERT_EQ(s.byAgentToday.size(), 2u);
    // The agent with the higher cost comes first, 0.5 against a small fraction of a cent, although
    // its name sorts after claude-code.
    EXPECT_EQ(s.byAgentToday[0], (Tracker::AgentUsageBreakdown{"codex", "codex name", 0, 3, 0.5, 1}));
    EXPECT_EQ(reopened->sessionUsage("s1"), (Tracker::SessionUsage{"s1", 300, 150, estimated, 3}));
    EXPECT_EQ(reopened->sessionUsage(""), std::nullopt);
}

TEST_F(UsageCostTrackerTest, FourteenDaysAndTwoHundredSessionsAreKept) {
    auto tracker = open();
    const Timestamp first = now;
    // Fifteen turns on fifteen successive days are one more than the ledger keeps, so only the
    // first day has to go.
    for (int day = 0; day < 15; ++day) {
        tracker->recordUsage(turn("", 1.0), SafetyPolicy{});
        now += 24h;
    }
    Json days = onDisk()["days"];
    EXPECT_EQ(days.size(), 14u);
    EXPECT_FALSE(days.contains(Tracker::todayKey(first)));
    EXPECT_TRUE(days.contains(Tracker::todayKey(first + 24h)));

    // Fills the session limit exactly with s0 to s199. Using s0 again must move it to the recent
    // end without adding an entry, so s200 then pushes out s1.
    for (int i = 0; i < 200; ++i)
        tracker->recordUsage(turn("s" + std::to_string(i), 0.1), SafetyPolicy{});
    tracker->recordUsage(turn("s0", 0.1), SafetyPolicy{}); // s0 is now the latest, s1 the least recent
    tracker->recordUsage(turn("s200", 0.1), SafetyPolicy{});
    EXPECT_EQ(onDisk()["sessions"].size(), 200u);
    EXPECT_EQ(tracker->sessionUsage("s1"), std::nullopt);
    EXPECT_EQ(tracker->sessionUsage("s0")->turnCount, 2);
    EXPECT_EQ(tracker->sessionUsage("s200")->turnCount, 1);

    // The order survives a restart: the file lists the sessions least recent first.
    auto reopened = open();
    // After the restart s2 is the least recent, so s201 must displace it. Had the order been lost
    // on the way through the file, s0 or some other session could go instead.
    reopened->recordUsage(turn("s201", 0.1), SafetyPolicy{});
    EXPECT_EQ(reopened->sessionUsage("s2"), std::nullopt);
    EXPECT_TRUE(reopened->sessionUsage("s0"));
    EXPECT_TRUE(reopened->sessionUsage("s201"));
}

TEST_F(UsageCostTrackerTest, AClockPutBackBeforeEveryDayOnRecord) {
    auto tracker = open();
    const Timestamp later = now;
    // Fills the 14 days that are kept, so the turn made 30 days earlier becomes the fifteenth and
    // the oldest.
    for (int day = 0; day < 14; ++day) {
        tracker->recordUsage(turn("", 1.0), SafetyPolicy{});
        now += 24h;
    }
    // Today is now the earliest of 15 days, so the pruning drops it at once; the budget check after the
    // turn still reads what the turn made of it.
    now = later - 24h * 30;
    // The $2.00 is this turn alone; the 14 turns of $1.00 belong to other days and do not count
    // towards today's budget.
    EXPECT_EQ(
        tracker->recordUsage(turn("s", 2.0), budgets(1.5, 0)),
        (BudgetViolation{"daily_budget", "本轮完成后已触及今日预算上限（$2.00 / $1.50），后续任务将暂停。"}));
    EXPECT_EQ(onDisk()["days"].size(), 14u);
    EXPECT_FALSE(onDisk()["days"].contains(Tracker::todayKey(now)));
    // Sessions are limited by their own count, so the turn stays in its session even though its
    // day was dropped.
    EXPECT_EQ(tracker->sessionUsage("s")->turnCount, 1);
}

// Spending equal to the limit already blocks. When both budgets are reached only the daily
// violation is returned, and the session budget is looked at only when a session id is given.
TEST_F(UsageCostTrackerTest, BudgetsAreCheckedBeforeATurnDailyFirst) {
    struct Case {
        const char* name;
        SafetyPolicy policy;
        double spentToday, spentInSession;
        std::string session;
        std::optional<BudgetViolation> expected;
    };
    const std::string daily =
        "已触及今日估算预算上限（$1.00 / $1.00），已硬熔断暂停自动派单。可在「安全与用量」中上调限额。";
    SafetyPolicy disabled = budgets(1, 1);
    disabled.enabled = false;
    // In the session case the day stands at 0.25 + 0.75 = 1.00, below its limit of 5, while the
    // session's 0.75 is over 0.50. In the two decimals case 1.234 is shown as 1.23.
    const Case cases[] = {
        {"spent equal to the budget", budgets(1, 0), 0, 1.0, "s", BudgetViolation{"daily_budget", daily}},
        {"both exceeded: daily only", budgets(1, 0.5), 0, 1.0, "s", BudgetViolation{"daily_budget", daily}},
        {"two decimals", budgets(1, 0), 0, 1.234, "s",
         BudgetViolation{"daily_budget",
                         "已触及今日估算预算上限（$1.23 / $1.00），已硬熔断暂停自动派单。可在「安全与用量」"
                         "中上调限额。"}},
        {"session", budgets(5, 0.5), 0.25, 0.75, "s",
         BudgetViolation{
             "session_budget",
             "当前会话已触及单会话预算上限（$0.75 / $0.50），已熔断保护。请开启新会话或调高限额。"}},
        {"under both", budgets(5, 1), 0, 0.75, "s", std::nullopt},
        {"no session id", budgets(5, 0.5), 0, 0.75, "", std::nullopt},
        {"budgets of 0 are off", budgets(0, 0), 0, 99, "s", std::nullopt},
        {"disabled policy", disabled, 0, 99, "s", std::nullopt},
    };
    for (const Case& c : cases) {
        // A folder for each case keeps the spending of one from adding to the next.
        testing::TempDir fresh;
        Tracker tracker(fresh.path(), makePosixFileSystem(), [this] { return now; });
        // Money spent in another session counts for the day but not for session s. The default
        // policy has no budgets, so these two set-up turns report nothing.
        tracker.recordUsage(turn("other", c.spentToday), SafetyPolicy{});
        tracker.recordUsage(turn("s", c.spentInSession), SafetyPolicy{});
        EXPECT_EQ(tracker.checkBudgetBeforeTurn(c.session, c.policy), c.expected) << c.name;
    }
}

// The sums run 0.4, 0.5, 1.0 and 1.5. The second turn meets the session limit of 0.50 with the day
// still under 1.00, and the third meets the daily limit, which then takes precedence. A violation
// describes the state after the turn; it does not undo it.
TEST_F(UsageCostTrackerTest, TheTurnThatReachesABudgetIsRecordedAndReportsIt) {
    auto tracker = open();
    EXPECT_EQ(tracker->recordUsage(turn("s", 0.4), budgets(1, 0.5)), std::nullopt);
    EXPECT_EQ(tracker->recordUsage(turn("s", 0.1), budgets(1, 0.5)),
              (BudgetViolation{"session_budget", "当前会话已触及预算上限（$0.50 / $0.50）。"}));
    // Both reached: only the daily one is reported.
    EXPECT_EQ(
        tracker->recordUsage(turn("s", 0.5), budgets(1, 0.5)),
        (BudgetViolation{"daily_budget", "本轮完成后已触及今日预算上限（$1.00 / $1.00），后续任务将暂停。"}));
    // Disabling the policy silences the report only: the turn is still added to the ledger.
    SafetyPolicy disabled = budgets(1, 0.5);
    disabled.enabled = false;
    EXPECT_EQ(tracker->recordUsage(turn("s", 0.5), disabled), std::nullopt);
    EXPECT_EQ(tracker->sessionUsage("s")->turnCount, 4); // every turn stays recorded
}

TEST_F(UsageCostTrackerTest, MoneyKeepsItsPointWhateverTheLocale) {
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The global locale affects newly made streams across the whole process. The locale object
    // takes ownership of the Comma facet, so nothing here deletes it.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
    auto tracker = open();
    tracker->recordUsage(turn("s", 1234.5), SafetyPolicy{});
    auto violation = tracker->checkBudgetBeforeTurn("s", budgets(1000, 0));
    // Restored before the assertions, because a failing ASSERT returns from the test and would
    // leave the comma locale in place for later ones.
    std::locale::global(previous);
    ASSERT_TRUE(violation);
    EXPECT_NE(violation->message.find("（$1234.50 / $1000.00）"), std::string::npos) << violation->message;
}

// Adding to the largest int64_t would overflow, which is undefined for signed integers, so the
// sums must stop at the maximum. The second turn tries it with max + max on input and max + 1 on
// output.
TEST_F(UsageCostTrackerTest, TokenSumsSaturate) {
    auto tracker = open();
    const int64_t max = std::numeric_limits<int64_t>::max();
    tracker->recordUsage(turn("s", 0.0, max, max), SafetyPolicy{});
    tracker->recordUsage(turn("s", 0.0, max, 1), SafetyPolicy{});
    EXPECT_EQ(tracker->sessionUsage("s"), (Tracker::SessionUsage{"s", max, max, 0, 2}));
    // The value must also survive the file exactly: as a double it would round up to 2^63, outside
    // the range of int64_t.
    EXPECT_EQ(open()->snapshot().todayInputTokens, max);
}

TEST_F(UsageCostTrackerTest, ADamagedFileIsKeptAsideOnceBeforeTheFirstWrite) {
    const std::string ok = R"({"days":{},"sessions":{}})";
    const std::string missingByAgent =
        R"({"days":{"2026-09-20":{"dayKey":"2026-09-20","inputTokens":1,"outputTokens":1,"estimatedUSD":1,)"
        R"("turnCount":1}},"sessions":{}})";
    // The five kinds of damage are broken syntax, a day without its agent part, sessions given as
    // an array, a token count given as a string and a top level that is no object. One bad record
    // is enough to put the whole file aside; the sound parts are not merged in.
    for (const std::string& damaged :
         {std::string("{not json"), missingByAgent, std::string(R"({"days":{},"sessions":[]})"),
          std::string(R"({"days":{},"sessions":{"s":{"sessionID":"s","inputTokens":"1","outputTokens":1,)"
                      R"("estimatedUSD":1,"turnCount":1}}})"),
          std::string("[]")}) {
        testing::TempDir fresh;
        testing::writeText(fresh.path() / "usage_cost.json", damaged);
        std::vector<PylonLogEntry> seen;
        Tracker tracker(fresh.path(), makePosixFileSystem(), [this] { return now; });
        tracker.setOnLog([&](const PylonLogEntry& e) { seen.push_back(e); });
        // Loading damaged data gives an empty ledger, and neither opening nor reading changes the
        // file. Only a turn that has to be saved starts the backup.
        EXPECT_EQ(tracker.snapshot(), Tracker::UsageSnapshot{}) << damaged;
        EXPECT_EQ(testing::readText(fresh.path() / "usage_cost.json"), damaged) << "untouched until a write";

        tracker.recordUsage(turn("s", 0.5), SafetyPolicy{});
        // The second turn finds a file the tracker wrote itself, so it must make neither another
        // backup nor another log line.
        tracker.recordUsage(turn("s", 0.5), SafetyPolicy{});
        // The suffix is the tracker's own clock in whole Unix seconds, here
        // usage_cost.json.bak.1790000000; the fixed clock makes the name predictable.
        const std::string backup = "usage_cost.json.bak." + std::to_string(Dates::unixWholeSeconds(now));
        EXPECT_EQ(listNames(fresh.path()), (std::vector<std::string>{"usage_cost.json", backup}));
        EXPECT_EQ(testing::readText(fresh.path() / backup), damaged);
        ASSERT_EQ(seen.size(), 1u) << damaged;
        EXPECT_EQ(seen[0].source, "Budget");
        EXPECT_EQ(seen[0].level, PylonLogEntry::Level::warning);
        EXPECT_NE(seen[0].message.find(backup), std::string::npos);
        // Read by a new tracker, so this proves that the replacement file is sound and holds both
        // turns.
        EXPECT_EQ(Tracker(fresh.path()).sessionUsage("s")->turnCount, 2);
    }
    // A sound file needs no backup.
    testing::writeText(file(), ok);
    open()->recordUsage(turn("s", 0.5), SafetyPolicy{});
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"usage_cost.json"}));
    EXPECT_TRUE(logs.empty());
}

TEST_F(UsageCostTrackerTest, DamagedBytesThatCannotBeKeptAreNotOverwritten) {
    testing::writeText(file(), "{garbage");
    // With copy and rename refused the damaged bytes cannot be kept aside, so the tracker must
    // hold its write back, even though writing itself would succeed.
    fs->failMoves = true;
    auto tracker = open();
    tracker->recordUsage(turn("s", 0.5), SafetyPolicy{});
    EXPECT_EQ(testing::readText(file()), "{garbage");
    EXPECT_EQ(tracker->sessionUsage("s")->turnCount, 1); // the ledger in memory stays authoritative
    fs->failMoves = false;
    // The next turn tries the backup again. Once that works the file receives the whole ledger,
    // hence 2 turns and not just the latest one.
    tracker->recordUsage(turn("s", 0.5), SafetyPolicy{});
    EXPECT_EQ(onDisk()["sessions"]["s"]["turnCount"], 2);
    // The write held back is reported, then the kept copy.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].level, PylonLogEntry::Level::error);
    EXPECT_EQ(logs[1].level, PylonLogEntry::Level::warning);
}

TEST_F(UsageCostTrackerTest, AFailedWriteIsReportedOnceAndTheTurnStillCountsAndIsWrittenLater) {
    {
        // The inner scope ends the tracker's life before the file is read, so that the write made
        // by the destructor can be checked.
        auto tracker = open();
        fs->failWrites = true;
        tracker->recordUsage(turn("s", 2.0), budgets(3, 0));
        EXPECT_FALSE(std::filesystem::exists(file()));
        // The file system's own error text is passed through to writeStatus, and the log line is
        // built from that same text.
        EXPECT_NE(tracker->writeStatus().message().find("No space left on device"), std::string::npos);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, PylonLogEntry::Level::error);
        EXPECT_EQ(logs[0].message, "用量账本未能写入磁盘：" + tracker->writeStatus().message());
        // The budget counts what was spent, written or not.
        auto second = tracker->recordUsage(turn("s", 2.0), budgets(3, 0));
        // The day stands at 2 + 2 = 4 against a limit of 3. Had the unwritten first turn been
        // forgotten, 2 would still pass.
        ASSERT_TRUE(second);
        EXPECT_EQ(second->kind, "daily_budget");
        EXPECT_EQ(logs.size(), 1u); // one line while the failure lasts
        EXPECT_FALSE(tracker->flush().ok());
        // Has to be cleared before the scope closes; otherwise the destructor's write would fail
        // as well.
        fs->failWrites = false;
    } // the destructor writes what the file is missing
    EXPECT_EQ(onDisk()["sessions"]["s"]["turnCount"], 2);
    auto reopened = open();
    // The write status belongs to one tracker and is not stored: a new one that loads a sound file
    // starts out ok.
    EXPECT_TRUE(reopened->writeStatus().ok());
    EXPECT_EQ(reopened->snapshot().todayTurns, 2);
}

TEST_F(UsageCostTrackerTest, ATurnRecordedForTheFlushCountsAtOnceAndReachesTheFileAtTheFlush) {
    auto tracker = open();
    tracker->recordUsage(turn("s", 2.0), budgets(0, 0));
    ASSERT_EQ(fs->atomicWrites, 1);
    // Save::atFlush updates memory and checks the budget at once but leaves the file behind, so
    // the write count stays at 1 until flush().
    auto reached = tracker->recordUsage(turn("s", 2.0), budgets(3, 0), Tracker::Save::atFlush);
    ASSERT_TRUE(reached); // the budget counts it before the file has it
    EXPECT_EQ(reached->kind, "daily_budget");
    EXPECT_EQ(fs->atomicWrites, 1);
    EXPECT_EQ(onDisk()["sessions"]["s"]["turnCount"], 1);
    EXPECT_TRUE(tracker->writeStatus().ok()); // behind is not failed
    EXPECT_TRUE(tracker->flush().ok());
    EXPECT_EQ(fs->atomicWrites, 2);
    EXPECT_EQ(onDisk()["sessions"]["s"]["turnCount"], 2);
    // A flush with nothing pending reports success without touching the disk, so it can be called
    // freely.
    EXPECT_TRUE(tracker->flush().ok()); // nothing left to write
    EXPECT_EQ(fs->atomicWrites, 2);
    // A flush that fails is reported like any failed write, and the next flush tries again.
    tracker->recordUsage(turn("s", 2.0), budgets(0, 0), Tracker::Save::atFlush);
    fs->failWrites = true;
    // The failed flush must leave the turn marked as unwritten; otherwise the flush after it would
    // find nothing to do and the file would stay at 2 turns.
    EXPECT_FALSE(tracker->flush().ok());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "用量账本未能写入磁盘：" + tracker->writeStatus().message());
    fs->failWrites = false;
    EXPECT_TRUE(tracker->flush().ok());
    EXPECT_EQ(onDisk()["sessions"]["s"]["turnCount"], 3);
}

TEST_F(UsageCostTrackerTest, TheSnapshotCoversTodayAndTheSixDaysBefore) {
    auto tracker = open();
    const Timestamp today = now;
    // Listed from the oldest to the latest so that the clock only moves forward. The turn 7 days
    // ago falls just outside the window, the one 6 days ago just inside, which leaves 2.0.
    for (int daysAgo : {7, 6, 1}) {
        now = today - std::chrono::hours(24 * daysAgo);
        tracker->recordUsage(turn("", 1.0), SafetyPolicy{});
    }
    now = today;
    // Nothing yet today: zeros and no agents, while the seven days still count the earlier ones.
    Tracker::UsageSnapshot before = tracker->snapshot();
    EXPECT_EQ(before.todayTurns, 0);
    EXPECT_TRUE(before.byAgentToday.empty());
    EXPECT_DOUBLE_EQ(before.sevenDayEstimatedUSD, 2.0);

    tracker->recordUsage(turn("", 0.000049, 1, 2, "cheap"), SafetyPolicy{});
    tracker->recordUsage(turn("", 0.12346, 3, 4, "dear"), SafetyPolicy{});
    // Costs are rounded to four decimals on output: 0.000049 becomes 0.0 and 0.12346 becomes
    // 0.1235. Today's exact sum is 0.123509, shown as 0.1235, and with the two earlier turns the
    // seven days come to 2.1235. The dearer agent is listed first.
    EXPECT_EQ(tracker->snapshot().jsonDict(), (Json{{"today_input_tokens", 4},
                                                    {"today_output_tokens", 6},
                                                    {"today_estimated_usd", 0.1235},
                                                    {"today_turns", 2},
                                                    {"seven_day_estimated_usd", 2.1235},
                                                    {"by_agent_today",
                                                     {{{"agent_id", "dear"},
                                                       {"agent_name", "dear name"},
                                                       {"input_tokens", 3},
                                                       {"output_tokens", 4},
                                                       {"estimated_usd", 0.1235},
                                                       {"turn_count", 1}},
                                                      {{"agent_id", "cheap"},
                                                       {"agent_name", "cheap name"},
                                                       {"input_tokens", 1},
                                                       {"output_tokens", 2},
                                                       {"estimated_usd", 0.0},
                                                       {"turn_count", 1}}}}}));
    tracker->recordUsage(turn("s", 1.23456), SafetyPolicy{});
    // The session form rounds in the same way, 1.23456 to 1.2346, and counts only the turn that
    // named the session.
    EXPECT_EQ(tracker->sessionUsage("s")->jsonDict(), (Json{{"session_id", "s"},
                                                            {"input_tokens", 100},
                                                            {"output_tokens", 50},
                                                            {"estimated_usd", 1.2346},
                                                            {"turn_count", 1}}));
}

} // namespace
} // namespace zerva
