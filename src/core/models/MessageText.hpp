#pragma once
// How much of one message's text the gateway keeps. A reply or prompt of any length streams whole to the
// clients, but its stored message, and what a turn gathers for it, stops at kKeptBytes with the cut marked:
// one message can then never take the memory, the disk or the time of its session's index without bound.
#include <cstddef>
#include <string>
#include <string_view>

namespace zerva::MessageText {

inline constexpr size_t kKeptBytes = size_t(4) << 20;

// What follows a cut text: how much was dropped of how much.
std::string cutNotice(size_t keptBytes, size_t totalBytes);

// What stands in a reply where a line of the agent's output too long to read was dropped (its length).
std::string droppedLineNotice(size_t lineBytes);

// `text` as a stored message keeps it: unchanged up to kKeptBytes, else its start (ending on a whole UTF-8
// character) followed by the cut notice, kKeptBytes at most in all. A kept text is kept unchanged.
void keep(std::string& text);
// The same, made from a text that stays as it is: only what is kept is copied.
std::string kept(std::string_view text);
// keep() without a copy of what stays: the part cut off moves out into `rest` (left empty when the text is
// kept whole) and the text keeps its room. Returns how many of the text's bytes it keeps, before the notice.
size_t keepCuttingOff(std::string& text, std::string& rest);

// A text that grows piece by piece, keeping the start that keep() would (ending on a whole UTF-8
// character) and counting the rest.
class Accumulator {
public:
    void append(std::string_view piece);
    bool empty() const { return total_ == 0; }
    // Every byte appended, kept or not.
    size_t totalBytes() const { return total_; }
    // Whether the whole text ends with `suffix` (of at most kTailBytes bytes), dropped part included.
    bool endsWith(std::string_view suffix) const;
    // The kept text, the cut marked when there was one.
    std::string text() const;
    // The same, leaving the accumulator empty.
    std::string take();

    static constexpr size_t kTailBytes = 8;

private:
    static constexpr size_t kWholeRoomFrom = size_t(64) << 10;

    std::string kept_;
    std::string tail_; // the last kTailBytes bytes of the whole text
    size_t total_ = 0;
    bool cut_ = false;
};

} // namespace zerva::MessageText
