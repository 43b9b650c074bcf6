/*
 * Translates an agent's output, one JSON object per line, into AgentTurnEvents. parseLine emits
 * the conversation id and passes the object on by its event name to parseStep, parseRequest or
 * parseResult, which append to the same vector. The parser remembers the text of each step, the
 * tools under way and the whole reply so far, so that a step which repeats its full text yields
 * only the new part. Lines must therefore reach one instance in the order they were printed. The
 * reply gathered by parseStep is also what parseResult reports as the final text.
 */
#include "core/adapters/AgyStreamParser.hpp"

#include "core/adapters/StreamParserHelpers.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

// The order of the keys is the order of preference, and a key that does not hold an object is
// passed over.
const Json* firstObject(const Json& obj, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (const Json* o = loose::object(obj, key)) return o;
    return nullptr;
}

// Missing and empty strings both come back as "", so callers need only one empty() test.
std::string nonEmptyString(const Json& obj, std::string_view key) {
    return loose::string(obj, key).value_or("");
}

// Expects a state already in lower case. The tool branch of parseStep has its own list, in which
// "failed" ends a step and "resolved" does not.
bool isResolvedState(const std::string& state) {
    return state == "done" || state == "completed" || state == "resolved" || state == "cancelled";
}

// Called for the line, the step and the result object, so one line can report the same id twice.
void pushConversation(const Json& obj, std::vector<AgentTurnEvent>& out) {
    if (auto id = loose::string(obj, "conversation_id"); id && !id->empty())
        out.push_back(AgentTurnEvent::externalSessionID(*id));
}

} // namespace

std::vector<AgentTurnEvent> AgyStreamParser::parseLine(std::string_view line) {
    std::vector<AgentTurnEvent> out;
    auto parsed = loose::parseObjectLine(line);
    if (!parsed) return out;
    const Json& obj = *parsed;
    // A line without an event name gets "", which matches no branch; it can still deliver a
    // conversation id.
    std::string type = Text::lowercase(loose::string(obj, "event").value_or(""));
    pushConversation(obj, out);
    if (type == "step_update") {
        if (const Json* step = loose::object(obj, "step_update")) parseStep(*step, out);
    } else if (type == "control_request" || type == "approval_request" || type == "permission_request") {
        parseRequest(obj, out);
    } else if (type == "result") {
        parseResult(obj, out);
    } else if (type == "error") {
        // The error may be plain text or an object. {"event":"error","error":{"message":"quota"}}
        // has no text at the top level, so the inner lookup gives failed("quota").
        std::optional<std::string> message = loose::firstString(obj, {"error", "message"});
        if (!message)
            if (const Json* error = loose::object(obj, "error")) message = loose::string(*error, "message");
        out.push_back(AgentTurnEvent::failed(message.value_or("未知错误")));
    }
    return out;
}

void AgyStreamParser::emitThinkingTitleIfNeeded(const Json& step, int64_t stepIndex,
                                                std::vector<AgentTurnEvent>& out) {
    // Each step gets at most one title. The index is stored only after a title was found, so a
    // later update can still supply it.
    if (titledThinkingSteps_.count(stepIndex)) return;
    // A "title" string wins even when blank; the step then stays untitled for now.
    std::string title = Text::trim(loose::firstString(step, {"title", "summary"}).value_or(""));
    if (title.empty()) return;
    titledThinkingSteps_.insert(stepIndex);
    // A blank line is needed only after earlier thinking. A first step titled Plan gives
    // "**Plan**\n", a later one titled Check gives "\n\n**Check**\n". Callers must emit the title
    // before they store the step's own text, or the first title would get the blank line too.
    std::string lead = lastThinkingTextByStep_.empty() ? "" : "\n\n";
    out.push_back(AgentTurnEvent::reasoningDelta(lead + "**" + title + "**\n"));
}

