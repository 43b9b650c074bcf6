#pragma once
// StoredPrompt: a turn's prompt read from its stored message, so that a long prompt is not held twice:
// the first `bytes` of the message's text, then `rest`, the part the message cut off when it keeps only the
// prompt's start (the message then ends with the cut's notice, which is not the prompt's).
// Thread rule: a value; the message it shares is never changed.
#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace zerva {

struct StoredPrompt {
    std::shared_ptr<const std::string> message;
    size_t bytes = 0;
    std::string rest;

    explicit operator bool() const { return message != nullptr; }
    size_t size() const { return bytes + rest.size(); }
    // The prompt's bytes in order.
    std::array<std::string_view, 2> pieces() const {
        return {message ? std::string_view(*message).substr(0, bytes) : std::string_view(), rest};
    }
    // The same, or `other` and nothing when none is held.
    std::array<std::string_view, 2> piecesOr(std::string_view other) const {
        return message ? pieces() : std::array<std::string_view, 2>{other, {}};
    }
    // `head` followed by the prompt, in one string of its own, letting go of the message.
    std::string take(std::string head = {}) {
        head.reserve(head.size() + size());
        for (std::string_view piece : pieces())
            head += piece;
        *this = StoredPrompt();
        return head;
    }
};

} // namespace zerva
