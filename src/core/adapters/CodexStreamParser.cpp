/*
 * Translates the JSON lines of "codex exec --json" into AgentTurnEvents, one line at a time and in
 * order. parseLine handles thread, failure, completion, approval, question and reasoning-delta
 * lines itself and leaves the rest to parseItem, which sorts items into reply text, reasoning and
 * tools. Codex repeats an item's whole text as it grows, so the parser remembers the last text per
 * item id and emits just the difference. The reply gathered this way is attached to the completed
 * event, which ties one parser to one turn.
 */
#include "core/adapters/CodexStreamParser.hpp"

#include "core/adapters/StreamParserHelpers.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

namespace {

std::optional<int64_t> firstInteger(const Json& obj, std::initializer_list<std::string_view> keys) {
    // The first key holding an integer wins, even if it is 0: input_tokens 0 hides a prompt_tokens
    // of 50.
    for (auto key : keys)
        if (auto n = loose::integer(obj, key)) return n;
    return std::nullopt;
}

bool isToolItem(const std::string& itemKind) {
    // Expects a lower-cased kind. The substring test also admits kinds not listed by name, such as
    // "custom_tool_call".
    return itemKind == "command_execution" || itemKind == "mcp_tool_call" || itemKind == "web_search" ||
           Text::contains(itemKind, "tool");
}

} // namespace

CodexStreamParser::CodexStreamParser(MediaCollector collectMedia) : collectMedia_(std::move(collectMedia)) {}

std::vector<AgentTurnEvent> CodexStreamParser::parseLine(std::string_view line) {
    std::vector<AgentTurnEvent> out;
    auto parsed = loose::parseObjectLine(line);
    if (!parsed) return out;
    const Json& obj = *parsed;
    std::string kind = Text::lowercase(loose::string(obj, "type").value_or(""));

    if (kind == "thread.started") {
        // Without a usable id the line falls through to the checks below rather than producing an
        // empty session id.
        if (auto thread = loose::string(obj, "thread_id"); thread && !thread->empty()) {
            out.push_back(AgentTurnEvent::externalSessionID(*thread));
            return out;
        }
    }
    if (kind == "error" || kind == "turn.failed") {
        std::optional<std::string> message = loose::string(obj, "message");
        // The top-level message is preferred, then error.message, and last a fixed text, so a
        // failure line ends the turn even when it gives no reason.
        if (!message)
            if (const Json* error = loose::object(obj, "error")) message = loose::string(*error, "message");
        out.push_back(AgentTurnEvent::failed(message.value_or("Codex 执行失败")));
        return out;
    }
    if (kind == "turn.completed") {
        if (const Json* usage = loose::object(obj, "usage")) {
            int64_t input = firstInteger(*usage, {"input_tokens", "prompt_tokens"}).value_or(0);
            int64_t output = firstInteger(*usage, {"output_tokens", "completion_tokens"}).value_or(0);
            int64_t cached = loose::integer(*usage, "cached_input_tokens").value_or(0);
            // Half of the cached tokens are taken off the input: 1000 input with 400 cached is
            // reported as 800. With 100 input and 300 cached the result would be -50, which the
            // max raises to 0. When input and output are both 0 or absent, no usage is sent.
            if (input > 0 || output > 0)
                out.push_back(AgentTurnEvent::Usage{std::max<int64_t>(0, input - cached / 2), output,
                                                    std::nullopt, loose::string(obj, "model")});
        }
        // Pushed after the usage so that the terminal event comes last. It carries the whole
        // reply, or nothing if no agent text was seen.
        out.push_back(AgentTurnEvent::completed(
            latestAgentText_.empty() ? std::nullopt : std::optional<std::string>(latestAgentText_)));
        return out;
    }
    if (Text::contains(kind, "approval_request") || Text::contains(kind, "permission_request")) {
        AgentTurnEvent::ApprovalRequest approval;
        // An approval needs an id to be told apart from others, so one is made when the line has
        // none. The tool name is settled before the title, which falls back to it.
        approval.id = loose::firstString(obj, {"request_id", "call_id", "id"}).value_or(Uuid::make());
        approval.toolName = loose::firstString(obj, {"tool_name", "tool"}).value_or("codex_exec");
        approval.title = loose::string(obj, "title").value_or(approval.toolName);
        approval.reason =
            loose::firstString(obj, {"reason", "message"}).value_or("Codex 请求执行此操作，请确认是否放行。");
        approval.summary = loose::firstString(obj, {"command", "summary"})
                               .value_or(StreamParserHelpers::summarizeToolInput(obj));
        approval.rawInputJSON = StreamParserHelpers::jsonString(obj);
        out.push_back(std::move(approval));
        return out;
    }
    if (Text::contains(kind, "request_user_input") || Text::contains(kind, "question")) {
        std::string id = loose::firstString(obj, {"request_id", "id"}).value_or(Uuid::make());
        // A line that yields no question is not dropped here; it goes on to the item handling.
        if (auto question = StreamParserHelpers::parseQuestionPrompt(id, obj, "Codex 询问")) {
            out.push_back(std::move(*question));
            return out;
        }
    }
    if (kind == "response.reasoning_summary_text.delta" || kind == "agent_reasoning" ||
        kind == "item.reasoning.delta") {
        // These lines carry increments already, so they are passed on as they are and not recorded
        // in itemTexts_.
        std::string text = loose::firstString(obj, {"delta", "text"}).value_or("");
        if (!text.empty()) out.push_back(AgentTurnEvent::reasoningDelta(std::move(text)));
        return out;
    }
    parseItem(obj, kind, out);
    return out;
}