void AgyStreamParser::appendThinking(int64_t stepIndex, const std::string& delta,
                                     std::vector<AgentTurnEvent>& out) {
    // Pieces are added up so that a later update carrying the full "text" can be compared with
    // what was already sent.
    lastThinkingTextByStep_[stepIndex] += delta;
    out.push_back(AgentTurnEvent::reasoningDelta(delta));
}

void AgyStreamParser::emitReply(const std::string& piece, std::vector<AgentTurnEvent>& out) {
    // Text deltas are emitted only through this method, so the stored reply equals all of them
    // joined, separators included. parseResult relies on that.
    accumulatedResponseText_ += piece;
    out.push_back(AgentTurnEvent::textDelta(piece));
}

void AgyStreamParser::parseStep(const Json& step, std::vector<AgentTurnEvent>& out) {
    pushConversation(step, out);
    std::string stepType = Text::lowercase(nonEmptyString(step, "step_type"));
    std::string state = Text::lowercase(nonEmptyString(step, "state"));
    // Updates without an index share slot 0 in the maps below.
    int64_t stepIndex = loose::integer(step, "step_index").value_or(0);

    // A thinking delta is taken whatever the step type is, and it ends the handling of this
    // update. The order of the branches matters from here on, because the first one that fits
    // returns.
    if (std::string delta = nonEmptyString(step, "thinking_delta"); !delta.empty()) {
        emitThinkingTitleIfNeeded(step, stepIndex, out);
        appendThinking(stepIndex, delta, out);
        return;
    }
    if (Text::contains(stepType, "think") || Text::contains(stepType, "reason")) {
        if (std::string delta = nonEmptyString(step, "text_delta"); !delta.empty()) {
            emitThinkingTitleIfNeeded(step, stepIndex, out);
            appendThinking(stepIndex, delta, out);
        } else if (std::string text = nonEmptyString(step, "text"); !text.empty()) {
            // This form carries the whole text so far, not a piece. With "Let me" known, "Let me
            // see" yields the delta " see".
            auto known = lastThinkingTextByStep_.find(stepIndex);
            std::string previous = known != lastThinkingTextByStep_.end() ? known->second : "";
            // Only a longer continuation counts; a rewritten or repeated text changes nothing.
            if (previous.size() < text.size() && Text::startsWith(text, previous)) {
                emitThinkingTitleIfNeeded(step, stepIndex, out);
                std::string delta = text.substr(previous.size());
                lastThinkingTextByStep_[stepIndex] = text;
                out.push_back(AgentTurnEvent::reasoningDelta(std::move(delta)));
            }
        }
        return;
    }
    if (stepType == "agent_response" || stepType == "response" || stepType == "assistant") {
        auto known = lastResponseTextByStep_.find(stepIndex);
        std::string previous = known != lastResponseTextByStep_.end() ? known->second : "";
        std::string separator;
        // Only the first text of a step is set apart from the reply before it: "Hello" from one
        // step and "World" from the next read "Hello\n\nWorld". Later pieces of the same step
        // follow on directly.
        if (previous.empty() && !accumulatedResponseText_.empty() &&
            !Text::endsWith(accumulatedResponseText_, "\n\n"))
            separator = "\n\n";
        std::string delta = nonEmptyString(step, "text_delta");
        std::string text = nonEmptyString(step, "text");
        // A delta wins when an update carries both forms. The step's text is stored without the
        // separator, so that a later full text can still match it as a prefix.
        if (!delta.empty()) {
            lastResponseTextByStep_[stepIndex] = previous + delta;
            emitReply(separator + delta, out);
        } else if (!text.empty() && Text::startsWith(text, previous)) {
            // The full text extends or repeats what is known. A pure repeat refreshes the map and
            // emits nothing.
            lastResponseTextByStep_[stepIndex] = text;
            if (text.size() > previous.size()) emitReply(separator + text.substr(previous.size()), out);
        } else if (!text.empty()) {
            // Deltas already sent cannot be taken back, so the new version follows the old one
            // after a blank line, and the stored reply holds both: "Draft" and then "Final" give
            // "Draft\n\nFinal".
            lastResponseTextByStep_[stepIndex] = text; // the step's text was rewritten
            emitReply((accumulatedResponseText_.empty() ? "" : "\n\n") + text, out);
        }
        return;
    }
    // What remains after this line is treated as a tool step, including step types the parser has
    // no case for.
    if (stepType.empty() || stepType == "user_input") return;

    std::string name = loose::firstString(step, {"tool_name", "name"}).value_or(stepType);
    // Without an id in the update the index supplies one, such as "step-3". The start and the end
    // of a step then carry the same id, and the receiver can pair them.
    std::string id = loose::firstString(step, {"request_id", "approval_id", "tool_call_id"})
                         .value_or("step-" + std::to_string(stepIndex));
    std::string lowerName = Text::lowercase(name);
    bool questionLike = Text::contains(lowerName, "ask_question") ||
                        Text::contains(lowerName, "askuserquestion") || Text::contains(stepType, "question");
    // Questions take precedence: a step whose tool is ask_question and whose state is
    // waiting_for_approval becomes a question, not an approval.
    bool approvalLike =
        !questionLike && (Text::contains(stepType, "approval") || Text::contains(stepType, "permission") ||
                          state == "waiting_for_approval" || state == "pending_approval");
    if (questionLike) {
        if (isResolvedState(state)) {
            out.push_back(AgentTurnEvent::questionResolved(id));
            return;
        }
        std::optional<AgentTurnEvent::QuestionPrompt> question;
        if (const Json* input = firstObject(step, {"input", "arguments", "payload"}))
            question = StreamParserHelpers::parseQuestionPrompt(id, *input, "Antigravity 询问");
        // The fields may sit in the step itself, so it is tried when there is no input object or
        // no question could be read from it. If both attempts fail, the update yields no question.
        if (!question) question = StreamParserHelpers::parseQuestionPrompt(id, step, "Antigravity 询问");
        if (question) out.push_back(std::move(*question));
        return;
    }
    if (approvalLike) {
        if (isResolvedState(state)) {
            out.push_back(AgentTurnEvent::approvalResolved(id));
            return;
        }
        const Json* inputPtr = firstObject(step, {"input", "arguments"});
        // Without an input object the whole step stands in, so the summary and the raw JSON have
        // something to draw on.
        const Json& input = inputPtr ? *inputPtr : step;
        AgentTurnEvent::ApprovalRequest approval;
        approval.id = id;
        approval.toolName = name;
        approval.title = loose::string(step, "title").value_or(name);
        approval.reason = loose::firstString(step, {"reason", "message"})
                              .value_or("Antigravity 请求执行操作，请确认是否放行。");
        approval.summary = loose::firstString(step, {"command", "summary"})
                               .value_or(StreamParserHelpers::summarizeToolInput(input));
        approval.rawInputJSON = StreamParserHelpers::jsonString(input);
        out.push_back(std::move(approval));
        return;
    }
    // The end is reported even if no start was seen. Dropping the entry lets the same index start
    // a tool again later.
    if (state == "done" || state == "completed" || state == "failed") {
        std::string output = loose::firstString(step, {"output", "result"}).value_or("");
        out.push_back(AgentTurnEvent::toolComplete(id, name, std::move(output)));
        activeTools_.erase(stepIndex);
        return;
    }
    // A running tool may send many updates, but only the first gives a start: running, running,
    // done becomes one toolStart and one toolComplete.
    if (activeTools_.count(stepIndex)) return;
    activeTools_[stepIndex] = {id, name};
    out.push_back(AgentTurnEvent::toolStart(id, name));
}

