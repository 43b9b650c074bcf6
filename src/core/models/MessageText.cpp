#include "core/models/MessageText.hpp"

#include "platform/Text.hpp"

#include <algorithm>

namespace zerva::MessageText {

namespace {

// The bytes a cut text leaves for its notice, which needs fewer.
constexpr size_t kNoticeRoom = 160;
constexpr size_t kCutAt = kKeptBytes - kNoticeRoom;

} // namespace

std::string cutNotice(size_t keptBytes, size_t totalBytes) {
    return "\n\n[…内容过长，只保存了前 " + std::to_string(keptBytes) + " 字节，原文共 " +
           std::to_string(totalBytes) + " 字节]";
}

std::string droppedLineNotice(size_t lineBytes) {
    return "\n\n[…智能体的一行输出过长（" + std::to_string(lineBytes) +
           " 字节），未能读取，此处内容缺失]\n\n";
}

void keep(std::string& text) {
    if (text.size() <= kKeptBytes) return;
    const size_t total = text.size();
    text.resize(Text::utf8BytePrefix(text, kCutAt).size());
    text += cutNotice(text.size(), total);
    text.shrink_to_fit();
}

std::string kept(std::string_view text) {
    if (text.size() <= kKeptBytes) return std::string(text);
    std::string out;
    out.reserve(kKeptBytes);
    out.assign(Text::utf8BytePrefix(text, kCutAt));
    out += cutNotice(out.size(), text.size());
    return out;
}

size_t keepCuttingOff(std::string& text, std::string& rest) {
    rest.clear();
    if (text.size() <= kKeptBytes) return text.size();
    const size_t total = text.size();
    const size_t bytes = Text::utf8BytePrefix(text, kCutAt).size();
    rest.assign(text, bytes);
    text.resize(bytes);
    text += cutNotice(bytes, total);
    return bytes;
}

void Accumulator::append(std::string_view piece) {
    total_ += piece.size();
    if (piece.size() >= kTailBytes) {
        tail_.assign(piece.substr(piece.size() - kTailBytes));
    } else {
        tail_.append(piece);
        if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
    }
    if (cut_) return;
    if (kept_.size() + piece.size() <= kKeptBytes) {
        // A long text gets room for all it may keep at once: its pages are touched only as it grows, so it
        // costs what it holds, and it is never copied into a larger buffer (holding it twice meanwhile).
        if (kept_.size() + piece.size() > std::max(kept_.capacity(), kWholeRoomFrom))
            kept_.reserve(kKeptBytes + 4);
        kept_.append(piece);
        return;
    }
    // Cut on the joined text (a piece can end inside a character the next completes), from a few bytes past
    // the limit, so that a character the limit splits is seen and left out.
    if (kept_.size() < kCutAt + 4) kept_.append(piece.substr(0, kCutAt + 4 - kept_.size()));
    kept_.resize(Text::utf8BytePrefix(kept_, kCutAt).size());
    kept_.shrink_to_fit();
    cut_ = true;
}

bool Accumulator::endsWith(std::string_view suffix) const {
    return Text::endsWith(tail_, suffix);
}

std::string Accumulator::text() const {
    return cut_ ? kept_ + cutNotice(kept_.size(), total_) : kept_;
}

std::string Accumulator::take() {
    std::string out = cut_ ? text() : std::move(kept_);
    *this = Accumulator();
    return out;
}

} // namespace zerva::MessageText
