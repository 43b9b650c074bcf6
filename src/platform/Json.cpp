/*
 * Reads typed values out of parsed JSON, turns text into JSON values and writes them back as text.
 * Both namespaces build on their own `member`, which folds an absent key and a null into one "no
 * value", and both take integers through `integralOf`; they part on a mismatch, where strict
 * throws through `typeError` and loose returns nothing. Parsing runs a depth scan first, then the
 * parser, then at most one second attempt on repaired text. The functions share no mutable state.
 * Pointers returned by the lookups point into the caller's JSON value, so they last only while
 * that value stays alive and unmodified.
 */
#include "platform/Json.hpp"

#include "platform/JsonPrettyWriter.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace zerva {

namespace {

std::string keyText(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

// Being `[[noreturn]]`, it lets callers go on to use the value right after the check without an
// else branch.
[[noreturn]] void typeError(std::string_view key, const char* expected, const Json& v) {
    throw DecodeError("key " + keyText(key) + ": expected " + expected + ", found " + v.type_name());
}

std::optional<int64_t> integralOf(const Json& v) {
    if (v.is_number_integer()) {
        // `is_number_integer()` is also true for unsigned values, which is how the parser stores
        // non-negative integers. One above INT64_MAX, such as 9223372036854775808, would turn
        // negative in the conversion below, so it is refused here.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return std::nullopt;
        return v.get<int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Casting a double outside the int64_t range is undefined behaviour. The bound of 9.2e18
        // sits just inside the limit of about 9.223e18, so whole floats between the two are
        // refused as well.
        if (std::isfinite(d) && std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// Whether the brackets outside strings open more than `limit` levels at some point. Exact for valid JSON;
// for invalid text it agrees with the parser up to the parser's first error, which is all that is built.
// The parser takes a NUL byte for the end of the input (inside a string it is an error), so the scan
// stops there too.
bool nestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        // Must come before the string handling, so that a NUL ends the scan inside a string too.
        if (c == '\0') break;
        if (inString) {
            // The character after a backslash is skipped whatever it is, so in "a\"[" the escaped
            // quote does not close the string and the bracket is not counted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[1]]" peaks at 2 and passes, while the third bracket of "[[["
            // returns true at once.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth test in the condition keeps a stray closing bracket from taking the count
            // below zero, which would hide later levels.
            --depth;
        }
    }
    return false;
}

} // namespace

namespace strict {

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) throw DecodeError("expected an object, found " + std::string(obj.type_name()));
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> optString(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) typeError(key, "string", *v);
    return v->get<std::string>();
}

std::optional<bool> optBool(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) typeError(key, "boolean", *v);
    return v->get<bool>();
}

std::optional<int64_t> optInt(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    // A fractional or out-of-range number also ends in `typeError`, so the message can read
    // "expected integer, found number".
    auto i = v->is_number() ? integralOf(*v) : std::nullopt;
    if (!i) typeError(key, "integer", *v);
    return i;
}

std::optional<double> optDouble(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) typeError(key, "number", *v);
    // Integers are accepted and converted; beyond 2^53 in magnitude they may be rounded.
    return v->get<double>();
}

// One element that is not a string, null included, fails the whole array. An empty array gives an
// empty vector, which stays distinct from the nullopt of an absent key.
std::optional<std::vector<std::string>> optStringArray(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_array()) typeError(key, "array of strings", *v);
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        if (!e.is_string()) typeError(key, "array of strings", *v);
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> optStringMap(const Json& obj,
                                                                             std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_object()) typeError(key, "object of strings", *v);
    std::vector<std::pair<std::string, std::string>> out;
    // Iteration follows the object's sorted keys, not the order in the source text. A null value
    // inside the map throws, unlike a null member looked up by key.
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it.value().is_string()) typeError(key, "object of strings", *v);
        out.emplace_back(it.key(), it.value().get<std::string>());
    }
    return out;
}

// Runs on the result of an `opt` reader, so a wrong type has already thrown its own message and
// only an absent or null key is reported as missing.
template <typename T> T required(std::optional<T> v, std::string_view key) {
    if (!v) throw DecodeError("key " + keyText(key) + ": missing");
    return std::move(*v);
}

