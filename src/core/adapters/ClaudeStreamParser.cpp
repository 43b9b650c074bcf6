/*
 * Turns the JSON lines that Claude Code prints during a turn into AgentTurnEvent values, one
 * parseLine call per line. Text and thinking deltas are read straight from the bytes; other lines
 * are parsed into a tree and sent to a handler by their lower-cased type. The handlers share flags
 * that remember what was already sent, so a reply that arrived in deltas is not sent again when a
 * closing line repeats it. The lines must therefore reach one parser object in the order they were
 * printed.
 */
#include "core/adapters/ClaudeStreamParser.hpp"

#include "core/adapters/StreamParserHelpers.hpp"
#include "platform/JsonCursor.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

// Lines this long are first read without their long "text" and "result" values; shorter values are kept.
constexpr size_t kSkimLineBytes = 64 * 1024;
constexpr size_t kSkimValueBytes = 4096;

// A missing "type" gives an empty string, which matches no branch, so such a line or block is
// passed over.
std::string lowerType(const Json& obj) {
    return Text::lowercase(loose::string(obj, "type").value_or(""));
}

// The string member `key` of `obj`, read in place (a closing line repeats the whole reply), or nullptr.
const std::string* stringMember(const Json& obj, std::string_view key) {
    // The result points into `obj`, so it is valid only while that tree lives unchanged.
    const Json* v = loose::member(obj, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A missing member counts as false, and so does one of another type, such as the string "true" or
// the number 1.
bool isTrue(const Json& obj, std::string_view key) {
    const Json* flag = loose::member(obj, key);
    return flag && flag->is_boolean() && flag->get<bool>();
}

// The line as Text::trim would give it, without its copy when the line is an object between ASCII blanks.
std::string_view trimmedLine(std::string_view line, std::string& copy) {
    const size_t begin = line.find_first_not_of(" \t\n\r\v\f");
    const size_t last = line.find_last_not_of(" \t\n\r\v\f");
    if (begin != std::string_view::npos && line[begin] == '{' && line[last] == '}')
        return line.substr(begin, last + 1 - begin);
    // The returned view points into `copy`, so the caller must keep that string for as long as it
    // uses the view.
    copy = Text::trim(line);
    return copy;
}

// The "content" array when every element is an object.
const Json* objectArray(const Json& obj, std::string_view key) {
    const Json* a = loose::array(obj, key);
    if (!a) return nullptr;
    // A single element of another type rejects the whole array, so callers can read members
    // without checking each element. An empty array passes and is not nullptr.
    for (const auto& e : *a)
        if (!e.is_object()) return nullptr;
    return a;
}

// Whether `text`, ASCII, equals `lower` but for case (as Text::lowercase compares: a type that is not ASCII
// is parsed whole).
bool isType(std::string_view text, std::string_view lower) {
    // Equal lengths make `lower[i]` valid in the loop. `lower` must already be lower case, as only
    // `text` is folded: 'A' (65) becomes 'a' (97).
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != lower[i]) return false;
    }
    return true;
}

// Reads the members of the object that comes next: `member(key)` reads each value (false: give up);
// a key read twice gives up too, since the parse keeps its last value.
template <size_t N, typename Member>
bool readObject(JsonCursor& cursor, std::string& key, const std::string_view (&wanted)[N], Member member) {
    if (!cursor.enterObject()) return false;
    bool seen[N] = {};
    while (cursor.nextMember(key)) {
        size_t i = 0;
        // The index is settled before `member` runs, so nested calls may share and overwrite the
        // one `key` buffer.
        while (i < N && key != wanted[i])
            ++i;
        if (i == N) {
            if (!cursor.skipValue()) return false;
            continue;
        }
        if (std::exchange(seen[i], true) || !member(i)) return false;
    }
    // The loop ends both at the end of the object and on malformed input; failed() tells them
    // apart.
    return !cursor.failed();
}

} // namespace

