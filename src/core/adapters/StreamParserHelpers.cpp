/*
 * Turns loosely shaped tool inputs into question prompts, option lists and short summaries.
 * parseQuestionPrompt tries the "questions" list form first and falls through to the flat form
 * when that holds nothing usable; both forms take their choices from parseOptions and keep the
 * whole input through jsonString. summarizeToolInput asks toolInputSubject for a command, path or
 * similar and falls back to the JSON text. The functions share nothing that changes, so they can
 * be called in any order.
 */
#include "core/adapters/StreamParserHelpers.hpp"

#include "platform/JsonLineSkimmer.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cstring>

namespace zerva::StreamParserHelpers {

namespace {

// An empty array passes whichever test is given, so callers that need elements check for emptiness
// themselves.
bool isArrayOf(const Json& v, bool (Json::*test)() const noexcept) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
        if (!(e.*test)()) return false;
    return true;
}

// The first key that yields a boolean decides, even when it is false: {"multiSelect": false,
// "allow_multiple": true} gives false.
bool allowMultipleOf(const Json& obj) {
    for (const char* key : {"multiSelect", "is_multi_select", "allow_multiple"})
        if (auto b = loose::boolean(obj, key)) return *b;
    return false;
}

// The static null outlives the call, so the returned reference stays valid for an absent member,
// and parseOptions turns that null into no options.
const Json& memberOrNull(const Json& obj, std::string_view key) {
    static const Json null;
    const Json* v = loose::member(obj, key);
    return v ? *v : null;
}

} // namespace

std::string jsonString(const Json& value) {
    if (!value.is_object() && !value.is_array()) return "{}";
    return dumpCompact(value); // nlohmann::json keeps object keys sorted
}

std::vector<AgentPromptOption> parseOptions(const Json& value) {
    std::vector<AgentPromptOption> out;
    // An array mixing objects with other values fails both shape tests and gives no options. An
    // empty array goes on to the string branch and also gives none.
    if (isArrayOf(value, &Json::is_object) && !value.empty()) {
        size_t i = 0;
        for (const auto& element : value) {
            // Counted before any element is skipped, so a generated id follows the place in the
            // input: the second element is "opt-1" even when the first was dropped.
            size_t position = i++;
            std::string label;
            // The first key that yields a string settles the label. If that string is blank the
            // option is dropped below, without trying the later keys.
            for (const char* key : {"label", "title", "text", "value"}) {
                if (auto s = loose::string(element, key)) {
                    label = Text::trim(*s);
                    break;
                }
            }
            if (label.empty()) continue;
            std::string id;
            if (auto v = loose::string(element, "value"))
                id = *v;
            else if (auto v2 = loose::string(element, "id"))
                id = *v2;
            else
                id = label;
            // The label is not empty here, so only an empty "value" or "id" string leads to this
            // numbered id.
            if (id.empty()) id = "opt-" + std::to_string(position);
            std::string description;
            if (auto d = loose::string(element, "description"))
                description = *d;
            else if (auto h = loose::string(element, "hint"))
                description = *h;
            out.push_back({std::move(id), std::move(label), std::move(description)});
        }
        return out;
    }
    if (isArrayOf(value, &Json::is_string)) {
        for (const auto& element : value) {
            std::string text = Text::trim(element.get<std::string>());
            // A plain string serves as both id and label, so the answer sent back can be the text
            // the user saw. Blank strings are dropped; repeated ones stay.
            if (!text.empty()) out.push_back({text, text, ""});
        }
    }
    return out;
}

