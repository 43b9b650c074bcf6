/*
 * Adds up tokens and estimated cost of agent turns per day, agent and session, keeps the sums in a
 * JSON file and compares them with the budgets. The constructor loads the file into a day map and
 * a session list with an index; recordUsage adds a turn to them, prunes, and then saves or leaves
 * the write to flush. Both writing paths go through save, which encodes the whole ledger anew. A
 * file that failed to load is only flagged at first, and save deals with it before writing. Log
 * entries are gathered under the mutex and delivered after it is released.
 */
#include "core/safety/UsageCostTracker.hpp"

#include "platform/DamagedFile.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <limits>

namespace zerva {

namespace {

constexpr std::string_view kFileName = "usage_cost.json";
constexpr mode_t kBackupMode = 0600;
// The seven-day sum starts six days before now.
constexpr auto kSixDays = std::chrono::hours(6 * 24);

// Names that run on the user's own machine.
constexpr std::string_view kLocalModelMarks[] = {"ollama", "mlx", "local", ":14b", ":7b", ":8b", ":32b"};

// One row of the price table, in USD per million tokens. `contains` must be lower case, because it
// is looked up in a lower-cased name.
struct Price {
    std::string_view contains;
    double inputPerMillion, outputPerMillion;
};
// The first row whose text the lower-cased model name contains decides; the order settles overlaps.
constexpr Price kPrices[] = {
    {"opus", 15, 75},     {"sonnet", 3, 15},       {"claude", 3, 15},  {"haiku", 0.8, 4},
    {"o3", 5, 20},        {"o1", 5, 20},           {"gpt-5", 5, 20},   {"codex", 2.5, 10},
    {"gpt-4o", 2.5, 10},  {"gpt-4", 2.5, 10},      {"mini", 0.3, 1.2}, {"flash", 0.3, 1.2},
    {"gemini", 1.25, 10}, {"deepseek", 0.27, 1.1}, {"qwen", 0.5, 2},   {"kimi", 0.5, 2},
};
// Used when no row matches. Its empty text is not searched for; estimateUSD starts from this row
// and replaces it on a match.
constexpr Price kDefaultPrice = {"", 2, 8};

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    // Overflow needs two operands of the same sign, so the sign of `b` alone tells which end was
    // passed: the maximum plus 1 stays at the maximum.
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

double roundedUSD(double usd) {
    // Used for the API forms only; the ledger and the budget checks work with the full value.
    // 0.123456 becomes 1234.56, then 1235, then 0.1235.
    return std::round(usd * 10'000) / 10'000;
}

// "%.2f" with a point whatever the process locale ({fmt} ignores it unless asked).
std::string money(double usd) {
    return fmt::format("${:.2f}", usd);
}

// Works for the day, agent and session records alike, as they share these four field names.
// Callers pass counts and a cost already brought to zero or above.
template <typename Counts> void addTurn(Counts& into, int64_t input, int64_t output, double usd) {
    into.inputTokens = saturatingAdd(into.inputTokens, input);
    into.outputTokens = saturatingAdd(into.outputTokens, output);
    into.estimatedUSD += usd;
    into.turnCount = saturatingAdd(into.turnCount, 1);
}

// A DecodeError thrown here ends the whole load, not just the one entry. The key names must stay
// the same as in encodeCounts, or a file written by this code will not load again.
template <typename Counts> void decodeCounts(const Json& j, Counts& out) {
    out.inputTokens = strict::reqInt(j, "inputTokens");
    out.outputTokens = strict::reqInt(j, "outputTokens");
    out.estimatedUSD = strict::reqDouble(j, "estimatedUSD");
    out.turnCount = strict::reqInt(j, "turnCount");
}

template <typename Counts> void encodeCounts(OrderedJson& j, const Counts& c) {
    j["inputTokens"] = c.inputTokens;
    j["outputTokens"] = c.outputTokens;
    j["estimatedUSD"] = c.estimatedUSD;
    j["turnCount"] = c.turnCount;
}

// Appends without the ordered map's search for an existing key (our keys are unique by construction), so a
// table of n entries is built in n steps, not n²/2.
void appendMember(OrderedJson& object, const std::string& key, OrderedJson value) {
    // `object` must already be a JSON object, since get_ref throws on another type; encode creates
    // its tables with OrderedJson::object() for this reason.
    object.get_ref<OrderedJson::object_t&>().emplace_back(key, std::move(value));
}

const Json& requiredObject(const Json& j, std::string_view key) {
    const Json* member = strict::optObject(j, key);
    // optObject answers null for an absent member; here that becomes an error, so that load treats
    // the file as damaged instead of reading an empty table.
    if (!member) throw DecodeError("missing \"" + std::string(key) + "\"");
    return *member;
}

} // namespace

Json UsageCostTracker::AgentUsageBreakdown::jsonDict() const {
    return Json{{"agent_id", agentID},
                {"agent_name", agentName},
                {"input_tokens", inputTokens},
                {"output_tokens", outputTokens},
                {"estimated_usd", roundedUSD(estimatedUSD)},
                {"turn_count", turnCount}};
}

Json UsageCostTracker::SessionUsage::jsonDict() const {
    return Json{{"session_id", sessionID},
                {"input_tokens", inputTokens},
                {"output_tokens", outputTokens},
                {"estimated_usd", roundedUSD(estimatedUSD)},
                {"turn_count", turnCount}};
}

Json UsageCostTracker::UsageSnapshot::jsonDict() const {
    Json agents = Json::array();
    // Keeps the order of byAgentToday, which snapshot has sorted by cost.
    for (const auto& agent : byAgentToday)
        agents.push_back(agent.jsonDict());
    return Json{{"today_input_tokens", todayInputTokens},
                {"today_output_tokens", todayOutputTokens},
                {"today_estimated_usd", roundedUSD(todayEstimatedUSD)},
                {"today_turns", todayTurns},
                {"seven_day_estimated_usd", roundedUSD(sevenDayEstimatedUSD)},
                {"by_agent_today", std::move(agents)}};
}

// Members are initialised in the order the class declares them, and fileURL_ is built from
// baseDirectory_, so baseDirectory_ must stay declared first. An empty `now` is replaced because
// calling an empty std::function throws. load runs without the mutex, as no other thread can hold
// the object yet.
UsageCostTracker::UsageCostTracker(std::optional<Path> baseDirectory, std::shared_ptr<FileSystem> fileSystem,
                                   TimeSource now)
    : fs_(std::move(fileSystem)), now_(now ? std::move(now) : TimeSource(Dates::now)),
      baseDirectory_(baseDirectory ? std::move(*baseDirectory) : Paths::dataRoot()),
      fileURL_(baseDirectory_ / kFileName) {
    fs_->createDirectories(baseDirectory_);
    load();
}

std::string UsageCostTracker::todayKey(Timestamp t) {
    const std::time_t seconds = Clock::to_time_t(std::chrono::time_point_cast<Clock::duration>(t));
    std::tm local{};
    localtime_r(&seconds, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. The zero padding makes text
    // order equal date order, which the pruning in recordUsage and the seven-day comparison in
    // snapshot rely on.
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

double UsageCostTracker::estimateUSD(std::string_view model, int64_t inputTokens, int64_t outputTokens) {
    const std::string name = Text::lowercase(model);
    // Local marks are tested before the price table, so "qwen2.5:7b" costs 0 although the table
    // has a row for "qwen".
    for (std::string_view mark : kLocalModelMarks)
        if (name.find(mark) != std::string::npos) return 0;
    const Price* price = &kDefaultPrice;
    for (const Price& row : kPrices) {
        if (name.find(row.contains) != std::string::npos) {
            price = &row;
            break;
        }
    }
    // "claude-sonnet-4" with 10,000 input and 2,000 output tokens takes the "sonnet" row: (3 ×
    // 10,000 + 15 × 2,000) / 1,000,000 = 0.06 USD. Negative counts are raised to 0, so they cannot
    // lower the sum.
    return (price->inputPerMillion * static_cast<double>(std::max<int64_t>(0, inputTokens)) +
            price->outputPerMillion * static_cast<double>(std::max<int64_t>(0, outputTokens))) /
           1'000'000;
}

void UsageCostTracker::load() {
    auto bytes = fs_->readFile(fileURL_);
    if (!bytes) {
        // A file that does not exist is the normal first start and needs no keeping aside.
        damagedFileUnsaved_ = fs_->exists(fileURL_); // there, but unreadable
        return;
    }
    try {
        // Ordered, so that the sessions keep the file's order (least recently recorded first).
        const OrderedJson doc = OrderedJson::parse(*bytes);
        auto requiredMember = [&](std::string_view key) -> const OrderedJson& {
            if (!doc.is_object()) throw DecodeError("not an object");
            auto it = doc.find(key);
            if (it == doc.end() || !it->is_object())
                throw DecodeError("\"" + std::string(key) + "\" is no object");
            return *it;
        };
        // Days, sessions and index are built in locals and moved into the members at the end, so
        // an error halfway leaves the ledger empty rather than partly filled.
        std::map<std::string, DailyLedger> days;
        // Converted to the plain Json type that the strict readers take. Losing the file's order
        // does no harm here, because the days go into a sorted map.
        const Json daysObject(requiredMember("days"));
        for (const auto& [key, value] : daysObject.items()) {
            DailyLedger day;
            day.dayKey = strict::reqString(value, "dayKey");
            decodeCounts(value, day);
            for (const auto& [agentKey, agentValue] : requiredObject(value, "byAgent").items()) {
                AgentUsageBreakdown agent;
                agent.agentID = strict::reqString(agentValue, "agentID");
                agent.agentName = strict::reqString(agentValue, "agentName");
                decodeCounts(agentValue, agent);
                day.byAgent[agentKey] = std::move(agent);
            }
            days[key] = std::move(day);
        }
        SessionList sessions;
        std::unordered_map<std::string, SessionList::iterator> index;
        for (const auto& [key, value] : requiredMember("sessions").items()) {
            const Json plain(value);
            SessionEntry entry{key, {}};
            entry.usage.sessionID = strict::reqString(plain, "sessionID");
            decodeCounts(plain, entry.usage);
            // The index stores list iterators, which stay valid while other entries are inserted,
            // moved or erased.
            index[key] = sessions.insert(sessions.end(), std::move(entry));
        }
        days_ = std::move(days);
        // Moving a list hands over its nodes, so the iterators in `index` still point at the right
        // entries afterwards.
        sessions_ = std::move(sessions);
        sessionIndex_ = std::move(index);
    } catch (const DecodeError&) {
        damagedFileUnsaved_ = true;
    } catch (const Json::exception&) {
        // Parse errors arrive here. As with a DecodeError, nothing is written yet; the flag makes
        // the next save keep the old bytes aside first.
        damagedFileUnsaved_ = true;
    }
}

std::optional<BudgetViolation> UsageCostTracker::checkBudgetBeforeTurn(const std::string& sessionID,
                                                                       const SafetyPolicy& policy) {
    if (!policy.enabled) return std::nullopt;
    const std::string today = todayKey(now_());
    std::lock_guard lock(mutex_);
    if (policy.dailyBudgetUSD > 0) {
        // find, not operator[], so that a check does not create an empty day.
        auto day = days_.find(today);
        // Reaching the limit is enough: with a budget of 5, a sum of 5.00 stops the turn while
        // 4.99 lets it start, and that turn may then end above 5.
        if (day != days_.end() && day->second.estimatedUSD >= policy.dailyBudgetUSD)
            return BudgetViolation{"daily_budget",
                                   "已触及今日估算预算上限（" + money(day->second.estimatedUSD) + " / " +
                                       money(policy.dailyBudgetUSD) +
                                       "），已硬熔断暂停自动派单。可在「安全与用量」中上调限额。"};
    }
    // A session with no record yet has spent nothing and passes.
    if (policy.sessionBudgetUSD > 0 && !sessionID.empty()) {
        auto session = sessionIndex_.find(sessionID);
        if (session != sessionIndex_.end() && session->second->usage.estimatedUSD >= policy.sessionBudgetUSD)
            return BudgetViolation{"session_budget", "当前会话已触及单会话预算上限（" +
                                                         money(session->second->usage.estimatedUSD) + " / " +
                                                         money(policy.sessionBudgetUSD) +
                                                         "），已熔断保护。请开启新会话或调高限额。"};
    }
    return std::nullopt;
}

std::optional<BudgetViolation> UsageCostTracker::recordUsage(const UsageRecord& record,
                                                             const SafetyPolicy& policy, Save when) {
    const int64_t input = std::max<int64_t>(0, record.inputTokens);
    const int64_t output = std::max<int64_t>(0, record.outputTokens);
    // A reported cost of 0 is taken as it is; only an absent one is estimated.
    double cost = record.explicitCostUSD ? *record.explicitCostUSD : estimateUSD(record.model, input, output);
    // Negative, not a number, or beyond what the file can hold.
    if (!(cost >= 0) || !std::isfinite(cost)) cost = 0;
    const std::string today = todayKey(now_());

    std::optional<BudgetViolation> violation;
    std::vector<PylonLogEntry> entries;
    LogCallback onLog;
    {
        std::lock_guard lock(mutex_);
        // Creates the day on its first turn. References into a std::map survive other insertions,
        // but this one may dangle after the pruning below.
        DailyLedger& day = days_[today];
        day.dayKey = today;
        addTurn(day, input, output, cost);
        AgentUsageBreakdown& agent = day.byAgent[record.agentID];
        agent.agentID = record.agentID;
        agent.agentName = record.agentName;
        addTurn(agent, input, output, cost);

        // Stays null for an empty session id, which also switches off the session budget test
        // further down.
        const SessionUsage* session = nullptr;
        if (!record.sessionID.empty()) {
            auto found = sessionIndex_.find(record.sessionID);
            if (found == sessionIndex_.end()) {
                SessionEntry fresh{record.sessionID, {}};
                fresh.usage.sessionID = record.sessionID;
                found =
                    sessionIndex_.emplace(record.sessionID, sessions_.insert(sessions_.end(), fresh)).first;
            } else {
                // splice relinks the node without copying it, so the iterator in the index remains
                // valid. This keeps the list's front the session recorded longest ago.
                sessions_.splice(sessions_.end(), sessions_, found->second); // now the latest
            }
            addTurn(found->second->usage, input, output, cost);
            session = &found->second->usage;
        }

        // Read before the pruning below: with the clock put back, today may be the earliest day on record
        // and go first.
        const double dayUSD = day.estimatedUSD;
        // A loop rather than a single test, because load does not apply the limits and a file may
        // bring in more than 14 days.
        while (days_.size() > kMaxDays)
            days_.erase(days_.begin()); // the earliest day on record
        // The session just recorded is the last in the list, so it is never the one that goes.
        while (sessions_.size() > kMaxSessions) {
            // The index entry goes first, since its key is read from the list entry that pop_front
            // destroys.
            sessionIndex_.erase(sessions_.front().key);
            sessions_.pop_front();
        }

        if (when == Save::now) {
            // Read before save() overwrites writeStatus_; saveEntries needs both the old and the
            // new state to tell a new failure from a continuing one.
            const bool wasFailing = !writeStatus_.ok();
            entries = saveEntries(save(), wasFailing);
        } else {
            unsaved_ = true;
        }
        // Copied under the mutex and called after it is released, so a callback may use the
        // tracker again without locking the same mutex twice.
        onLog = onLog_;

        // The policy decides only what is reported; the turn has been counted even when it is
        // disabled. When both budgets are reached, the daily one is returned.
        if (policy.enabled) {
            if (policy.dailyBudgetUSD > 0 && dayUSD >= policy.dailyBudgetUSD)
                violation = BudgetViolation{"daily_budget", "本轮完成后已触及今日预算上限（" + money(dayUSD) +
                                                                " / " + money(policy.dailyBudgetUSD) +
                                                                "），后续任务将暂停。"};
            else if (policy.sessionBudgetUSD > 0 && session &&
                     session->estimatedUSD >= policy.sessionBudgetUSD)
                violation = BudgetViolation{"session_budget", "当前会话已触及预算上限（" +
                                                                  money(session->estimatedUSD) + " / " +
                                                                  money(policy.sessionBudgetUSD) + "）。"};
        }
    }
    if (onLog)
        for (const PylonLogEntry& entry : entries)
            onLog(entry);
    return violation;
}

// flush may call the log callback from here, so whatever a callback still set refers to must
// outlive the tracker.
UsageCostTracker::~UsageCostTracker() {
    (void)flush();
}

Status UsageCostTracker::writeStatus() {
    std::lock_guard lock(mutex_);
    return writeStatus_;
}

Status UsageCostTracker::flush() {
    std::vector<PylonLogEntry> entries;
    LogCallback onLog;
    Status written;
    {
        std::lock_guard lock(mutex_);
        // Nothing to do when the last write succeeded and no turn has been left for later. After a
        // failure the write is tried again, even without new turns.
        if (writeStatus_.ok() && !unsaved_) return writeStatus_;
        const bool wasFailing = !writeStatus_.ok();
        entries = saveEntries(save(), wasFailing);
        // Taken under the mutex, so the result belongs to this write and not to one that another
        // thread makes right after.
        written = writeStatus_;
        onLog = onLog_;
    }
    if (onLog)
        for (const PylonLogEntry& entry : entries)
            onLog(entry);
    return written;
}

// Call with the mutex held and after save(), because it reads the new writeStatus_. For the
// outcomes fail, fail, ok, fail, the first and the last failure are logged. A file kept aside
// followed by a failed write gives two entries, the warning first.
std::vector<PylonLogEntry> UsageCostTracker::saveEntries(const std::optional<std::string>& warning,
                                                         bool wasFailing) const {
    std::vector<PylonLogEntry> entries;
    if (warning) entries.push_back(PylonLogEntry::make(PylonLogEntry::Level::warning, "Budget", *warning));
    if (!writeStatus_.ok() && !wasFailing)
        entries.push_back(PylonLogEntry::make(PylonLogEntry::Level::error, "Budget",
                                              "用量账本未能写入磁盘：" + writeStatus_.message()));
    return entries;
}

std::optional<std::string> UsageCostTracker::save() {
    // Cleared even though the write may still fail; from then on the failed writeStatus_ is what
    // makes flush try again.
    unsaved_ = false;
    std::optional<std::string> warning;
    if (damagedFileUnsaved_) {
        auto kept = keepDamagedFileAside(*fs_, fileURL_, Dates::unixWholeSeconds(now_()), kBackupMode);
        // The flag stays set on this path, so each later save tries to keep the file aside again
        // before it writes anything.
        if (!kept) { // its bytes stay where they are until they can be kept
            writeStatus_ = Status::error(Status::Code::ioError,
                                         "write " + fileURL_.string() +
                                             ": its damaged content could not be saved aside first");
            return std::nullopt;
        }
        // Cleared before encoding and writing, so a failure in those steps does not lead to a
        // second backup on the next attempt.
        damagedFileUnsaved_ = false;
        // The outer value tells whether the step succeeded, the inner one whether there is a
        // backup name to report.
        if (kept->has_value())
            warning = "用量账本 " + std::string(kFileName) + " 无法读取，已另存为 " +
                      (*kept)->filename().string() + "，并重新开始记账。";
    }
    std::string text;
    try {
        text = encode();
    } catch (const Json::exception& error) {
        writeStatus_ =
            Status::error(Status::Code::invalidArgument, "encode " + fileURL_.string() + ": " + error.what());
        // The warning is still returned, because the old file has been put aside even though no
        // new one was written.
        return warning;
    }
    writeStatus_ = fs_->writeFileAtomic(fileURL_, text);
    return warning;
}

std::string UsageCostTracker::encode() const {
    // Starts as an object, not as null, so an empty ledger is written as {} and load accepts it.
    OrderedJson days = OrderedJson::object();
    for (const auto& [key, day] : days_) {
        OrderedJson j;
        j["dayKey"] = day.dayKey;
        encodeCounts(j, day);
        OrderedJson agents = OrderedJson::object();
        for (const auto& [agentKey, agent] : day.byAgent) {
            OrderedJson a;
            a["agentID"] = agent.agentID;
            a["agentName"] = agent.agentName;
            encodeCounts(a, agent);
            appendMember(agents, agentKey, std::move(a));
        }
        j["byAgent"] = std::move(agents);
        appendMember(days, key, std::move(j));
    }
    OrderedJson sessions = OrderedJson::object();
    // List order goes into the file unchanged, and load reads it back in that order, so which
    // session is pruned next survives a restart.
    for (const auto& [key, session] : sessions_) {
        OrderedJson s;
        s["sessionID"] = session.sessionID;
        encodeCounts(s, session);
        appendMember(sessions, key, std::move(s));
    }
    OrderedJson doc;
    doc["days"] = std::move(days);
    doc["sessions"] = std::move(sessions);
    // An indent of -1 gives a single compact line. The replace handler puts the Unicode
    // replacement character in place of invalid UTF-8, so a badly encoded agent name does not make
    // every save throw.
    return doc.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

UsageCostTracker::UsageSnapshot UsageCostTracker::snapshot() {
    // One reading of the clock serves both keys, so a midnight in between cannot shift them apart.
    // For a now on 10 May the start is 4 May, which makes seven dates with both ends counted.
    const Timestamp now = now_();
    const std::string today = todayKey(now);
    const std::string start = todayKey(now - kSixDays);
    UsageSnapshot out;
    std::lock_guard lock(mutex_);
    for (const auto& [key, day] : days_)
        if (day.dayKey >= start) out.sevenDayEstimatedUSD += day.estimatedUSD; // no upper bound

    auto day = days_.find(today);
    // Without a turn today the today fields stay zero, but the seven-day sum already added is
    // still returned.
    if (day == days_.end()) return out;
    out.todayInputTokens = day->second.inputTokens;
    out.todayOutputTokens = day->second.outputTokens;
    out.todayEstimatedUSD = day->second.estimatedUSD;
    out.todayTurns = day->second.turnCount;
    for (const auto& [id, agent] : day->second.byAgent)
        out.byAgentToday.push_back(agent);
    // The agents come from a map sorted by key, and the stable sort keeps that order among equal
    // costs, so the list does not jump between calls.
    std::stable_sort(out.byAgentToday.begin(), out.byAgentToday.end(),
                     [](const AgentUsageBreakdown& a, const AgentUsageBreakdown& b) {
                         return a.estimatedUSD > b.estimatedUSD;
                     });
    return out;
}

std::optional<UsageCostTracker::SessionUsage> UsageCostTracker::sessionUsage(const std::string& sessionID) {
    std::lock_guard lock(mutex_);
    auto found = sessionIndex_.find(sessionID);
    if (found == sessionIndex_.end()) return std::nullopt;
    // Returns a copy, which stays usable after the session is pruned. Looking a session up does
    // not count as recording it, so its place in the list is unchanged.
    return found->second->usage;
}

void UsageCostTracker::setOnLog(LogCallback callback) {
    std::lock_guard lock(mutex_);
    // Setting this after construction loses no warning about a damaged file, since that warning is
    // produced by save, not by load. A delivery already under way still uses the copy it took of
    // the earlier callback.
    onLog_ = std::move(callback);
}

} // namespace zerva