void AgyStreamParser::parseRequest(const Json& obj, std::vector<AgentTurnEvent>& out) {
    const Json* requestPtr = loose::object(obj, "request");
    // The details may be nested under "request" or lie directly in the line; both shapes are read
    // through this one reference.
    const Json& request = requestPtr ? *requestPtr : obj;
    // The outer request id comes first, then the ids inside the request. The random id is a last
    // resort that gives the event a distinct id; value_or evaluates its argument, so one is made
    // each time.
    std::string id =
        loose::string(obj, "request_id")
            .value_or(loose::firstString(request, {"request_id", "approval_id"}).value_or(Uuid::make()));
    std::string name = loose::firstString(request, {"tool_name", "tool", "name"}).value_or("tool");
    const Json* inputPtr = firstObject(request, {"input", "arguments"});
    const Json& input = inputPtr ? *inputPtr : request;
    // If no question can be read from the input, the request goes on as an approval below and
    // still produces an event. parseStep differs here, as it emits nothing in that case.
    if (Text::contains(Text::lowercase(name), "question")) {
        if (auto question = StreamParserHelpers::parseQuestionPrompt(id, input, "Antigravity 询问")) {
            out.push_back(std::move(*question));
            return;
        }
    }
    AgentTurnEvent::ApprovalRequest approval;
    approval.id = id;
    approval.toolName = name;
    approval.title = loose::string(request, "title").value_or(name);
    approval.reason = loose::firstString(request, {"reason", "message"})
                          .value_or("Antigravity 请求执行此操作，请确认是否放行。");
    approval.summary = loose::firstString(request, {"command", "summary"})
                           .value_or(StreamParserHelpers::summarizeToolInput(input));
    approval.rawInputJSON = StreamParserHelpers::jsonString(input);
    out.push_back(std::move(approval));
}

