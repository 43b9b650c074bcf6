#pragma once
// Parsing of provider stream events. One answer is thousands of small JSON events, so only the members a
// wire reads are built, by simdjson's validating parser (about ten times nlohmann's speed); a payload it
// cannot take (a number beyond 64 bits, say) goes through nlohmann, which gives the same value. Nesting
// beyond kMaxJsonDepth is refused either way.
// Thread rule: a parser belongs to one reader, on one thread.
#include "platform/Json.hpp"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace zerva {

class NativeEventParser {
public:
    // Keeps, at any depth, the object members whose key is in `keptKeys` (array elements are always kept),
    // and the members under `wholeKeys` with everything inside them. The keys must be string literals.
    NativeEventParser(std::initializer_list<std::string_view> keptKeys,
                      std::initializer_list<std::string_view> wholeKeys = {});
    ~NativeEventParser();
    NativeEventParser(NativeEventParser&&) noexcept;
    NativeEventParser& operator=(NativeEventParser&&) noexcept;

    // The payload as a JSON object of the kept members; nullopt when it is not a JSON object.
    std::optional<Json> parseObject(std::string_view payload);
    // The same for an event line: it must begin with "data:"; the rest is trimmed of spaces and tabs.
    std::optional<Json> parseDataLine(std::string_view line);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// parseObject() by nlohmann alone (also the fallback); exposed to compare the two in tests.
std::optional<Json> parseEventObjectSlowly(std::string_view payload,
                                           const std::vector<std::string_view>& keptKeys,
                                           const std::vector<std::string_view>& wholeKeys);

} // namespace zerva
