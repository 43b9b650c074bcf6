/*
 * Keeps and searches an inverted index from three-byte grams to slots of text. Adding a text turns
 * it into grams, and each gram's list, created on first use, takes the new slot at its end, which
 * works because slot numbers only rise between compactions. A search intersects the lists of the
 * needle's grams, or joins a range of lists when the needle is under three bytes. Removal touches
 * only the per-slot flags and the counters, so every search filters out dead slots until
 * compaction rewrites the lists and hands the caller a renumbering to apply.
 */
#include "core/storage/SessionSearchIndex.hpp"

#include <algorithm>
#include <bit>
#include <memory>

namespace zerva {

namespace {

// Below these floors dead entries are left alone, however few live ones remain, because a
// compaction walks every list.
constexpr size_t kMinDeadForCompaction = 1024;
constexpr size_t kMinDeadPostingsForCompaction = 1 << 16;
// One table entry per pair of leading bytes; the table is allocated whole when the first list is
// made.
constexpr size_t kBlocks = size_t{1} << 16;

// std::popcount is a library call where the build's processor baseline lacks the instruction.
uint32_t bitCount(uint64_t bits) {
#if defined(__POPCNT__)
    return static_cast<uint32_t>(std::popcount(bits));
#else
    // Sums neighbouring bits into 2-bit, then 4-bit, then 8-bit counts; the multiplication adds
    // all eight byte counts into the top byte, where the largest total, 64, fits.
    bits -= (bits >> 1) & 0x5555555555555555;
    bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
    bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0f;
    return static_cast<uint32_t>((bits * 0x0101010101010101) >> 56);
#endif
}

// The first byte goes highest, so numeric order is byte order and grams sharing a prefix are
// adjacent: "ab" at 0 gives 0x616200. The cast through unsigned char keeps bytes from 0x80 up from
// being sign-extended over the other two.
SessionSearchIndex::Gram gramAt(std::string_view text, size_t i) {
    auto byte = [&text](size_t k) -> uint32_t {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    return (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
}

// Low seven bits first, with the high bit set on every byte but the last: 300 becomes 0xAC 0x02.
void appendVarint(SmallBytes& out, uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

} // namespace

void SessionSearchIndex::addGrams(std::string_view text, std::vector<Gram>& grams) {
    const size_t at = grams.size();
    grams.resize(at + text.size());
    Gram* out = grams.data() + at;
    // A rolling window of three bytes; the last two grams take zeros past the end.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
    for (size_t i = 0; i + 2 < text.size(); ++i)
        out[i] = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (size_t i = text.size() < 2 ? 0 : text.size() - 2; i < text.size(); ++i)
        out[i] = gramAt(text, i);
}

// The slot must lie above `last`: the subtraction is unsigned, and a lower slot would wrap. Slots
// 5 and 305 are stored as gaps 5 and 300. Slot 0 still takes a byte, so emptiness is judged by the
// bytes and not by `last`.
void SessionSearchIndex::Postings::append(Slot slot) {
    appendVarint(gaps, empty() ? slot : slot - last);
    last = slot;
}

// With last 3 here, slots 2 and 7 there (gaps 2 and 5) and offset 10, the first slot becomes 12
// and its gap 9; the 5 is copied unchanged and last becomes 17.
void SessionSearchIndex::Postings::appendShifted(const Postings& other, Slot offset) {
    if (other.empty()) return;
    // Only the first gap changes (it becomes relative to this list's last); the rest are copied as they are.
    size_t firstEnd = 0;
    uint32_t first = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t byte = other.gaps[firstEnd++];
        first |= static_cast<uint32_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) break;
    }
    const Slot slot = first + offset;
    appendVarint(gaps, empty() ? slot : slot - last);
    gaps.append(other.gaps.begin() + firstEnd, other.gaps.end());
    last = other.last + offset;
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

// below[3] counts the first three words, at most 192, so it fits its byte.
size_t SessionSearchIndex::Block::count() const {
    return below[3] + bitCount(present[3]);
}

// The mask keeps the bits under this one: for byte 65 that is word 1, bit 1, so the rank is
// below[1] plus one if byte 64 is present.
size_t SessionSearchIndex::Block::rank(uint8_t byte) const {
    const size_t word = byte >> 6;
    return below[word] + bitCount(present[word] & ((uint64_t{1} << (byte & 63)) - 1));
}

// Null means no list was ever made for the gram. A list that compaction emptied is still returned,
// so callers must check for that too.
const SessionSearchIndex::Postings* SessionSearchIndex::find(Gram gram) const {
    if (blockOf_.empty()) return nullptr;
    const uint32_t block = blockOf_[gram >> 8];
    if (block == 0) return nullptr;
    const Block& b = blocks_[block - 1];
    const auto byte = static_cast<uint8_t>(gram);
    return b.has(byte) ? &b.lists[b.rank(byte)] : nullptr;
}

SessionSearchIndex::Postings& SessionSearchIndex::obtain(Gram gram) {
    if (blockOf_.empty()) blockOf_.assign(kBlocks, 0);
    // Stays valid across emplaceBack, which grows blocks_ and not this table.
    uint32_t& block = blockOf_[gram >> 8];
    if (block == 0) {
        blocks_.emplaceBack();
        block = static_cast<uint32_t>(blocks_.size());
    }
    Block& b = blocks_[block - 1];
    const auto byte = static_cast<uint8_t>(gram);
    const size_t at = b.rank(byte);
    if (b.has(byte)) return b.lists[at];
    // A block's lists grow a few places at a time: most blocks hold a handful, and none more than 256.
    const size_t count = b.count();
    // Room is always the count rounded up to kListStep, so an even count, zero included, means the
    // array is full. The larger array is filled with a gap left at the new list's place.
    if (count % kListStep == 0) {
        auto lists = std::make_unique<Postings[]>(count + kListStep);
        std::move(b.lists.get(), b.lists.get() + at, lists.get());
        std::move(b.lists.get() + at, b.lists.get() + count, lists.get() + at + 1);
        b.lists = std::move(lists);
    } else {
        // The ranges overlap, so the move runs from the back; the vacated place is then reset,
        // since a moved-from list may keep its old `last`.
        std::move_backward(b.lists.get() + at, b.lists.get() + count, b.lists.get() + count + 1);
        b.lists[at] = Postings();
    }
    // The bit and the running counts must change together with the lists, or rank() would point at
    // a neighbour's list.
    b.present[byte >> 6] |= uint64_t{1} << (byte & 63);
    for (size_t word = (byte >> 6) + 1; word < 4; ++word)
        ++b.below[word];
    return b.lists[at];
}

// Bits are taken lowest first, the order the lists are stored in, so `at` simply counts along. The
// table must already exist: callers check for it or loop over its size.
template <typename Visit> void SessionSearchIndex::forEachListOf(size_t top, Visit&& visit) const {
    if (blockOf_[top] == 0) return;
    const Block& b = blocks_[blockOf_[top] - 1];
    size_t at = 0;
    for (size_t word = 0; word < 4; ++word)
        for (uint64_t bits = b.present[word]; bits != 0; bits &= bits - 1)
            visit(static_cast<Gram>(top << 8 | word * 64 | std::countr_zero(bits)), b.lists[at++]);
}

template <typename Visit> void SessionSearchIndex::forEachList(Visit&& visit) const {
    for (size_t top = 0; top < blockOf_.size(); ++top)
        forEachListOf(top, visit);
}

template <typename ForEachGram>
SessionSearchIndex::Slot SessionSearchIndex::addFrom(ForEachGram&& forEachGram) {
    const auto slot = static_cast<Slot>(live_.size());
    uint32_t added = 0;
    forEachGram([&](Gram gram) {
        Postings& postings = obtain(gram);
        // The slot being added is the highest so far, so a list that already holds it has it last.
        // The emptiness test matters for slot 0, which equals the `last` of a fresh list.
        if (!postings.empty() && postings.last == slot) return; // a repeat within this slot
        postings.append(slot);
        ++added;
    });
    // Pushed only after the grams are in, as the slot's number is live_.size() before the push.
    live_.push_back(true);
    gramCount_.push_back(added);
    ++liveCount_;
    livePostings_ += added;
    return slot;
}

SessionSearchIndex::Slot SessionSearchIndex::add(std::span<const Gram> grams) {
    return addFrom([grams](auto&& visit) {
        for (Gram gram : grams)
            visit(gram);
    });
}

// The window restarts for each text, so no gram runs across two of them, while it does carry on
// over the pieces of one text. `size` counts folded bytes, which may differ in number from the
// original ones.
template <typename Visit>
void SessionSearchIndex::forEachTextGram(std::span<const std::string_view> texts, Fold fold, Visit&& visit) {
    for (std::string_view text : texts) {
        // Gram i (bytes i, i + 1 and i + 2, zeros past the end) is complete once byte i + 2 is in.
        uint32_t window = 0;
        size_t pushed = 0, size = 0;
        auto push = [&](unsigned char byte) {
            window = ((window << 8) | byte) & 0xffffff;
            if (++pushed >= 3 && pushed - 3 < size) visit(window);
        };
        auto pushAll = [&](std::string_view bytes) {
            size += bytes.size();
            for (char c : bytes)
                push(static_cast<unsigned char>(c));
        };
        if (!fold) {
            pushAll(text);
        } else {
            size_t at = 0;
            while (at < text.size()) {
                // A character never spans a byte below 0x80 or above 0xBF, so neither does a cut there.
                size_t end = std::min(text.size(), at + kFoldPiece);
                // Moves the cut forward past continuation bytes, so `fold` gets whole characters.
                while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                    ++end;
                const std::string_view piece = text.substr(at, end - at);
                const bool ascii = std::all_of(piece.begin(), piece.end(),
                                               [](char c) { return static_cast<unsigned char>(c) < 0x80; });
                // ASCII pieces skip the call and its string; this is right only while `fold` maps
                // ASCII the same way, A to Z lowered and the rest unchanged.
                if (ascii) {
                    size += piece.size();
                    for (char c : piece)
                        push(static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
                } else {
                    pushAll(fold(piece));
                }
                at = end;
            }
        }
        // Two zeros complete the grams of the last two bytes: "ab" yields 0x616200 and 0x620000.
        // An empty text yields none, as two pushes never fill the window.
        push(0);
        push(0);
    }
}

SessionSearchIndex::Slot SessionSearchIndex::addTexts(std::span<const std::string_view> texts, Fold fold) {
    return addFrom([texts, fold](auto&& visit) { forEachTextGram(texts, fold, visit); });
}

std::vector<SessionSearchIndex::Gram>
SessionSearchIndex::distinctGrams(std::span<const std::string_view> texts, Fold fold) {
    std::vector<Gram> out;
    size_t bytes = 0;
    for (std::string_view text : texts)
        bytes += text.size();
    if (bytes <= kSortedGramsUpTo) {
        forEachTextGram(texts, fold, [&](Gram gram) { out.push_back(gram); });
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
    // A long text's grams go into a set of bits, in pieces of 4096 grams made as they are first needed:
    // about a bit a gram it could hold, where all its grams would take four bytes a byte of text.
    constexpr size_t kPieceBits = 12;
    constexpr size_t kWords = (size_t(1) << kPieceBits) / 64;
    std::vector<std::unique_ptr<uint64_t[]>> pieces(size_t(1) << (24 - kPieceBits));
    forEachTextGram(texts, fold, [&](Gram gram) {
        std::unique_ptr<uint64_t[]>& piece = pieces[gram >> kPieceBits];
        if (!piece) piece = std::make_unique<uint64_t[]>(kWords);
        // Gram 0x616263 goes to piece 0x616, word 9, bit 35.
        piece[(gram >> 6) % kWords] |= uint64_t{1} << (gram & 63);
    });
    // Pieces, words and bits are walked upwards, so this branch returns ascending grams just as
    // the sorted one does.
    for (size_t p = 0; p < pieces.size(); ++p) {
        if (!pieces[p]) continue;
        for (size_t w = 0; w < kWords; ++w)
            for (uint64_t word = pieces[p][w]; word != 0; word &= word - 1)
                out.push_back(static_cast<Gram>(p << kPieceBits | w * 64 | std::countr_zero(word)));
    }
    return out;
}

// An unknown or already dead slot is ignored, which keeps the counters from being adjusted twice.
void SessionSearchIndex::remove(Slot slot) {
    if (!isLive(slot)) return;
    live_[slot] = false;
    --liveCount_;
    livePostings_ -= gramCount_[slot];
    deadPostings_ += gramCount_[slot];
}

// Dead slots of `other` come along with their postings, so its slot i is always offset + i here.
// Every shifted slot is at least `offset`, above anything in this index's lists, as appendShifted
// requires.
SessionSearchIndex::Slot SessionSearchIndex::append(SessionSearchIndex&& other) {
    const auto offset = static_cast<Slot>(live_.size());
    // An index without slots may still own blocks whose lists compaction emptied; that one takes
    // the general path.
    if (offset == 0 && blocks_.empty()) {
        *this = std::move(other);
        return 0;
    }
    other.forEachList(
        [&](Gram gram, const Postings& postings) { obtain(gram).appendShifted(postings, offset); });
    live_.insert(live_.end(), other.live_.begin(), other.live_.end());
    gramCount_.insert(gramCount_.end(), other.gramCount_.begin(), other.gramCount_.end());
    liveCount_ += other.liveCount_;
    livePostings_ += other.livePostings_;
    deadPostings_ += other.deadPostings_;
    other = SessionSearchIndex();
    return offset;
}

void SessionSearchIndex::appendAll(std::vector<Slot>& out, const Postings& postings) const {
    postings.forEach([&](Slot slot) {
        if (live_[slot]) out.push_back(slot);
    });
}

std::vector<SessionSearchIndex::Slot> SessionSearchIndex::candidates(std::string_view needle) const {
    std::vector<Slot> out;
    if (needle.empty() || blockOf_.empty()) return out;
    if (needle.size() < 3) {
        // Every gram that starts with the needle: one block of the table, or 256 of them.
        const Gram low = gramAt(needle, 0);
        const size_t firstTop = low >> 8;
        // "a" covers blocks 0x6100 to 0x61ff, "ab" only 0x6162.
        const size_t lastTop = needle.size() == 1 ? firstTop | 0xff : firstTop;
        for (size_t top = firstTop; top <= lastTop; ++top)
            forEachListOf(top, [&](Gram, const Postings& postings) { appendAll(out, postings); });
        // One slot can stand in many of these lists, so the joined result is neither ordered nor
        // free of repeats.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
    std::vector<const Postings*> lists;
    for (size_t i = 0; i + 3 <= needle.size(); ++i) {
        const Postings* postings = find(gramAt(needle, i));
        // A gram no slot holds rules out every match.
        if (!postings || postings->empty()) return out;
        lists.push_back(postings);
    }
    // Sorted by address only to drop repeats: "aaaa" names the same list twice.
    std::sort(lists.begin(), lists.end());
    lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
    // The shortest list first (its bytes tell its length well enough): every later one can only narrow it.
    std::sort(lists.begin(), lists.end(),
              [](const Postings* a, const Postings* b) { return a->gaps.size() < b->gaps.size(); });
    appendAll(out, *lists.front());
    // Both sides ascend, so one pass intersects them in place; `kept` never passes `at`, so
    // nothing unread is overwritten. With {2, 5, 9} and a list of {1, 5, 9, 12}, 5 and 9 stay.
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

// 1024 dead slots beside 1000 live ones qualify, beside 5000 only the postings test could. The
// last test ignores the dead altogether: slot numbers are about to reach kNoSlot.
bool SessionSearchIndex::wantsCompaction() const {
    const size_t dead = live_.size() - liveCount_;
    return (dead >= kMinDeadForCompaction && dead > liveCount_) ||
           (deadPostings_ >= kMinDeadPostingsForCompaction && deadPostings_ > livePostings_) ||
           live_.size() >= kNoSlot - 1;
}

// With slot 1 of four dead, the result is 0, kNoSlot, 1, 2. Order is kept, so the rebuilt lists
// still ascend. Slot numbers held by the caller are stale afterwards and must be mapped through
// the result.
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
    // A list left empty keeps its place, so no list moves.
    for (size_t block = 0; block < blocks_.size(); ++block)
        for (size_t list = 0, count = blocks_[block].count(); list < count; ++list) {
            Postings& postings = blocks_[block].lists[list];
            Postings kept;
            postings.forEach([&](Slot slot) {
                if (renumbered[slot] != kNoSlot) kept.append(renumbered[slot]);
            });
            kept.gaps.shrink_to_fit();
            postings = std::move(kept);
        }
    // livePostings_ needs no change, since remove() already took the dead slots' share out of it.
    live_.assign(next, true);
    gramCount_ = std::move(counts);
    liveCount_ = next;
    deadPostings_ = 0;
    return renumbered;
}

void SessionSearchIndex::shrinkToFit() {
    for (size_t block = 0; block < blocks_.size(); ++block)
        for (size_t list = 0, count = blocks_[block].count(); list < count; ++list)
            blocks_[block].lists[list].gaps.shrink_to_fit();
}

} // namespace zerva