// Giving up here loses nothing but time: parseLine then parses the same line whole, so any
// doubtful shape may return nullopt. A half-filled Delta is dropped with it.
std::optional<ClaudeStreamParser::Delta> ClaudeStreamParser::skimDelta(std::string_view line) {
    JsonCursor cursor(line);
    Delta delta;
    std::string key, type;
    bool lineTyped = false, eventTyped = false, deltaTyped = false;
    const auto typeIs = [&](std::string_view want) { return cursor.readString(type) && isType(type, want); };
    const bool read = readObject(cursor, key, {"type", "session_id", "event"}, [&](size_t member) {
        // The assignment is also the verdict: a line of another type stops the read as soon as its
        // type is seen, without walking through the rest.
        if (member == 0) return lineTyped = typeIs("stream_event");
        // A session_id that is not a string, such as null, is skipped and leaves the ID empty; it
        // does not spoil the delta.
        if (member == 1) return cursor.atString() ? cursor.readString(delta.sessionID) : cursor.skipValue();
        return readObject(cursor, key, {"type", "delta"}, [&](size_t eventMember) {
            if (eventMember == 0) return eventTyped = typeIs("content_block_delta");
            return readObject(cursor, key, {"type", "text", "thinking"}, [&](size_t deltaMember) {
                if (deltaMember == 0) {
                    if (!cursor.readString(type)) return false;
                    delta.thinking = isType(type, "thinking_delta");
                    return deltaTyped = delta.thinking || isType(type, "text_delta");
                }
                // The type may come after the text, so each kind goes into its own field, and
                // parseLine picks one by `thinking` once the line is read.
                return cursor.readString(deltaMember == 1 ? delta.text : delta.thinkingText);
            });
        });
    });
    // readObject accepts an object that lacks a wanted member, so the flags are needed:
    // {"type":"stream_event"} reads without error but holds no delta.
    if (!read || !cursor.finish() || !lineTyped || !eventTyped || !deltaTyped) return std::nullopt;
    return delta;
}

// The login phrases are looked for anywhere in the text and in any case. Other messages keep their
// own wording, trimmed, and a blank one gets a fixed sentence so that a failure is never shown
// empty.
std::string ClaudeStreamParser::humanizeClaudeError(std::string_view text) {
    std::string trimmed = Text::trim(text);
    std::string lower = Text::lowercase(trimmed);
    if (lower.find("not logged in") != std::string::npos ||
        lower.find("please run /login") != std::string::npos ||
        lower.find("authentication_failed") != std::string::npos)
        return "Mac 上的 Claude Code 尚未登录，请在 Mac 终端运行 claude auth login 完成登录（或配置 "
               "ANTHROPIC_API_KEY）后重试。";
    if (!trimmed.empty()) return trimmed;
    return "Claude Code 执行失败";
}

// Ask this before the line goes to parseLine: parseAssistant clears sawStreamDelta_, so a later
// call would answer for the next message. The flag for "assistant" covers one message, the one for
// "result" any text sent so far.
bool ClaudeStreamParser::repeatsStreamedText(std::string_view type) const {
    if (Text::equalsIgnoringCase(type, "assistant")) return sawStreamDelta_;
    return Text::equalsIgnoringCase(type, "result") && streamedAny_;
}

std::vector<AgentTurnEvent> ClaudeStreamParser::parseLine(std::string_view line) {
    std::vector<AgentTurnEvent> out;
    std::string copy;
    std::string_view trimmed = trimmedLine(line, copy);
    if (trimmed.empty() || trimmed.front() != '{') return out;
    // The lines of a streaming reply, nearly all it prints, are read without a tree.
    if (std::optional<Delta> delta = skimDelta(trimmed)) {
        if (!delta->sessionID.empty()) out.push_back(AgentTurnEvent::externalSessionID(delta->sessionID));
        if (delta->thinking)
            thinkingDelta(std::move(delta->thinkingText), out);
        else
            textDelta(std::move(delta->text), out);
        return out;
    }
    // The reader hands lines over as read; the other lines are few, and short once the reader left out
    // the long texts they repeat.
    std::string sanitized;
    // `sanitized` owns the bytes the view is moved to, so it has to outlive every later use of
    // `trimmed`.
    if (!Text::isValidUtf8(trimmed)) trimmed = sanitized = Text::sanitizeUtf8(trimmed);
    std::optional<Json> parsed;
    std::string kind;
    // The closing lines repeat the whole reply that streamed: read without it unless it is needed.
    if (trimmed.size() >= kSkimLineBytes && streamedAny()) {
        parsed = std::move(
            StreamParserHelpers::parseWithoutLongValues(trimmed, {"text", "result"}, kSkimValueBytes).value);
        if (parsed && parsed->is_object()) kind = lowerType(*parsed);
        // The short read is kept only where the handler will not need the text. An API error, a
        // failed result or an assistant message without deltas is parsed again in full. When the
        // short read failed, `kind` is empty and both tests end before `parsed` is dereferenced.
        if (!(kind == "assistant" && sawStreamDelta_ && !isTrue(*parsed, "is_api_error_message")) &&
            !(kind == "result" && !isTrue(*parsed, "is_error")))
            parsed.reset();
    }
    if (!parsed) {
        parsed = loose::parse(trimmed);
        if (!parsed || !parsed->is_object()) return out;
        // Set again because a discarded short read may have left its kind behind.
        kind = lowerType(*parsed);
    }
    const Json& obj = *parsed;
    if (auto sid = loose::string(obj, "session_id"); sid && !sid->empty())
        out.push_back(AgentTurnEvent::externalSessionID(*sid));
    if (kind == "control_request")
        parseControlRequest(obj, out);
    else if (kind == "stream_event")
        parseStreamEvent(obj, out);
    else if (kind == "assistant")
        parseAssistant(obj, out);
    else if (kind == "user")
        parseUser(obj, out);
    else if (kind == "result")
        parseResult(obj, out);
    else if (kind == "system")
        parseSystem(obj, out);
    return out;
}

