#pragma once
// Reads a JSON text as it comes in, piece by piece, leaving out the contents of long string values under
// chosen keys (their quotes stay, so the text parses with an empty string there). A long reply's closing
// lines repeat the text that streamed: read through a skimmer they are never held whole.
//
// A string counts as a key when it does not stand after a ':'; a value is left out when it stands after a
// ':', its key is one of `keys`, it is at least `minBytes` long as written (escapes included) and it holds
// no NUL byte (a text with one is left not JSON, as it was).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

class JsonLineSkimmer {
public:
    // `leaveOutFor`, when given, is asked as each long value begins, with the text's top-level "type" value
    // as written (empty while none has come): false keeps that value.
    JsonLineSkimmer(std::vector<std::string> keys, size_t minBytes,
                    std::function<bool(std::string_view type)> leaveOutFor = {});

    // Appends the next bytes of the text to `out`, which holds what came of it before, as skimmed.
    void append(std::string& out, std::string_view bytes);
    // The text ended (a line feed): the next bytes begin another.
    void endText();
    // Whether anything of the current text was left out.
    bool leftOut() const { return leftOut_; }

private:
    static constexpr size_t kNameBytes = 64; // keys and types longer than this match nothing

    void beginString();
    void endString();

    const std::vector<std::string> keys_;
    const size_t minBytes_;
    const std::function<bool(std::string_view)> leaveOutFor_;

    bool inString_ = false;
    bool escaped_ = false;    // the byte before was an unescaped backslash
    bool valuePlace_ = false; // after a ':' and blanks
    bool isValue_ = false;    // the current string stands in a value's place
    bool candidate_ = false;  // the current string is a value that goes once it is long enough
    bool skipping_ = false;   // the current string's contents are being left out
    bool nulSeen_ = false;    // in the current string
    bool leftOut_ = false;
    size_t depth_ = 0;
    size_t bodyBytes_ = 0; // of the current string so far
    std::string name_;     // the current string while it is short enough to be a key or a type
    std::string key_;      // the last key
    std::string type_;     // the top-level "type" value
    bool nameTooLong_ = false;
};

} // namespace zerva
