#pragma once
// The message counts of the agents' own conversations, remembered by conversation and change time across
// the session list's reloads, so a listing reads an agent's files again only for the conversations changed
// since. Any thread.
#include "core/models/PylonSession.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zerva {

class NativeMessageCounts {
public:
    // A listing holds at most a few hundred; past this many the remembered counts start afresh.
    static constexpr size_t kLimit = 1000;

    std::optional<int64_t> find(const PylonSession& session) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(session.id);
        if (it == counts_.end() || it->second.first != session.updatedAt) return std::nullopt;
        return it->second.second;
    }
    void keep(const PylonSession& session, int64_t count) {
        std::lock_guard lock(mutex_);
        if (counts_.size() >= kLimit) counts_.clear();
        counts_[session.id] = {session.updatedAt, count};
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<Timestamp, int64_t>> counts_;
};

} // namespace zerva