std::string reqString(const Json& obj, std::string_view key) {
    return required(optString(obj, key), key);
}
bool reqBool(const Json& obj, std::string_view key) {
    return required(optBool(obj, key), key);
}
int64_t reqInt(const Json& obj, std::string_view key) {
    return required(optInt(obj, key), key);
}
double reqDouble(const Json& obj, std::string_view key) {
    return required(optDouble(obj, key), key);
}

const Json* optObject(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v && !v->is_object()) typeError(key, "object", *v);
    return v;
}

const Json* optArray(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v && !v->is_array()) typeError(key, "array", *v);
    return v;
}

} // namespace strict

namespace loose {

// A non-object gives nullptr here where the strict form throws, so callers need not check the type
// of `obj` first.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> string(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A key holding null or another type is passed over and the search goes on; an empty string counts
// as found and ends it.
std::optional<std::string> firstString(const Json& obj, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (auto s = string(obj, key)) return s;
    return std::nullopt;
}

std::optional<bool> asBool(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) {
        // Going through `integralOf` lets 1.0 read as true; 2 or 0.5 gives nullopt rather than
        // counting as true.
        auto i = integralOf(v);
        if (i && (*i == 0 || *i == 1)) return *i == 1;
    }
    return std::nullopt;
}

std::optional<int64_t> asInt(const Json& v) {
    return v.is_number() ? integralOf(v) : std::nullopt;
}

std::optional<double> asDouble(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

std::optional<bool> boolean(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v ? asBool(*v) : std::nullopt;
}

std::optional<int64_t> integer(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v ? asInt(*v) : std::nullopt;
}

std::optional<double> number(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v ? asDouble(*v) : std::nullopt;
}

const Json* object(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && v->is_object() ? v : nullptr;
}

const Json* array(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && v->is_array() ? v : nullptr;
}

ParseOutcome parseChecked(std::string_view text) {
    ParseOutcome outcome;
    // Has to run before the parser, since its purpose is to keep a too deep value from being built
    // at all.
    if (nestsDeeperThan(text, kMaxJsonDepth)) {
        outcome.tooDeep = true;
        return outcome;
    }
    // With exceptions off, a syntax error comes back as a discarded value, which the checks below
    // test for.
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
        // A text cut between the halves of a pair (as a JavaScript string is, by the UTF-16 unit) escapes
        // a lone surrogate, which the parser refuses: that character is replaced, not the text dropped.
        if (std::optional<std::string> replaced = withLoneSurrogatesReplaced(text))
            j = Json::parse(replaced->begin(), replaced->end(), nullptr, /*allow_exceptions=*/false);
    }
    // The text "null" is valid and yields a present value holding JSON null, so a caller must not
    // take presence to mean an object.
    if (!j.is_discarded()) outcome.value = std::move(j);
    return outcome;
}

std::optional<Json> parse(std::string_view text) {
    return std::move(parseChecked(text).value);
}

std::optional<Json> parseObjectLine(std::string_view line) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!line.empty() && isSpace(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back()))
        line.remove_suffix(1);
    // Blank lines and plain text are turned away on the first character, without the cost of a
    // parse.
    if (line.empty() || line.front() != '{') return std::nullopt;
    auto j = parse(line);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}

} // namespace loose

std::string dumpPretty(const Json& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string dumpCompact(const Json& j) {
    // An indent of -1 selects the library's single-line form without spaces.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Recurses once per nesting level, so stack use follows the depth of `j`; values from
// `parseChecked` stay within kMaxJsonDepth, but one built in code has no such bound.
void appendCompact(std::string& out, const Json& j) {
    if (j.is_string()) {
        // `get_ref` reads the string in place, which avoids copying a long one just to escape it.
        JsonPrettyWriter::appendQuoted(out, j.get_ref<const std::string&>());
    } else if (j.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : j.items()) {
            // `exchange` returns the old flag and clears it, so a comma precedes each member but
            // the first: two members give {"a":1,"b":2}, and an empty object gives {}.
            if (!std::exchange(first, false)) out.push_back(',');
            JsonPrettyWriter::appendQuoted(out, key);
            out.push_back(':');
            appendCompact(out, value);
        }
        out.push_back('}');
    } else if (j.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const Json& element : j) {
            if (!std::exchange(first, false)) out.push_back(',');
            appendCompact(out, element);
        }
        out.push_back(']');
    } else {
        // Numbers, booleans and null go through the library's own writer, so their spelling
        // matches `dumpCompact`.
        out += dumpCompact(j);
    }
}

} // namespace zerva
