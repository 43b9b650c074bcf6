/*
 * Keeps a map from id key to callback under one mutex. Each way of ending a call takes its entry
 * out while holding the lock, which makes the remover the only one able to run that callback. The
 * callbacks run after the lock is released.
 */
#include "core/rpc/PendingCalls.hpp"

#include "core/rpc/Message.hpp"

#include <vector>

namespace zerva::rpc {

std::optional<std::string> CallOutcome::errorMessage() const {
    return loose::string(error, "message");
}

Status PendingCalls::add(const Json& id, std::string method, CallCallback onDone,
                         std::optional<SteadyTime> deadline) {
    auto key = idKey(id);
    if (!key)
        return Status::error(Status::Code::invalidArgument,
                             "call " + method + ": id must be a string or number");
    // One lock covers the checks and the insertion, so two threads cannot both take the last place
    // or the same id.
    std::lock_guard lock(mutex_);
    if (closed_) return Status::error(Status::Code::ioError, "call " + method + ": the connection is closed");
    if (calls_.size() >= capacity_)
        return Status::error(Status::Code::ioError, "call " + method + ": too many calls waiting (" +
                                                        std::to_string(capacity_) + ")");
    if (calls_.count(*key))
        return Status::error(Status::Code::invalidArgument,
                             "call " + method + ": id " + dumpCompact(id) + " is in use");
    calls_.emplace(*key, Entry{std::move(method), std::move(onDone), deadline});
    return Status::success();
}

bool PendingCalls::complete(const Json& id, CallOutcome outcome) {
    auto key = idKey(id);
    if (!key) return false;
    CallCallback onDone;
    {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(*key);
        if (it == calls_.end()) return false;
        // Taken out before the erase so that it can run unlocked. The mutex is not recursive, so a
        // callback that calls add() under it would deadlock; as it is, it may even reuse this id.
        onDone = std::move(it->second.onDone);
        calls_.erase(it);
    }
    if (onDone) onDone(std::move(outcome));
    return true;
}

bool PendingCalls::withdraw(const Json& id) {
    auto key = idKey(id);
    if (!key) return false;
    std::lock_guard lock(mutex_);
    return calls_.erase(*key) > 0;
}

size_t PendingCalls::expire(SteadyTime now) {
    // Due callbacks are collected first and run after the scan, since one that changes the table
    // would disturb the iteration.
    std::vector<CallCallback> due;
    {
        std::lock_guard lock(mutex_);
        for (auto it = calls_.begin(); it != calls_.end();) {
            // A deadline equal to now counts as passed; calls without one stay until something
            // else ends them.
            if (it->second.deadline && *it->second.deadline <= now) {
                due.push_back(std::move(it->second.onDone));
                it = calls_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& onDone : due)
        if (onDone) onDone(CallOutcome{CallOutcome::Kind::timedOut, {}, {}});
    return due.size();
}

size_t PendingCalls::completeAll(CallOutcome::Kind kind, bool refuseLater) {
    std::map<std::string, Entry> taken;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the swap: a concurrent add() either gets in before and is
        // completed here, or sees the flag and fails.
        if (refuseLater) closed_ = true;
        // Without refuseLater, calls added by the callbacks below land in the emptied table and
        // are not part of this round.
        taken.swap(calls_);
    }
    for (auto& [key, entry] : taken)
        if (entry.onDone) entry.onDone(CallOutcome{kind, {}, {}});
    return taken.size();
}

// Scans the whole table, as it is ordered by key and not by time. The result may already lie in
// the past if expire() has not run yet.
std::optional<SteadyTime> PendingCalls::nextDeadline() const {
    std::lock_guard lock(mutex_);
    std::optional<SteadyTime> next;
    for (const auto& [key, entry] : calls_)
        if (entry.deadline && (!next || *entry.deadline < *next)) next = entry.deadline;
    return next;
}

size_t PendingCalls::size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

bool PendingCalls::contains(const Json& id) const {
    auto key = idKey(id);
    if (!key) return false;
    std::lock_guard lock(mutex_);
    return calls_.count(*key) > 0;
}

} // namespace zerva::rpc
