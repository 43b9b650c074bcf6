#include "core/adapters/OpenAICompatibleAdapter.hpp"

#include "core/adapters/UnavailableAgentDrivers.hpp"
#include "core/models/ZervaVersion.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace zerva::OpenAICompatibleAdapter {

namespace {

constexpr std::string_view kCompletionsPath = "/chat/completions";
constexpr size_t kErrorBodyBytes = 1025;      // "more than 1024 bytes" of an error body are read
constexpr size_t kErrorTextCharacters = 240;  // of which this much is shown
constexpr size_t kPlainBodyLimit = 64u << 20; // a plain JSON answer larger than this is not parsed

bool hasControlCharacters(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// The message of an "error" member: its "message" text, the error itself when it is a text, else a default.
std::string errorMessageOf(const Json& error) {
    if (auto m = loose::string(error, "message")) return *m;
    if (error.is_string()) return error.get<std::string>();
    return "模型返回错误";
}

// UTF-8 text of a body cut at a byte limit: an incomplete last character is left out; a body that is not
// UTF-8 otherwise gives "".
std::string decodeCutBody(std::string_view body) {
    if (Text::isValidUtf8(body)) return std::string(body);
    for (size_t cut = 1; cut <= 3 && cut <= body.size(); ++cut) {
        std::string_view head = body.substr(0, body.size() - cut);
        if (Text::isValidUtf8(head)) return std::string(head);
    }
    return "";
}

std::optional<std::string> nonEmptyString(const Json& obj, std::string_view key) {
    auto s = loose::string(obj, key);
    if (!s || s->empty()) return std::nullopt;
    return s;
}

std::optional<std::string> reasoningOf(const Json& obj) {
    if (auto r = loose::string(obj, "reasoning_content")) return r;
    return loose::string(obj, "reasoning");
}

const Json* firstChoice(const Json& answer) {
    const Json* choices = loose::array(answer, "choices");
    if (!choices || choices->empty()) return nullptr;
    return &choices->front();
}

} // namespace

std::string completionsURL(std::string_view endpointURL) {
    std::string url = Text::trim(endpointURL);
    size_t begin = url.find_first_not_of('/');
    if (begin == std::string::npos) return "";
    size_t end = url.find_last_not_of('/');
    url = url.substr(begin, end - begin + 1);
    if (!Text::endsWith(url, kCompletionsPath)) url += kCompletionsPath;
    return url;
}

Json requestMessages(const std::vector<PylonMessage>& history, std::string_view prompt) {
    Json messages = Json::array();
    for (const auto& m : history) {
        if (m.role != PylonMessage::Role::system && m.role != PylonMessage::Role::user &&
            m.role != PylonMessage::Role::assistant)
            continue;
        // Sent as typed: the indentation of pasted code is part of the message.
        if (Text::isBlank(m.content)) continue;
        messages.push_back({{"role", PylonMessage::roleText(m.role)}, {"content", m.content}});
    }
    if (!Text::isBlank(prompt)) {
        Json message = {{"role", "user"}, {"content", std::string(prompt)}};
        if (!messages.empty() && messages.back()["role"] == "user")
            messages.back() = std::move(message);
        else
            messages.push_back(std::move(message));
    }
    return messages;
}

void run(std::string_view endpointURL, std::string_view apiKey, std::string_view model,
         const std::vector<PylonMessage>& history, std::string_view prompt, std::optional<double> temperature,
         std::optional<int64_t> maxTokens, int timeoutSeconds, const EventSink& onEvent, std::stop_token stop,
         std::shared_ptr<HttpClient> http) {
    std::string url = completionsURL(endpointURL);
    if (url.empty()) return onEvent(AgentTurnEvent::failed("未配置 OpenAI 兼容接口地址"));
    if (!isHttpURL(url)) return onEvent(AgentTurnEvent::failed("接口地址无效：" + maskedURL(url)));
    // A line break in the key would start a header of its own.
    if (hasControlCharacters(apiKey)) return onEvent(AgentTurnEvent::failed("API Key 含有换行或控制字符"));

    Json body = {{"messages", requestMessages(history, prompt)}, {"stream", true}};
    if (!model.empty()) body["model"] = model;
    if (temperature) body["temperature"] = *temperature;
    if (maxTokens && *maxTokens > 0) body["max_tokens"] = *maxTokens;
    HttpRequest request;
    // JSON has no NaN or infinity, and text that is not UTF-8 cannot be sent.
    if (temperature && !std::isfinite(*temperature)) return onEvent(AgentTurnEvent::failed("请求编码失败"));
    try {
        request.body = body.dump();
    } catch (const Json::exception&) {
        return onEvent(AgentTurnEvent::failed("请求编码失败"));
    }
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"},
                       {"Accept", "text/event-stream"},
                       {"User-Agent", "Zerva/" + std::string(kZervaVersion)}};
    if (!apiKey.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(apiKey));
    // The time limit bounds each wait for more data, not the whole answer: a long stream is fine.
    auto limit = std::chrono::seconds(std::max(timeoutSeconds, 30));
    request.connectTimeout = limit;
    request.idleTimeout = limit;
    request.maxBodyBytes = kErrorBodyBytes;
    if (!http) http = makeCurlHttpClient();

