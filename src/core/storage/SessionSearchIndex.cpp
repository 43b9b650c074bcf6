#include "core/storage/SessionSearchIndex.hpp"

#include <algorithm>

namespace zerva {

namespace {

constexpr size_t kMinDeadForCompaction = 1024;
constexpr size_t kMinDeadPostingsForCompaction = 1 << 16;

SessionSearchIndex::Gram gramAt(std::string_view text, size_t i) {
    auto byte = [&text](size_t k) -> uint32_t {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    return (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
}

} // namespace

void SessionSearchIndex::addGrams(std::string_view text, std::vector<Gram>& grams) {
    for (size_t i = 0; i < text.size(); ++i)
        grams.push_back(gramAt(text, i));
}

void SessionSearchIndex::finishGrams(std::vector<Gram>& grams, size_t from) {
    const auto first = grams.begin() + static_cast<std::ptrdiff_t>(from);
    std::sort(first, grams.end());
    grams.erase(std::unique(first, grams.end()), grams.end());
}

void SessionSearchIndex::Postings::append(Slot slot) {
    uint32_t gap = count == 0 ? slot : slot - last;
    while (gap >= 0x80) {
        gaps.push_back(static_cast<uint8_t>(gap | 0x80));
        gap >>= 7;
    }
    gaps.push_back(static_cast<uint8_t>(gap));
    last = slot;
    ++count;
}

template <typename Visit> void SessionSearchIndex::Postings::forEach(Visit&& visit) const {
    Slot slot = 0;
    uint32_t gap = 0;
    int shift = 0;
    for (uint8_t byte : gaps) {
        gap |= static_cast<uint32_t>(byte & 0x7f) << shift;
        if (byte & 0x80) {
            shift += 7;
            continue;
        }
        slot += gap;
        visit(slot);
        gap = 0;
        shift = 0;
    }
}

SessionSearchIndex::Slot SessionSearchIndex::add(std::span<const Gram> grams) {
    const auto slot = static_cast<Slot>(live_.size());
    live_.push_back(true);
    gramCount_.push_back(static_cast<uint32_t>(grams.size()));
    ++liveCount_;
    livePostings_ += grams.size();
    // Most grams are already there: a hint at the previous one keeps each step short.
    auto hint = postings_.begin();
    for (Gram gram : grams) {
        hint = postings_.try_emplace(hint, gram);
        hint->second.append(slot);
    }
    return slot;
}

void SessionSearchIndex::remove(Slot slot) {
    if (!isLive(slot)) return;
    live_[slot] = false;
    --liveCount_;
    livePostings_ -= gramCount_[slot];
    deadPostings_ += gramCount_[slot];
}

void SessionSearchIndex::appendAll(std::vector<Slot>& out, const Postings& postings) const {
    postings.forEach([&](Slot slot) {
        if (live_[slot]) out.push_back(slot);
    });
}

std::vector<SessionSearchIndex::Slot> SessionSearchIndex::candidates(std::string_view needle) const {
    std::vector<Slot> out;
    if (needle.empty()) return out;
    if (needle.size() < 3) {
        // Every gram that starts with the needle: a range of the ordered map.
        const Gram low = gramAt(needle, 0);
        const Gram high = needle.size() == 1 ? low | 0xffff : low | 0xff;
        for (auto it = postings_.lower_bound(low); it != postings_.end() && it->first <= high; ++it)
            appendAll(out, it->second);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
    std::vector<const Postings*> lists;
    for (size_t i = 0; i + 3 <= needle.size(); ++i) {
        auto it = postings_.find(gramAt(needle, i));
        if (it == postings_.end()) return out;
        lists.push_back(&it->second);
    }
    std::sort(lists.begin(), lists.end());
    lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
    // The shortest list first: every later one can only narrow it.
    std::sort(lists.begin(), lists.end(),
              [](const Postings* a, const Postings* b) { return a->count < b->count; });
    appendAll(out, *lists.front());
    for (size_t k = 1; k < lists.size() && !out.empty(); ++k) {
        size_t kept = 0, at = 0;
        lists[k]->forEach([&](Slot slot) {
            while (at < out.size() && out[at] < slot)
                ++at;
            if (at < out.size() && out[at] == slot) out[kept++] = out[at++];
        });
        out.resize(kept);
    }
    return out;
}

bool SessionSearchIndex::wantsCompaction() const {
    const size_t dead = live_.size() - liveCount_;
    return (dead >= kMinDeadForCompaction && dead > liveCount_) ||
           (deadPostings_ >= kMinDeadPostingsForCompaction && deadPostings_ > livePostings_) ||
           live_.size() >= kNoSlot - 1;
}

std::vector<SessionSearchIndex::Slot> SessionSearchIndex::compact() {
    std::vector<Slot> renumbered(live_.size(), kNoSlot);
    std::vector<uint32_t> counts;
    counts.reserve(liveCount_);
    Slot next = 0;
    for (size_t slot = 0; slot < live_.size(); ++slot) {
        if (!live_[slot]) continue;
        renumbered[slot] = next++;
        counts.push_back(gramCount_[slot]);
    }
    for (auto it = postings_.begin(); it != postings_.end();) {
        Postings kept;
        it->second.forEach([&](Slot slot) {
            if (renumbered[slot] != kNoSlot) kept.append(renumbered[slot]);
        });
        if (kept.count == 0) {
            it = postings_.erase(it);
            continue;
        }
        kept.gaps.shrink_to_fit();
        it->second = std::move(kept);
        ++it;
    }
    live_.assign(next, true);
    gramCount_ = std::move(counts);
    liveCount_ = next;
    deadPostings_ = 0;
    return renumbered;
}

void SessionSearchIndex::shrinkToFit() {
    for (auto& [gram, postings] : postings_)
        postings.gaps.shrink_to_fit();
}

} // namespace zerva