void AgyStreamParser::parseResult(const Json& obj, std::vector<AgentTurnEvent>& out) {
    const Json* res = loose::object(obj, "result");
    if (!res) return;
    pushConversation(*res, out);
    const Json* usage = loose::object(*res, "usage");
    // Usage may be inside the result or beside it; the inner one wins.
    if (!usage) usage = loose::object(obj, "usage");
    if (usage) {
        int64_t input = loose::integer(*usage, "input_tokens")
                            .value_or(loose::integer(*usage, "prompt_tokens").value_or(0));
        int64_t output = loose::integer(*usage, "output_tokens")
                             .value_or(loose::integer(*usage, "completion_tokens").value_or(0));
        std::optional<double> cost = loose::number(*usage, "total_cost_usd");
        if (!cost) cost = loose::number(*res, "total_cost_usd");
        // A cost of 0 is still a value and gets reported, while zero tokens without any cost give
        // no event. Usage is pushed before the completed or failed event, which comes last.
        if (cost || input > 0 || output > 0)
            out.push_back(AgentTurnEvent::Usage{input, output, cost, loose::string(*res, "model")});
    }
    // A result without a status counts as a success.
    std::string status = Text::lowercase(loose::string(*res, "status").value_or("SUCCESS"));
    if (status == "error" || status == "failed") {
        out.push_back(AgentTurnEvent::failed(
            loose::firstString(*res, {"error", "message"}).value_or("Antigravity 执行失败")));
        return;
    }
    std::optional<std::string> text;
    // The streamed reply takes precedence over "response", so the final text agrees with the
    // deltas already sent.
    if (!accumulatedResponseText_.empty())
        text = accumulatedResponseText_;
    else
        text = loose::string(*res, "response");
    // Having no text at all is reported as absent, which receivers can tell from an empty reply.
    if (!text) {
        out.push_back(AgentTurnEvent::completed());
        return;
    }
    // A reply that was never streamed is first sent as a delta, so a receiver that follows only
    // deltas gets it too. Trimming affects the final text alone: "Hi\n" gives textDelta("Hi\n")
    // and then completed("Hi").
    if (accumulatedResponseText_.empty() && !text->empty()) emitReply(*text, out);
    out.push_back(AgentTurnEvent::completed(Text::trim(*text)));
}

} // namespace zerva