    // The body is read as an event stream as it arrives. Whether it was one is known only from the headers
    // at the end, so the raw text is kept too until an event shows it is a stream.
    std::string collected, rawBody;
    bool sawEvent = false, rawOverflow = false, stoppedByUs = false, failedInStream = false;
    auto emitText = [&](const std::string& text) {
        collected += text;
        onEvent(AgentTurnEvent::textDelta(text));
    };
    // One event's data; false ends the reading.
    std::function<bool(std::string_view)> onData = [&](std::string_view data) {
        std::string payload = Text::trim(data);
        if (payload == "[DONE]") {
            stoppedByUs = true;
            return false;
        }
        auto event = loose::parse(payload);
        if (!event || !event->is_object()) {
            // Some servers leave out the blank line between events: then each data line is one.
            if (payload.find('\n') == std::string::npos) return true;
            for (std::string_view part : Text::split(payload, '\n'))
                if (!onData(part)) return false;
            return true;
        }
        if (const Json* error = loose::member(*event, "error")) {
            onEvent(AgentTurnEvent::failed(errorMessageOf(*error)));
            failedInStream = stoppedByUs = true;
            return false;
        }
        const Json* choice = firstChoice(*event);
        if (!choice) return true;
        if (const Json* delta = loose::object(*choice, "delta")) {
            if (auto r = reasoningOf(*delta); r && !r->empty()) onEvent(AgentTurnEvent::reasoningDelta(*r));
            if (auto c = nonEmptyString(*delta, "content")) emitText(*c);
            // A refusal is what the model answers instead: the user must see it.
            if (auto refusal = nonEmptyString(*delta, "refusal")) emitText(*refusal);
        } else if (const Json* message = loose::object(*choice, "message")) {
            if (auto c = nonEmptyString(*message, "content")) emitText(*c);
            if (auto refusal = nonEmptyString(*message, "refusal")) emitText(*refusal);
        }
        return true;
    };
    SseParser parser;
    auto onLine = [&](std::string_view rawLine) {
        if (stop.stop_requested()) return false;
        if (!sawEvent) {
            if (rawBody.size() + rawLine.size() + 1 > kPlainBodyLimit)
                rawOverflow = true;
            else
                rawBody.append(rawLine).push_back('\n');
        }
        for (const SseEvent& event : parser.feedLines(rawLine)) {
            sawEvent = true;
            rawBody.clear();
            if (!onData(event.data)) return false;
        }
        return true;
    };
    HttpOutcome outcome = http->streamLines(request, onLine, stop);
    if (stop.stop_requested()) return;
    // A stream may end without the blank line after its last event.
    if (!stoppedByUs && outcome.ok() && outcome.response.status >= 200 && outcome.response.status <= 299)
        if (auto last = parser.finish()) {
            sawEvent = true;
            onData(last->data);
        }
    if (stop.stop_requested() || failedInStream) return;
    const long status = outcome.response.status;
    // An error answer is reported by its status and the start of its body, also when the transfer ended
    // early (it is cut off after the bytes we keep).
    if (status != 0 && (status < 200 || status > 299)) {
        std::string text = Text::graphemePrefix(decodeCutBody(outcome.response.body), kErrorTextCharacters);
        return onEvent(AgentTurnEvent::failed("HTTP " + std::to_string(status) + ": " + text));
    }
    if (!outcome.ok() && !stoppedByUs) return onEvent(AgentTurnEvent::failed(outcome.error->message));
    if (status == 0) return onEvent(AgentTurnEvent::failed("无 HTTP 响应"));

    std::string contentType = Text::asciiLower(outcome.response.header("content-type").value_or(""));
    bool plainJSON = contentType.find("application/json") != std::string::npos &&
                     contentType.find("text/event-stream") == std::string::npos;
    if (!plainJSON)
        return onEvent(
            AgentTurnEvent::completed(collected.empty() ? std::nullopt : std::optional(collected)));

    std::optional<Json> answer;
    if (!sawEvent && !rawOverflow) answer = loose::parse(rawBody);
    if (!answer || !answer->is_object()) return onEvent(AgentTurnEvent::failed("无法解析模型 JSON 响应"));
    if (const Json* error = loose::member(*answer, "error"))
        return onEvent(AgentTurnEvent::failed(errorMessageOf(*error)));
    const Json* choice = firstChoice(*answer);
    const Json* message = choice ? loose::object(*choice, "message") : nullptr;
    if (!message) return onEvent(AgentTurnEvent::completed());
    if (auto r = reasoningOf(*message); r && !r->empty()) onEvent(AgentTurnEvent::reasoningDelta(*r));
    auto content = nonEmptyString(*message, "content");
    if (!content) content = nonEmptyString(*message, "refusal");
    if (content) onEvent(AgentTurnEvent::textDelta(*content));
    onEvent(AgentTurnEvent::completed(content));
}

} // namespace zerva::OpenAICompatibleAdapter

namespace zerva {

namespace {

class OpenAICompatibleDriver final : public AgentDriver {
public:
    void run(AgentTurn& turn) override {
        if (turn.run && turn.run->interrupted()) return;
        OpenAICompatiblePlan plan = openAICompatiblePlan(turn.agent, turn.session, turn.settings);
        int timeout = static_cast<int>(std::clamp<int64_t>(turn.timeoutSeconds, 0, 100LL * 24 * 3600));
        OpenAICompatibleAdapter::run(
            plan.endpointURL, plan.apiKey, plan.model, turn.history, turn.prompt, plan.temperature,
            plan.maxTokens, timeout,
            [&turn](const AgentTurnEvent& event) {
                if (!turn.run || !turn.run->interrupted()) turn.onEvent(event);
            },
            turn.run ? turn.run->stopToken() : std::stop_token());
    }
};

} // namespace

std::unique_ptr<AgentDriver> makeOpenAICompatibleDriver() {
    return std::make_unique<OpenAICompatibleDriver>();
}

} // namespace zerva