namespace {

// "HTTP 500 server_error", "HTTP 401", "server_error" or "".
std::string retryCause(const Json& line) {
    std::string cause;
    if (auto status = loose::integer(line, "error_status")) cause = "HTTP " + std::to_string(*status);
    // The space is added only after a status, so an error alone does not start with a blank. The
    // error text is cut to 200 graphemes to keep the status line short.
    if (auto error = loose::string(line, "error"); error && !Text::isBlank(*error))
        cause += (cause.empty() ? "" : " ") + Text::graphemePrefix(Text::trim(*error), 200);
    return cause;
}

} // namespace

std::string ClaudeStreamParser::retryStatus(const Json& line) {
    const std::string cause = retryCause(line);
    std::string status = cause.empty() ? "API 请求失败" : "API 请求失败（" + cause + "）";
    if (auto delay = loose::integer(line, "retry_delay_ms"); delay && *delay >= 0) {
        // Rounds to the nearest tenth of a second in whole numbers: 1250 ms gives 1300 / 100 = 13,
        // shown as "1.3"; 1234 ms gives 12, shown as "1.2".
        const int64_t tenths = (*delay + 50) / 100;
        status += "，" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " 秒后重试";
    } else {
        status += "，正在重试";
    }
    auto attempt = loose::integer(line, "attempt");
    auto most = loose::integer(line, "max_retries");
    // Attempt 2 of 10 shows as "2/10". Without an attempt number the maximum alone is left out.
    if (attempt && most)
        status += "（第 " + std::to_string(*attempt) + "/" + std::to_string(*most) + " 次）";
    else if (attempt)
        status += "（第 " + std::to_string(*attempt) + " 次）";
    // The line feed keeps successive retries on separate lines, since they are sent as pieces of
    // one reasoning text.
    return status + "\n";
}

void ClaudeStreamParser::parseSystem(const Json& obj, std::vector<AgentTurnEvent>& out) {
    // Retries of a failing API call can last minutes: the phone sees each one while the turn waits.
    if (loose::string(obj, "subtype") != "api_retry") return;
    lastRetryCause_ = retryCause(obj);
    if (lastRetryCause_.empty()) lastRetryCause_ = "API 请求失败";
    // Pushed directly and not through thinkingDelta: that would set sawThinkingDelta_, and the
    // next assistant line would then drop its thinking blocks as already sent.
    out.push_back(AgentTurnEvent::reasoningDelta(retryStatus(obj)));
}

void ClaudeStreamParser::parseControlRequest(const Json& obj, std::vector<AgentTurnEvent>& out) {
    const Json* request = loose::object(obj, "request");
    if (!request) return;
    std::string requestID = loose::string(obj, "request_id").value_or(Uuid::make());
    std::string subtype = Text::lowercase(loose::string(*request, "subtype").value_or(""));
    // Control requests of other kinds give no event of their own.
    if (subtype != "can_use_tool" && subtype.find("permission") == std::string::npos &&
        subtype.find("approval") == std::string::npos)
        return;
    std::string toolName =
        loose::string(*request, "tool_name").value_or(loose::string(*request, "tool").value_or("tool"));
    const Json* inputPtr = loose::object(*request, "input");
    // A missing input, or one that is not an object, becomes {}, so the summary and the raw JSON
    // below always have an object to work on.
    Json input = inputPtr ? *inputPtr : Json::object();
    std::string lowerTool = Text::lowercase(toolName);
    if (lowerTool == "askuserquestion" || lowerTool == "ask_question") {
        // A question that cannot be read as a prompt falls through to an ordinary approval
        // request, so the user still gets something to answer.
        if (auto question = StreamParserHelpers::parseQuestionPrompt(requestID, input, "Claude Code 询问")) {
            out.push_back(std::move(*question));
            return;
        }
    }
    AgentTurnEvent::ApprovalRequest approval;
    approval.id = requestID;
    approval.toolName = toolName;
    approval.title = loose::string(*request, "title").value_or(toolName);
    if (auto r = loose::string(*request, "decision_reason"))
        approval.reason = *r;
    else if (auto r2 = loose::string(*request, "reason"))
        approval.reason = *r2;
    else
        approval.reason = "Claude Code 请求调用工具 " + toolName + "，请确认是否放行。";
    approval.summary = StreamParserHelpers::summarizeToolInput(input);
    approval.rawInputJSON = StreamParserHelpers::jsonString(input);
    out.push_back(std::move(approval));
}

