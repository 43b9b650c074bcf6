#pragma once
// The token and cost ledger of agent turns, "usage_cost.json" in the data root: one record per local day
// (with a breakdown per agent) and one per session, at most 14 days and 200 sessions, rewritten compactly
// and atomically after every recorded turn (a turn's end writes it once its answer has gone out). It prices a
// turn from its model name when the agent reported no cost, and applies the daily and per-session budgets of
// the safety policy. A ledger file that does not load is kept aside as "usage_cost.json.bak.<unix seconds>"
// before the first write replaces it. Each process keeps its own ledger; the last writer wins. A turn is
// counted in memory even when its write fails, so the budgets keep counting what was spent; the failure is
// logged at level error, stays in writeStatus() (which the usage answers show) and the file is written again
// with the next turn, at flush() and when the tracker is destroyed.
//
// Thread rule: any thread. One mutex serialises every operation on the ledger, the file write included;
// the log callback runs after it was left.
#include "core/models/PylonLogEntry.hpp"
#include "core/safety/SafetyPolicy.hpp"
#include "platform/Dates.hpp"
#include "platform/FileSystem.hpp"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zerva {

// A budget that has been reached: `kind` "daily_budget" or "session_budget", and the text for the user.
struct BudgetViolation {
    std::string kind;
    std::string message;
    const std::string& description() const { return message; }
    bool operator==(const BudgetViolation&) const = default;
};

// What one finished turn reports to the ledger.
struct UsageRecord {
    std::string sessionID, agentID, agentName, model;
    int64_t inputTokens = 0;
    int64_t outputTokens = 0;
    std::optional<double> explicitCostUSD; // the agent's own figure; estimated from the model when absent
    bool operator==(const UsageRecord&) const = default;
};

class UsageCostTracker {
public:
    // Token sums saturate at the ends of the 64-bit range; USD amounts are unrounded.
    struct AgentUsageBreakdown {
        std::string agentID;
        std::string agentName; // as given with the latest record of the day
        int64_t inputTokens = 0;
        int64_t outputTokens = 0;
        double estimatedUSD = 0;
        int64_t turnCount = 0;
        bool operator==(const AgentUsageBreakdown&) const = default;
        // API form; USD rounded to four decimals.
        Json jsonDict() const;
    };
    struct DailyLedger {
        std::string dayKey; // "yyyy-MM-dd", local time
        int64_t inputTokens = 0;
        int64_t outputTokens = 0;
        double estimatedUSD = 0;
        int64_t turnCount = 0;
        std::map<std::string, AgentUsageBreakdown> byAgent;
        bool operator==(const DailyLedger&) const = default;
    };
    struct SessionUsage {
        std::string sessionID;
        int64_t inputTokens = 0;
        int64_t outputTokens = 0;
        double estimatedUSD = 0;
        int64_t turnCount = 0;
        bool operator==(const SessionUsage&) const = default;
        Json jsonDict() const;
    };
    struct UsageSnapshot {
        int64_t todayInputTokens = 0;
        int64_t todayOutputTokens = 0;
        double todayEstimatedUSD = 0;
        int64_t todayTurns = 0;
        double sevenDayEstimatedUSD = 0;
        std::vector<AgentUsageBreakdown> byAgentToday; // most expensive first
        bool operator==(const UsageSnapshot&) const = default;
        Json jsonDict() const;
    };
    using TimeSource = std::function<Timestamp()>;

    static constexpr size_t kMaxDays = 14;
    static constexpr size_t kMaxSessions = 200;

    // Works in `baseDirectory`, else the data root; creates the folder and loads the ledger. Never fails: a
    // missing or damaged file gives an empty ledger. `now` (default: the system clock) dates the turns.
    explicit UsageCostTracker(std::optional<Path> baseDirectory = std::nullopt,
                              std::shared_ptr<FileSystem> fileSystem = makePosixFileSystem(),
                              TimeSource now = {});
    // Writes the ledger once more when the file is behind it.
    ~UsageCostTracker();
    UsageCostTracker(const UsageCostTracker&) = delete;
    UsageCostTracker& operator=(const UsageCostTracker&) = delete;

    const Path& baseDirectory() const { return baseDirectory_; }
    const Path& fileURL() const { return fileURL_; }

    // Whether a new turn of the session must not start: the daily budget is checked first. None when the
    // policy is disabled. Reads only.
    std::optional<BudgetViolation> checkBudgetBeforeTurn(const std::string& sessionID,
                                                         const SafetyPolicy& policy);
    // When a recorded turn reaches the file: at once, or at the next flush() (a turn's end sends its answer
    // first and writes the ledger after).
    enum class Save { now, atFlush };
    // Records the turn (negative counts and costs count as 0; an empty session id counts only for the day
    // and the agent), saves the file as `when` says, and reports a budget the turn reached. A failed save
    // shows in writeStatus(); the ledger in memory stays authoritative.
    std::optional<BudgetViolation> recordUsage(const UsageRecord& record, const SafetyPolicy& policy,
                                               Save when = Save::now);
    // Ok when the file holds the ledger in memory; else why the latest write failed.
    Status writeStatus();
    // Writes the ledger when the file is behind it; the outcome.
    Status flush();
    UsageSnapshot snapshot();
    std::optional<SessionUsage> sessionUsage(const std::string& sessionID);

    // The local date of `t`, "yyyy-MM-dd" with Western digits.
    static std::string todayKey(Timestamp t);
    // USD from the fixed price table; local models cost nothing.
    static double estimateUSD(std::string_view model, int64_t inputTokens, int64_t outputTokens);

    // Receives the warning that a damaged ledger file was kept aside.
    void setOnLog(LogCallback callback);

private:
    // Sessions in the order they were last recorded, oldest first, under their keys in the file; the index
    // finds them.
    struct SessionEntry {
        std::string key;
        SessionUsage usage;
    };
    using SessionList = std::list<SessionEntry>;

    void load();
    // Under mutex_. Keeps a damaged file's bytes aside first (and then returns the warning to log); while
    // they cannot be kept, the file is not replaced. Records the outcome in writeStatus_.
    std::optional<std::string> save();
    // The log entries of a save: its warning, and its failure when it is new (one line per failing run).
    std::vector<PylonLogEntry> saveEntries(const std::optional<std::string>& warning, bool wasFailing) const;
    std::string encode() const;

    const std::shared_ptr<FileSystem> fs_;
    const TimeSource now_;
    const Path baseDirectory_;
    const Path fileURL_;
    std::mutex mutex_;
    std::map<std::string, DailyLedger> days_;                             // guarded by mutex_
    SessionList sessions_;                                                // guarded by mutex_
    std::unordered_map<std::string, SessionList::iterator> sessionIndex_; // guarded by mutex_
    bool damagedFileUnsaved_ = false;                                     // guarded by mutex_
    Status writeStatus_;                                                  // guarded by mutex_
    bool unsaved_ = false; // a turn recorded with Save::atFlush is not in the file yet; guarded by mutex_
    LogCallback onLog_;    // guarded by mutex_
};

} // namespace zerva
