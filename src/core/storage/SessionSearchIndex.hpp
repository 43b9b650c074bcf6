#pragma once
// SessionSearchIndex: which indexed texts may hold a byte string, by the three-byte grams they contain, so
// that a search reads only the sessions that can match. Each indexed text set gets a slot; a slot is
// numbered above every earlier one, so a posting list only ever grows at its end and is kept as
// variable-length gaps (about one byte a posting). Removing a slot only marks it dead; compact() drops the
// dead postings and numbers the live slots afresh once dead slots or dead postings outnumber the live ones.
// A text of n bytes gives n grams: the one starting at each byte, its missing bytes past the end taken as
// zero, so a one- or two-byte string is found as the prefix of a gram. Candidates are a superset of the
// slots holding the string: the caller confirms each on the text itself.
// The lists are found through a table by a gram's first two bytes (its block), then a set of 256 bits by its
// third: a list's place among its block's lists is the number of bits set below its own. A gram first seen
// costs its list (16 bytes) and a share of its block's; adding a slot costs a table step and a count of bits
// a gram, in whatever order its grams come (a repeat is seen at the list's end), and a prefix is a range of
// the table. Indexes built apart (one per loading thread) are joined with
// append().
// Thread rule: none of its own; the owner guards it.
#include "core/storage/ChunkedArray.hpp"
#include "core/storage/SmallBytes.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

class SessionSearchIndex {
public:
    using Slot = uint32_t;
    using Gram = uint32_t;
    static constexpr Slot kNoSlot = UINT32_MAX;

    // Appends the grams of `text` to `grams`, repeats included.
    static void addGrams(std::string_view text, std::vector<Gram>& grams);

    // A new slot holding `grams` (in any order; repeats count once).
    Slot add(std::span<const Gram> grams);
    // Maps the text of whole characters to its folded form, each character on its own.
    using Fold = std::string (*)(std::string_view);
    // The same with the grams addGrams gives each of `texts` (through `fold`, when given), read from the
    // texts themselves: a vector of grams takes four bytes a byte, and a folded copy one more. A text is
    // folded in pieces of about kFoldPiece bytes, each cut before a byte that starts a character.
    Slot addTexts(std::span<const std::string_view> texts, Fold fold = nullptr);
    static constexpr size_t kFoldPiece = 64 * 1024;
    // Those grams in order, each once, made without holding all of them: what add() takes for one slot.
    static std::vector<Gram> distinctGrams(std::span<const std::string_view> texts, Fold fold = nullptr);
    // Texts of at most this many bytes in all have their grams sorted; longer ones go through a set.
    static constexpr size_t kSortedGramsUpTo = 4096;
    void remove(Slot slot);
    bool isLive(Slot slot) const { return slot < live_.size() && live_[slot]; }
    // Takes over the slots of `other` after this index's own, in their order; returns the number its first
    // slot now has (this index's former slotCount()).
    Slot append(SessionSearchIndex&& other);

    // The live slots whose grams can hold `needle` (not empty), in slot order.
    std::vector<Slot> candidates(std::string_view needle) const;

    // Worth compacting: more dead slots or postings than live ones, and enough of them to pay for the walk.
    bool wantsCompaction() const;
    // Drops the dead slots' postings and numbers the live slots from 0 in their order. Returns, for each
    // former slot, its new number or kNoSlot.
    std::vector<Slot> compact();
    // Gives back the room the posting lists grew into (after a bulk load).
    void shrinkToFit();

    size_t liveCount() const { return liveCount_; }
    size_t slotCount() const { return live_.size(); }

private:
    struct Postings {
        SmallBytes gaps; // each slot minus the one before (the first: itself), 7 bits a byte
        Slot last = 0;
        bool empty() const { return gaps.size() == 0; }
        void append(Slot slot);
        // Appends every slot of `other` plus `offset`; they all lie above this list's last.
        void appendShifted(const Postings& other, Slot offset);
        template <typename Visit> void forEach(Visit&& visit) const;
    };
    // The lists of the grams that start with one pair of bytes, in the order of their third byte.
    struct Block {
        uint64_t present[4] = {};          // by third byte: whether its gram has a list
        std::unique_ptr<Postings[]> lists; // room for their number rounded up to kListStep
        uint8_t below[4] = {};             // by word of present: the bits set in the words before it
        size_t count() const;
        // The place of `byte`'s list among lists (where it would go, when it has none).
        size_t rank(uint8_t byte) const;
        bool has(uint8_t byte) const { return (present[byte >> 6] >> (byte & 63)) & 1; }
    };
    static constexpr size_t kListStep = 2;
    // Calls `visit(gram)` for each gram addGrams gives each of `texts` (through `fold`, when given).
    template <typename Visit>
    static void forEachTextGram(std::span<const std::string_view> texts, Fold fold, Visit&& visit);
    // A new slot holding the grams `forEachGram(visit)` visits.
    template <typename ForEachGram> Slot addFrom(ForEachGram&& forEachGram);
    const Postings* find(Gram gram) const;
    // The list of `gram`, made empty when it has none. It stays where it is until the next list is made.
    Postings& obtain(Gram gram);
    // Calls `visit(gram, postings)` for every list, in gram order; the second, for those whose grams start
    // with the two bytes `top`.
    template <typename Visit> void forEachList(Visit&& visit) const;
    template <typename Visit> void forEachListOf(size_t top, Visit&& visit) const;
    void appendAll(std::vector<Slot>& out, const Postings& postings) const;

    std::vector<uint32_t> blockOf_; // by a gram's first two bytes: 1 + its block in blocks_, or 0
    ChunkedArray<Block, 10> blocks_;
    std::vector<bool> live_;          // by slot
    std::vector<uint32_t> gramCount_; // by slot: its postings
    size_t liveCount_ = 0;
    size_t livePostings_ = 0;
    size_t deadPostings_ = 0;
};

} // namespace zerva