void ClaudeStreamParser::emitText(std::string piece, std::vector<AgentTurnEvent>& out) {
    // Text after a tool call starts a new paragraph: "Reading." then a tool then "Done." sends
    // "\n\nDone.". Nothing is added before the first text of a reply or when the text already ends
    // in an empty line.
    if (needsParagraphBreak_ && textSinceCompletion_ && streamedTail_ != "\n\n") piece.insert(0, "\n\n");
    needsParagraphBreak_ = false;
    streamedAny_ = textSinceCompletion_ = true;
    // Keeps the last two bytes sent, across pieces: a tail of ".\n" followed by the piece "\n"
    // becomes "\n\n". The min() covers pieces shorter than two bytes.
    streamedTail_ += std::string_view(piece).substr(piece.size() - std::min<size_t>(2, piece.size()));
    if (streamedTail_.size() > 2) streamedTail_.erase(0, streamedTail_.size() - 2);
    out.push_back(AgentTurnEvent::textDelta(std::move(piece)));
}

void ClaudeStreamParser::textDelta(std::string text, std::vector<AgentTurnEvent>& out) {
    // An empty delta must not set the flag, or the assistant line's text would be taken for a
    // repeat and lost.
    if (text.empty()) return;
    sawStreamDelta_ = true;
    emitText(std::move(text), out);
}

void ClaudeStreamParser::thinkingDelta(std::string thinking, std::vector<AgentTurnEvent>& out) {
    if (thinking.empty()) return;
    sawThinkingDelta_ = true;
    out.push_back(AgentTurnEvent::reasoningDelta(std::move(thinking)));
}

void ClaudeStreamParser::startTool(const Json& block, std::vector<AgentTurnEvent>& out) {
    auto name = loose::string(block, "name");
    if (!name) return;
    needsParagraphBreak_ = true;
    std::string id = loose::string(block, "id").value_or(Uuid::make());
    // The same tool call can come in a content_block_start and again in the assistant line; the ID
    // lets only the first one through. parseUser later finds the tool's name in this map.
    if (emittedToolNames_.emplace(id, *name).second) out.push_back(AgentTurnEvent::toolStart(id, *name));
}

void ClaudeStreamParser::parseStreamEvent(const Json& obj, std::vector<AgentTurnEvent>& out) {
    const Json* event = loose::object(obj, "event");
    if (!event) return;
    std::string kind = lowerType(*event);
    // Deltas arrive here only when skimDelta gave up on the line, so both paths end in the same
    // textDelta and thinkingDelta.
    if (kind == "content_block_delta") {
        const Json* delta = loose::object(*event, "delta");
        if (!delta) return;
        std::string deltaKind = lowerType(*delta);
        if (deltaKind == "text_delta") {
            if (auto text = loose::string(*delta, "text")) textDelta(std::move(*text), out);
        } else if (deltaKind == "thinking_delta") {
            if (auto thinking = loose::string(*delta, "thinking")) thinkingDelta(std::move(*thinking), out);
        }
    } else if (kind == "content_block_start") {
        const Json* block = loose::object(*event, "content_block");
        if (block && loose::string(*block, "type") == "tool_use") startTool(*block, out);
    }
}

