#pragma once
// JSON access in two regimes.
//  - strict: for our own files and records. Absent and null are the same ("no value"); a present value of
//    the wrong type throws DecodeError naming the key, so the whole record fails to decode. Booleans come
//    only from true/false; integers from integral numbers.
//  - loose: for agents' stream lines and outside bodies. A value of an unexpected type reads as absent;
//    0/1 may be booleans and integral floats may be integers.
// Every text becomes JSON through loose::parseChecked (the other parse forms call it), which refuses
// nesting deeper than kMaxJsonDepth before building a value: copying, dumping and comparing a value
// recurse once per level, so deeper outside input would exhaust the stack of whichever thread touched it.
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a parse accepts ("[[1]]" nests 2 deep, a scalar 0).
inline constexpr int kMaxJsonDepth = 256;

// A record that does not decode. `description()` names the offending key.
class DecodeError : public std::runtime_error {
public:
    explicit DecodeError(const std::string& message) : std::runtime_error(message) {}
    std::string description() const { return what(); }
};

namespace strict {

// The member `key` of object `obj`, or nullptr when absent or null. Throws when `obj` is not an object.
const Json* member(const Json& obj, std::string_view key);

std::optional<std::string> optString(const Json& obj, std::string_view key);
std::optional<bool> optBool(const Json& obj, std::string_view key);
std::optional<int64_t> optInt(const Json& obj, std::string_view key);
std::optional<double> optDouble(const Json& obj, std::string_view key);
std::optional<std::vector<std::string>> optStringArray(const Json& obj, std::string_view key);
// Present-but-wrong-typed members throw; absent or null throws too for the `req` forms.
std::string reqString(const Json& obj, std::string_view key);
bool reqBool(const Json& obj, std::string_view key);
int64_t reqInt(const Json& obj, std::string_view key);
double reqDouble(const Json& obj, std::string_view key);
// An object or array member; nullptr when absent or null, throws when of another type.
const Json* optObject(const Json& obj, std::string_view key);
const Json* optArray(const Json& obj, std::string_view key);
// Object member whose values must all be strings (an environment map).
std::optional<std::vector<std::pair<std::string, std::string>>> optStringMap(const Json& obj,
                                                                             std::string_view key);

// Decodes `j` with `decode`, turning library exceptions into DecodeError with `context` in front.
template <typename F>
auto decodeAs(const Json& j, std::string_view context, F&& decode) -> decltype(decode(j)) {
    try {
        return decode(j);
    } catch (const DecodeError& e) {
        throw DecodeError(std::string(context) + ": " + e.what());
    } catch (const Json::exception& e) {
        throw DecodeError(std::string(context) + ": " + e.what());
    }
}

} // namespace strict

namespace loose {

const Json* member(const Json& obj,
                   std::string_view key); // nullptr unless obj is an object holding key (non-null)
std::optional<std::string> string(const Json& obj, std::string_view key);
std::optional<bool> boolean(const Json& obj, std::string_view key);
std::optional<int64_t> integer(const Json& obj, std::string_view key);
std::optional<double> number(const Json& obj, std::string_view key);
const Json* object(const Json& obj, std::string_view key);
const Json* array(const Json& obj, std::string_view key);
// The first of `keys` that holds a string.
std::optional<std::string> firstString(const Json& obj, std::initializer_list<std::string_view> keys);

// Value-level forms of the same rules.
std::optional<bool> asBool(const Json& v);
std::optional<int64_t> asInt(const Json& v);
std::optional<double> asDouble(const Json& v);

struct ParseOutcome {
    std::optional<Json> value; // absent when the text is not JSON or nests too deeply
    bool tooDeep = false;      // the text nests deeper than kMaxJsonDepth; nothing was built
};
// The one parsing entry point. Never throws.
ParseOutcome parseChecked(std::string_view text);
// `text` with each escape of a lone surrogate ("\ud800" without its other half) made "\ufffd", or nullopt
// when it has none. parseChecked parses a text the parser refused again through it.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text);
// parseChecked's value: nullopt on any syntax error and on nesting deeper than kMaxJsonDepth.
std::optional<Json> parse(std::string_view text);
// parseChecked() of a text the caller gives up: its longest string value, when long, is decoded in the
// text's own bytes and moved into the value, so that a long message is held once rather than twice.
ParseOutcome parseCheckedTaking(std::string text);
// Its value, as parse() gives it.
std::optional<Json> parseTaking(std::string text);
// Parses one stream line: trimmed, must begin with "{" and be a JSON object.
std::optional<Json> parseObjectLine(std::string_view line);

} // namespace loose

// Pretty-printed with sorted keys (nlohmann::json keeps keys sorted), two-space indent, trailing newline.
std::string dumpPretty(const Json& j);
// Compact form; invalid UTF-8 is replaced rather than throwing.
std::string dumpCompact(const Json& j);
// dumpCompact's bytes appended to `out`, long strings escaped a word at a time rather than byte by byte.
void appendCompact(std::string& out, const Json& j);

} // namespace zerva
