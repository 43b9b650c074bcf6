#pragma once
// Reads a JSON text in place, one value at a time, without building a tree: for the busiest lines of an
// agent's stream, whose few wanted strings are decoded straight into the caller's buffer while the rest is
// only checked. It accepts what loose::parse accepts of a text whose invalid UTF-8 was replaced first: a
// string's ill-formed bytes read as U+FFFD each, as do lone surrogate escapes ("\ud800" without its other
// half). On anything else it stops and stays failed, and the caller parses the text whole.
// Thread rule: one cursor, one thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace zerva {

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : text_(text) {}

    // Enters the object that comes next; false when none does.
    bool enterObject();
    // The next member of the innermost object entered: true with its key in `key`, its value next; false at
    // the object's end (which is then left) or on an error.
    bool nextMember(std::string& key);
    // The string value that comes next, decoded into `out` (replacing what it held); false when none does.
    bool readString(std::string& out);
    // Whether the value that comes next is a string.
    bool atString();
    // Checks the value that comes next and steps over it.
    bool skipValue();
    // True when only blanks are left and nothing failed.
    bool finish();
    bool failed() const { return failed_; }

private:
    bool fail();
    void skipBlanks();
    bool string(std::string* out);
    bool escape(std::string* out);
    bool number();
    bool literal(std::string_view word);
    bool scalar();
    bool hex4(unsigned& value);

    std::string_view text_;
    size_t pos_ = 0;
    int depth_ = 0;           // containers open, as loose::parse counts them
    bool afterValue_ = false; // inside an object, a member's value was read: a ',' or '}' comes next
    bool failed_ = false;
};

} // namespace zerva