void ClaudeStreamParser::parseAssistant(const Json& obj, std::vector<AgentTurnEvent>& out) {
    const Json* message = loose::object(obj, "message");
    if (!message) return;
    const bool apiError = isTrue(obj, "is_api_error_message");
    // Text that came in deltas is not read again: only an error or a reply that did not stream needs it.
    const bool wantsText = apiError || !sawStreamDelta_;
    // Text of all blocks is gathered and sent once after the loop, so it follows the thinking and
    // tool starts of the same line.
    std::string text;
    if (const Json* blocks = objectArray(*message, "content")) {
        for (const auto& block : *blocks) {
            std::string type = lowerType(block);
            if (type == "thinking") {
                if (sawThinkingDelta_) continue;
                auto thinking = loose::string(block, "thinking");
                if (thinking && !thinking->empty()) out.push_back(AgentTurnEvent::reasoningDelta(*thinking));
            } else if (type == "text") {
                if (const std::string* t = wantsText ? stringMember(block, "text") : nullptr) text += *t;
            } else if (type == "tool_use") {
                startTool(block, out);
            }
        }
    }
    if (apiError) {
        // One failure is reported per parser: a result line with is_error after this one adds no
        // second event.
        if (!failedEmitted_) {
            failedEmitted_ = true;
            out.push_back(AgentTurnEvent::failed(humanizeClaudeError(text)));
        }
    } else if (!sawStreamDelta_ && !text.empty()) {
        emitText(text, out);
    }
    // The flags describe one message. Left set, they would suppress the text or thinking of a next
    // message that does not stream.
    sawStreamDelta_ = false;
    sawThinkingDelta_ = false;
}

void ClaudeStreamParser::parseUser(const Json& obj, std::vector<AgentTurnEvent>& out) {
    const Json* message = loose::object(obj, "message");
    const Json* blocks = message ? objectArray(*message, "content") : nullptr;
    if (!blocks) return;
    for (const auto& block : *blocks) {
        if (lowerType(block) != "tool_result") continue;
        std::string id = loose::string(block, "tool_use_id").value_or(Uuid::make());
        auto known = emittedToolNames_.find(id);
        // A result whose tool start was not seen is still reported, under the name "tool".
        std::string name = known != emittedToolNames_.end() ? known->second : "tool";
        std::string output;
        // The content is either a plain string or a list of parts. Parts without text are left
        // out, and any other shape gives an empty output.
        if (auto s = loose::string(block, "content")) {
            output = *s;
        } else if (const Json* parts = objectArray(block, "content")) {
            std::vector<std::string> texts;
            for (const auto& part : *parts)
                if (auto t = loose::string(part, "text")) texts.push_back(*t);
            output = Text::join(texts, "\n");
        }
        out.push_back(AgentTurnEvent::toolComplete(std::move(id), std::move(name), std::move(output)));
    }
}

void ClaudeStreamParser::parseResult(const Json& obj, std::vector<AgentTurnEvent>& out) {
    std::optional<double> cost = loose::number(obj, "total_cost_usd");
    if (!cost) cost = loose::number(obj, "cost_usd");
    std::optional<std::string> model = loose::string(obj, "model");
    if (const Json* usage = loose::object(obj, "usage")) {
        int64_t input = loose::integer(*usage, "input_tokens").value_or(0);
        int64_t output = loose::integer(*usage, "output_tokens").value_or(0);
        // Usage is left out when it would say nothing: no tokens and no cost. Zero tokens with a
        // known cost are still reported.
        if (!(input < 1 && output < 1 && !cost))
            out.push_back(AgentTurnEvent::Usage{input, output, cost, model});
    } else if (cost) {
        out.push_back(AgentTurnEvent::Usage{0, 0, cost, model});
    }
    const bool isError = isTrue(obj, "is_error");
    const std::string* result = stringMember(obj, "result");
    if (!isError) {
        std::optional<std::string> finalText;
        // Must be tested before emitText, which marks text as sent. A reply found only here goes
        // out both as a delta and in the completed event; otherwise completed carries no text.
        if (result && !streamedAny()) {
            // The reply did not stream: it is in this line alone.
            if (!result->empty()) emitText(*result, out);
            finalText = *result;
        }
        // The next reply starts afresh, without a paragraph break against this one. streamedAny_
        // is not cleared here.
        textSinceCompletion_ = false;
        streamedTail_.clear();
        out.push_back(AgentTurnEvent::completed(std::move(finalText)));
        return;
    }
    if (!failedEmitted_) {
        failedEmitted_ = true;
        // Without a result string the empty view makes humanizeClaudeError fall back to its fixed
        // sentence.
        out.push_back(AgentTurnEvent::failed(humanizeClaudeError(result ? *result : std::string_view())));
    }
}

} // namespace zerva
