#pragma once
// Pure helpers shared by the agents' stream parsers: a question prompt from a tool input that asks the user
// something, prompt options from a loose list of choices, a one-line summary of a tool input for approval
// cards, compact JSON text, and a line parsed without the long texts it repeats. No state, no throwing:
// malformed input gives an empty result or none.
#include "core/adapters/AgentTurnEvent.hpp"
#include "platform/Json.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::StreamParserHelpers {

// A question from `input` (the "questions" list form, else the flat form), or none when it holds neither
// a question text nor any option. `rawInputJSON` is jsonString(input).
std::optional<AgentTurnEvent::QuestionPrompt>
parseQuestionPrompt(std::string_view requestID, const Json& input, std::string_view defaultTitle);

// Options from an array of objects or an array of strings; anything else (null included) gives none.
std::vector<AgentPromptOption> parseOptions(const Json& value);

// The first non-blank of the usual argument keys (trimmed; a command given as a list of words is joined by
// blanks), else the first 400 characters of the input's JSON text, else "" for an empty input.
std::string summarizeToolInput(const Json& input);
// The command, path or other subject of a tool input by those keys, or "" when it names none (the files
// of a "changes" object count too).
std::string toolInputSubject(const Json& input);

// Compact JSON with sorted keys for an object or array; "{}" for anything else (null included).
std::string jsonString(const Json& value);

// loose::parseChecked of `text` with every string of at least `minBytes` bytes held by one of `keys` read
// as "", so a line that repeats a long text it already sent costs a scan of that text rather than its
// string. A value read as "" is not checked (bad UTF-8 in it passes).
loose::ParseOutcome parseWithoutLongValues(std::string_view text,
                                           std::initializer_list<std::string_view> keys, size_t minBytes);

} // namespace zerva::StreamParserHelpers
