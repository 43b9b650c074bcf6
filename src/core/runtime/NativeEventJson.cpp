/*
 * Reduces a JSON object text to the members a caller asked for. parseObject() copies the payload
 * into a padded buffer, lets simdjson parse it and has converted() copy the kept members out; when
 * simdjson has no buffers or reports an error other than depth, parseEventObjectSlowly() runs the
 * same payload through nlohmann's SAX parser into KeptMembersBuilder. Both ways apply the same key
 * rules, so a change to one filter has to be made in the other. The buffer and the simdjson parser
 * are reused from call to call, which is why the result is a copy that owns its data.
 */
#include "core/runtime/NativeEventJson.hpp"

#include <algorithm>
#include <simdjson.h>
#include <utility>
#include <vector>

namespace zerva {

namespace {

bool listed(const std::vector<std::string_view>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Builds the value as nlohmann's DOM parser would, leaving out the subtrees under keys not kept.
class KeptMembersBuilder {
public:
    // Only references are held: both vectors must outlive the builder.
    KeptMembersBuilder(const std::vector<std::string_view>& kept, const std::vector<std::string_view>& whole)
        : kept_(kept), whole_(whole) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
    // Copied, not moved: the lexer keeps its buffer's capacity for the next token.
    bool string(std::string& v) { return put(std::as_const(v)); }
    bool binary(Json::binary_t&) { return put(nullptr); }
    bool start_object(size_t) { return open(Json::object()); }
    bool start_array(size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Inside a skipped subtree keys change nothing; inside a whole one the lists are not
    // consulted, and skipNext_ is still false there. Elsewhere `whole` wins over `kept` when a key
    // is in both.
    bool key(std::string& k) {
        if (skipped_ > 0) return true;
        if (insideWhole_ == 0) {
            wholeNext_ = listed(whole_, k);
            skipNext_ = !wholeNext_ && !listed(kept_, k);
        }
        if (!skipNext_) key_.assign(k);
        return true;
    }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    Json result() { return std::move(root_); }

private:
    // Where the next value goes; nullptr when it is skipped.
    Json* slot() {
        if (skipped_ > 0) return nullptr;
        // Clearing the flag makes it count for one value: with only "b" kept, {"a":1,"b":2} drops
        // 1 and stores 2.
        if (std::exchange(skipNext_, false)) return nullptr;
        if (stack_.empty()) return &root_;
        Json& top = *stack_.back();
        if (top.is_array()) return &top.emplace_back();
        // A repeated key finds the member already there, so the last value wins, as in
        // converted().
        return &top[key_];
    }
    template <typename V> bool put(V&& value) {
        // A scalar uses up the mark too; left set, it would make the next container in an
        // enclosing array whole.
        wholeNext_ = false;
        if (Json* at = slot()) *at = std::forward<V>(value);
        return true;
    }
    bool open(Json container) {
        // Skipped containers count as well, so the depth limit covers the full payload. False
        // makes sax_parse() stop and fail.
        if (++depth_ > kMaxJsonDepth) return false;
        const bool whole = std::exchange(wholeNext_, false);
        Json* at = slot();
        // With "x" not kept, {"x":{"y":[1]}} takes skipped_ to 1, then 2; close() brings it back
        // to 0, and neither container enters the stack.
        if (!at) {
            ++skipped_;
            return true;
        }
        if (whole || insideWhole_ > 0) ++insideWhole_;
        *at = std::move(container);
        stack_.push_back(at);
        return true;
    }
    bool close() {
        --depth_;
        if (skipped_ > 0) {
            --skipped_;
        } else if (!stack_.empty()) {
            stack_.pop_back();
            if (insideWhole_ > 0) --insideWhole_;
        }
        return true;
    }

    const std::vector<std::string_view>& kept_;
    const std::vector<std::string_view>& whole_;
    Json root_;
    // Pointers into root_. Values are added only to the innermost open container, so no enclosing
    // one grows and moves them.
    std::vector<Json*> stack_;
    std::string key_;
    int depth_ = 0;
    int skipped_ = 0;     // open containers inside a skipped subtree, itself included
    int insideWhole_ = 0; // open containers inside a subtree kept whole, itself included
    bool skipNext_ = false;
    bool wholeNext_ = false;
};

} // namespace

std::optional<Json> parseEventObjectSlowly(std::string_view payload,
                                           const std::vector<std::string_view>& keptKeys,
                                           const std::vector<std::string_view>& wholeKeys) {
    KeptMembersBuilder builder(keptKeys, wholeKeys);
    if (!Json::sax_parse(payload.begin(), payload.end(), &builder)) return std::nullopt;
    Json value = builder.result();
    // A valid text such as [1] parses but is not an event object.
    if (!value.is_object()) return std::nullopt;
    return value;
}

namespace {

// A simdjson value as nlohmann's; `kept` and `whole` filter object members unless `everything`.
Json converted(simdjson::dom::element e, const std::vector<std::string_view>& kept,
               const std::vector<std::string_view>& whole, bool everything) {
    using simdjson::dom::element_type;
    switch (e.type()) {
    case element_type::OBJECT: {
        Json out = Json::object();
        for (auto field : simdjson::dom::object(e)) {
            // Once under a whole key, `all` stays true for everything below. With only "a" kept,
            // {"a":{"a":1,"b":2}} becomes {"a":{"a":1}}.
            const bool all = everything || listed(whole, field.key);
            if (all || listed(kept, field.key))
                out[std::string(field.key)] = converted(field.value, kept, whole, all);
        }
        return out;
    }
    case element_type::ARRAY: {
        Json out = Json::array();
        for (auto item : simdjson::dom::array(e))
            out.push_back(converted(item, kept, whole, everything));
        return out;
    }
    case element_type::INT64:
        return int64_t(e);
    case element_type::UINT64:
        return uint64_t(e);
    case element_type::DOUBLE:
        return double(e);
    case element_type::STRING:
        return std::string(std::string_view(e));
    case element_type::BOOL:
        return bool(e);
    case element_type::NULL_VALUE:
        return nullptr;
    }
    return nullptr;
}

} // namespace

// A moved-from parser has no Impl, so it may only be destroyed or assigned to.
struct NativeEventParser::Impl {
    std::vector<std::string_view> kept, whole;
    simdjson::dom::parser parser;
    std::string padded; // the payload followed by the padding simdjson reads past its end
    bool fast = false;  // the parser got its buffers and depth limit
};

NativeEventParser::NativeEventParser(std::initializer_list<std::string_view> keptKeys,
                                     std::initializer_list<std::string_view> wholeKeys)
    : impl_(std::make_unique<Impl>()) {
    impl_->kept.assign(keptKeys.begin(), keptKeys.end());
    impl_->whole.assign(wholeKeys.begin(), wholeKeys.end());
    // simdjson counts nesting as we do ("[[1]]" is 2 deep).
    impl_->fast = impl_->parser.allocate(4096, kMaxJsonDepth) == simdjson::SUCCESS;
}

NativeEventParser::~NativeEventParser() = default;
NativeEventParser::NativeEventParser(NativeEventParser&&) noexcept = default;
NativeEventParser& NativeEventParser::operator=(NativeEventParser&&) noexcept = default;

std::optional<Json> NativeEventParser::parseObject(std::string_view payload) {
    Impl& d = *impl_;
    if (!d.fast) return parseEventObjectSlowly(payload, d.kept, d.whole);
    d.padded.assign(payload);
    // The length given to parse() is the payload's, so these bytes are not taken as JSON text; its
    // `false` says that the padding is already there and no copy is needed.
    d.padded.append(simdjson::SIMDJSON_PADDING, '\0');
    simdjson::dom::element root;
    auto error = d.parser.parse(d.padded.data(), payload.size(), false).get(root);
    // The builder has the same limit, so a second pass would refuse it too.
    if (error == simdjson::DEPTH_ERROR) return std::nullopt;
    // Numbers simdjson does not take, and anything it refuses: nlohmann decides, as for every other input.
    if (error) return parseEventObjectSlowly(payload, d.kept, d.whole);
    if (!root.is_object()) return std::nullopt;
    return converted(root, d.kept, d.whole, false);
}

// `data: {"a":1} ` hands {"a":1} to parseObject(); a line with nothing after the colon gives
// nullopt.
std::optional<Json> NativeEventParser::parseDataLine(std::string_view line) {
    if (line.substr(0, 5) != "data:") return std::nullopt;
    line.remove_prefix(5);
    size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::nullopt;
    size_t end = line.find_last_not_of(" \t");
    return parseObject(line.substr(begin, end - begin + 1));
}

} // namespace zerva