std::optional<AgentTurnEvent::QuestionPrompt>
parseQuestionPrompt(std::string_view requestID, const Json& input, std::string_view defaultTitle) {
    std::string raw = jsonString(input);
    const Json* questions = loose::array(input, "questions");
    if (questions && !questions->empty() && isArrayOf(*questions, &Json::is_object)) {
        // Only the first question becomes a prompt; the others survive in rawInputJSON alone.
        const Json& q = questions->front();
        std::string header = Text::trim(loose::string(q, "header").value_or(""));
        std::string text;
        if (auto s = loose::string(q, "question"))
            text = Text::trim(*s);
        else if (auto p = loose::string(q, "prompt"))
            text = Text::trim(*p);
        auto options = parseOptions(memberOrNull(q, "options"));
        // A header alone is not enough: without text or options the flat form below gets its turn
        // on the same input.
        if (!text.empty() || !options.empty()) {
            AgentTurnEvent::QuestionPrompt prompt;
            prompt.id = std::string(requestID);
            prompt.title = header.empty() ? std::string(defaultTitle) : header;
            // A question that has only options shows its header as the question text, so the
            // header may appear as both title and question.
            prompt.question = text.empty() ? header : text;
            prompt.options = std::move(options);
            prompt.allowMultiple = allowMultipleOf(q);
            prompt.allowFreeText = true;
            prompt.rawInputJSON = std::move(raw);
            return prompt;
        }
    }
    std::string question;
    // Unlike the list form, the flat form keeps the text untrimmed; the trim further down serves
    // only to test for blankness.
    for (const char* key : {"question", "prompt", "message"}) {
        if (auto s = loose::string(input, key)) {
            question = *s;
            break;
        }
    }
    std::string title;
    if (auto t = loose::string(input, "title"))
        title = *t;
    else if (auto h = loose::string(input, "header"))
        title = *h;
    else
        title = std::string(defaultTitle);
    // A present "options" key decides even when it yields nothing; "choices" is read only without it.
    bool hasOptions = input.is_object() && input.contains("options");
    auto options = parseOptions(memberOrNull(input, hasOptions ? "options" : "choices"));
    // A title alone does not make a prompt, while options without a question do.
    if (Text::trim(question).empty() && options.empty()) return std::nullopt;
    AgentTurnEvent::QuestionPrompt prompt;
    prompt.id = std::string(requestID);
    prompt.title = std::move(title);
    prompt.question = std::move(question);
    prompt.options = std::move(options);
    prompt.allowMultiple = allowMultipleOf(input);
    prompt.allowFreeText = loose::boolean(input, "allow_free_text").value_or(true);
    prompt.rawInputJSON = std::move(raw);
    return prompt;
}

std::string toolInputSubject(const Json& input) {
    // The order of the keys is their priority: {"description": "List files", "command": "ls"}
    // gives "ls". A blank string moves on to the next key.
    for (const char* key : {"command", "CommandLine", "cmd", "file_path", "path", "abs_path", "filePath",
                            "notebook_path", "TargetFile", "url", "query", "pattern", "description"}) {
        if (auto s = loose::string(input, key)) {
            std::string trimmed = Text::trim(*s);
            if (!trimmed.empty()) return trimmed;
        }
        // A command given as words, such as ["git", "status"], becomes "git status". A list that
        // is empty or holds anything but strings is passed over for the next key.
        if (const Json* words = loose::array(input, key);
            words && !words->empty() &&
            std::all_of(words->begin(), words->end(), [](const Json& w) { return w.is_string(); }))
            return Text::trim(Text::join(words->get<std::vector<std::string>>(), " "));
    }
    if (const Json* changes = loose::object(input, "changes"); changes && !changes->empty()) {
        std::vector<std::string> files;
        // The object's keys are the file names and come out sorted, so changes to "b.c" and "a.c"
        // read "a.c, b.c" whatever their order in the input.
        for (const auto& [file, change] : changes->items())
            files.push_back(file);
        return Text::join(files, ", ");
    }
    return "";
}

std::string summarizeToolInput(const Json& input) {
    if (std::string subject = toolInputSubject(input); !subject.empty()) return subject;
    std::string text = jsonString(input);
    // jsonString gives "{}" for null and plain values as well as for an empty object, so all of
    // these have an empty summary. An empty array is summarized as "[]".
    if (text == "{}") return "";
    return Text::graphemePrefix(text, 400);
}

loose::ParseOutcome parseWithoutLongValues(std::string_view text,
                                           std::initializer_list<std::string_view> keys, size_t minBytes) {
    JsonLineSkimmer skimmer(std::vector<std::string>(keys.begin(), keys.end()), minBytes);
    std::string reduced;
    skimmer.append(reduced, text);
    // The reduced text is parsed only when the skimmer left something out; otherwise the original
    // is parsed. `reduced` must stay alive through this call because only a view of it is passed.
    return loose::parseChecked(skimmer.leftOut() ? std::string_view(reduced) : text);
}

} // namespace zerva::StreamParserHelpers