void CodexStreamParser::parseItem(const Json& obj, const std::string& kind,
                                  std::vector<AgentTurnEvent>& out) {
    const Json* item = loose::object(obj, "item");
    if (!item) return;
    // An item without an id gets a new one on each line. Its text is then compared with nothing
    // and emitted in full, and a tool's start and completion carry different ids.
    std::string id = loose::string(*item, "id").value_or(Uuid::make());
    std::string itemKind = Text::lowercase(loose::string(*item, "type").value_or(""));
    std::string text = loose::string(*item, "text").value_or("");

    // Waiting for completion avoids reporting the same file at each stage of an item, and user
    // messages are left out because their files were not generated by the turn. The seen set is
    // new for each item, so duplicates are filtered within one item only.
    if (kind == "item.completed" && itemKind != "user_message" && collectMedia_) {
        std::vector<std::string> found;
        std::set<std::string> seen;
        collectMedia_(*item, found, seen);
        for (auto& path : found)
            out.push_back(AgentTurnEvent::mediaGenerated(std::move(path)));
    }

    if (itemKind == "agent_message" || itemKind == "assistant_message" || itemKind == "message") {
        agentText(id, text, out);
    } else if (itemKind == "reasoning") {
        reasoning(id, *item, text, out);
    } else if (isToolItem(itemKind)) {
        std::string name = loose::firstString(*item, {"command", "tool", "name"}).value_or(itemKind);
        // Other stages of a tool item, such as "item.updated", produce no event, whereas text and
        // reasoning items are followed at every stage.
        if (kind == "item.started") {
            out.push_back(AgentTurnEvent::toolStart(id, std::move(name)));
        } else if (kind == "item.completed") {
            std::string output = loose::firstString(*item, {"aggregated_output", "output"}).value_or("");
            out.push_back(AgentTurnEvent::toolComplete(id, std::move(name), std::move(output)));
        }
    }
}

void CodexStreamParser::agentText(const std::string& id, const std::string& text,
                                  std::vector<AgentTurnEvent>& out) {
    if (text.empty()) return;
    auto known = itemTexts_.find(id);
    std::string previous = known != itemTexts_.end() ? known->second : "";
    // A second message item is set apart by a blank line: after "Hi" from one item, "Done" from
    // another is emitted as "\n\nDone". Later growth of the same item gets no separator because
    // its previous text is no longer empty.
    bool newToReply = previous.empty() && !latestAgentText_.empty();
    std::string prefix = newToReply && !Text::endsWith(latestAgentText_, "\n\n") ? "\n\n" : "";
    // A byte prefix keeps every delta exact: the deltas of one item always add up to its text.
    std::string piece;
    // If the item held "Hel" and now holds "Hello", "lo" is emitted; an unchanged text gives an
    // empty delta and no event.
    if (Text::startsWith(text, previous)) {
        std::string delta = text.substr(previous.size());
        if (!delta.empty()) piece = prefix + delta;
    } else {
        // Every text starts with an empty one, so previous is non-empty here and prefix is empty.
        // Text already streamed cannot be withdrawn, so the new version follows the old one.
        piece = prefix + text; // Codex rewrote the item
    }
    if (!piece.empty()) {
        latestAgentText_ += piece;
        out.push_back(AgentTurnEvent::textDelta(std::move(piece)));
    }
    // Stored without the separator, since the next line's text is compared with what Codex sent,
    // not with what was emitted.
    itemTexts_[id] = text;
}

void CodexStreamParser::reasoning(const std::string& id, const Json& item, const std::string& text,
                                  std::vector<AgentTurnEvent>& out) {
    std::string reasoningText = text;
    if (reasoningText.empty()) {
        if (const Json* summary = loose::array(item, "summary")) {
            // The summary may be a list of objects with a text member or a list of plain strings.
            // A mixed list matches neither form and gives no text, and an empty list ends at the
            // empty check below.
            bool allObjects = true, allStrings = true;
            for (const auto& e : *summary) {
                allObjects = allObjects && e.is_object();
                allStrings = allStrings && e.is_string();
            }
            std::vector<std::string> parts;
            if (allObjects) {
                for (const auto& e : *summary)
                    if (auto t = loose::string(e, "text")) parts.push_back(*t);
            } else if (allStrings) {
                for (const auto& e : *summary)
                    parts.push_back(e.get<std::string>());
            }
            reasoningText = Text::join(parts, "\n");
        }
    }
    if (reasoningText.empty()) return;
    auto known = itemTexts_.find(id);
    std::string previous = known != itemTexts_.end() ? known->second : "";
    // Same difference rule as for agent text, but latestAgentText_ is left alone so that reasoning
    // stays out of the final reply. A rewritten text is sent whole on a new line.
    if (Text::startsWith(reasoningText, previous)) {
        std::string delta = reasoningText.substr(previous.size());
        if (!delta.empty()) out.push_back(AgentTurnEvent::reasoningDelta(std::move(delta)));
    } else {
        out.push_back(AgentTurnEvent::reasoningDelta("\n" + reasoningText));
    }
    itemTexts_[id] = reasoningText;
}

} // namespace zerva
