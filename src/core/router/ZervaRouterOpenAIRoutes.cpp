// The OpenAI-compatible endpoint: the enabled agents' models, and chat completions run as transient turns
// (an in-memory session only, nothing stored, recorded, broadcast or pushed), answered whole or streamed.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/OpenAIChunkFrame.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <stop_token>

namespace zerva {
namespace {

constexpr const char* kLogSource = "OpenAI SSE";
constexpr const char* kDoneRecord = "data: [DONE]\n\n";
// A turn that ended without an end event (it was interrupted from elsewhere) still answers.
constexpr const char* kInterruptedText = "已中断";

// A JSON array whose elements are all objects; anything else is not one.
bool isArrayOfObjects(const Json& value) {
    if (!value.is_array()) return false;
    for (const Json& element : value)
        if (!element.is_object()) return false;
    return true;
}

// The text of a message's content: the string itself, or the "text" strings of a list of parts joined by
// line feeds. None for any other shape.
std::optional<std::string> contentText(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!isArrayOfObjects(content)) return std::nullopt;
    std::vector<std::string> parts;
    for (const Json& part : content) {
        auto text = part.find("text");
        if (text != part.end() && text->is_string()) parts.push_back(text->get<std::string>());
    }
    return Text::join(parts, "\n");
}

struct ModelChoice {
    std::optional<std::string> agentID; // none: the route's agent
    std::string model;
};

// "<agent>/<model>" names an enabled agent and its model; anything else keeps the route's agent and passes
// the whole text on as the model.
ModelChoice chooseAgentAndModel(const std::string& modelText, const std::optional<std::string>& routeAgentID,
                                const ZervaConfig& config) {
    if (modelText.find('/') != std::string::npos) {
        size_t start = modelText.find_first_not_of('/');
        if (start != std::string::npos) {
            size_t slash = modelText.find('/', start);
            std::string first =
                modelText.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            std::string rest = slash == std::string::npos ? std::string() : modelText.substr(slash + 1);
            for (const AgentProfile& agent : config.agents)
                if (agent.enabled && agent.id == first) return {first, rest};
        }
    }
    return {routeAgentID, modelText};
}

PylonMessage::Role roleFor(const std::string& role) {
    std::string lowered = Text::lowercase(role);
    if (lowered == "system" || lowered == "developer") return PylonMessage::Role::system;
    if (lowered == "assistant") return PylonMessage::Role::assistant;
    return PylonMessage::Role::user;
}

std::vector<PylonMessage> historyFrom(const Json& messages, Timestamp now) {
    std::vector<PylonMessage> history;
    for (const Json& message : messages) {
        auto role = message.find("role");
        auto content = message.find("content");
        if (role == message.end() || !role->is_string() || content == message.end()) continue;
        std::optional<std::string> text = contentText(*content);
        if (!text || Text::isBlank(*text)) continue;
        PylonMessage m;
        m.id = Uuid::makeLower();
        m.role = roleFor(role->get<std::string>());
        m.content = std::move(*text);
        m.createdAt = now;
        history.push_back(std::move(m));
    }
    return history;
}

PylonSession transientSession(const AgentProfile& agent, const ZervaConfig& config, const std::string& model,
                              const std::string& prompt, std::vector<PylonMessage> history, Timestamp now) {
    PylonSession session;
    session.id = "openai-" + Uuid::makeLower();
    session.agentID = agent.id;
    session.title = Text::graphemePrefix(prompt, 60);
    if (agent.supportsWorkspaces) session.cwd = config.workspaces.empty() ? "~" : config.workspaces.front();
    session.model = model;
    session.provider = agent.id;
    session.createdAt = now;
    session.updatedAt = now;
    session.revision = 1;
    session.generation = 1;
    session.messages = std::move(history);
    return session;
}

// Interrupts a transient turn once its client goes away (also when it already has). Holds the coordinator
// weakly: the watch lives as long as the turn's callback, which the coordinator owns.
class ClientWatch {
public:
    void watch(std::stop_token clientGone, std::weak_ptr<AgentExecutionCoordinator> coordinator,
               std::string sessionID) {
        std::function<void()> onStop = [coordinator = std::move(coordinator),
                                        sessionID = std::move(sessionID)] {
            // Copies: interrupting may release the last owner of this callback.
            std::weak_ptr<AgentExecutionCoordinator> weak = coordinator;
            std::string id = sessionID;
            if (auto c = weak.lock()) c->interrupt(id);
        };
        // Made outside the lock: it runs at once when the client is gone already.
        auto callback =
            std::make_unique<std::stop_callback<std::function<void()>>>(clientGone, std::move(onStop));
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_; // guarded by mutex_
};

// A non-streamed request: collects the reply text and answers the deferred reply from the turn's thread
// when the first end event arrives.
class BufferedTurn {
public:
    BufferedTurn(DeferredHTTPResponse::Promise promise, std::string completionID, int64_t created,
                 std::string model)
        : promise_(std::move(promise)), completionID_(std::move(completionID)), created_(created),
          model_(std::move(model)) {}

    std::stop_token clientGone() const { return promise_.stopToken(); }
    ClientWatch& clientWatch() { return watch_; }

    void appendText(const std::string& delta) {
        std::lock_guard lock(mutex_);
        if (!settled_) text_ += delta;
    }
    void complete(const std::optional<std::string>& finalText) {
        std::string reply;
        {
            std::lock_guard lock(mutex_);
            if (settled_) return;
            settled_ = true;
            reply = !text_.empty() ? text_ : finalText.value_or("");
        }
        Json message{{"role", "assistant"}, {"content", std::move(reply)}};
        Json choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}};
        promise_.fulfill(ZervaRouter::jsonResponse(200, {{"id", completionID_},
                                                         {"object", "chat.completion"},
                                                         {"created", created_},
                                                         {"model", model_},
                                                         {"choices", Json::array({std::move(choice)})}}));
    }
    void fail(const std::string& message) {
        {
            std::lock_guard lock(mutex_);
            if (settled_) return;
            settled_ = true;
        }
        // A retry would start the same agent turn again.
        promise_.fulfill(
            ZervaRouter::jsonResponse(502, {{"error", {{"message", message}, {"type", "server_error"}}}},
                                      {{"x-should-retry", "false"}}));
    }

private:
    const DeferredHTTPResponse::Promise promise_;
    const std::string completionID_;
    const int64_t created_;
    const std::string model_;
    ClientWatch watch_;

    std::mutex mutex_;
    std::string text_;     // guarded by mutex_
    bool settled_ = false; // guarded by mutex_
};

// Held by every copy of the turn's callback: when the coordinator lets go of the last copy without an end
// event (an interrupt from elsewhere), the request still gets its answer.
struct BufferedTurnRelease {
    std::shared_ptr<BufferedTurn> turn;
    ~BufferedTurnRelease() { turn->fail(kInterruptedText); }
};

// One streamed request: the stream's producer end and whether an end event answered. Text goes out as it
// comes, so none is collected.
class StreamedTurn {
public:
    StreamedTurn(SSEChunkStream::Producer producer, std::string completionID, int64_t created,
                 std::string model, std::weak_ptr<AgentExecutionCoordinator> coordinator,
                 std::string sessionID)
        : producer_(std::move(producer)), completionID_(std::move(completionID)), created_(created),
          model_(std::move(model)), frame_(completionID_, created_, model_), coordinator_(std::move(coordinator)),
          sessionID_(std::move(sessionID)) {
        // Clients build the message from the deltas and need its role before anything else.
        send({{"role", "assistant"}, {"content", ""}}, std::nullopt);
    }

    std::stop_token clientGone() const { return producer_.stopToken(); }
    ClientWatch& clientWatch() { return watch_; }

    void onEvent(const AgentTurnEvent& event) {
        using E = AgentTurnEvent;
        if (const auto* reasoning = event.as<E::ReasoningDelta>()) {
            if (!settled()) producer_.send(frame_.textChunk("reasoning_content", reasoning->text));
        } else if (const auto* text = event.as<E::TextDelta>()) {
            if (!settled()) producer_.send(frame_.textChunk("content", text->text));
        } else if (event.as<E::Completed>()) {
            end(std::nullopt, true);
        } else if (const auto* failed = event.as<E::Failed>()) {
            end(failed->message, true);
        }
    }
    // The turn was stopped from elsewhere (it reports nothing more): the stream still ends as a stream
    // does. The run is gone already, so nothing is interrupted.
    void endStopped() { end(std::nullopt, false); }

private:
    bool settled() {
        std::lock_guard lock(mutex_);
        return settled_;
    }
    void send(const Json& delta, const std::optional<std::string>& finishReason) {
        if (auto chunk = ZervaRouter::sseChunk(completionID_, created_, model_, delta, finishReason))
            producer_.send(std::move(*chunk));
    }
    // A failure is an error event, which clients raise as an error, not a finish.
    void end(const std::optional<std::string>& failure, bool interruptRun) {
        {
            std::lock_guard lock(mutex_);
            if (settled_) return;
            settled_ = true;
        }
        if (failure) {
            Json error{{"error", {{"message", *failure}, {"type", "server_error"}}}};
            producer_.send("data: " + dumpCompact(error) + "\n\n");
        } else {
            send(Json::object(), std::string("stop"));
        }
        producer_.send(kDoneRecord);
        producer_.finish();
        // The stream is over either way: nothing of this transient turn may keep running.
        if (!interruptRun) return;
        if (auto c = coordinator_.lock()) c->interrupt(sessionID_);
    }

    const SSEChunkStream::Producer producer_;
    const std::string completionID_;
    const int64_t created_;
    const std::string model_;
    const OpenAIChunkFrame frame_;
    const std::weak_ptr<AgentExecutionCoordinator> coordinator_;
    const std::string sessionID_;
    ClientWatch watch_;

    std::mutex mutex_;
    bool settled_ = false; // guarded by mutex_
};

struct StreamedTurnRelease {
    std::shared_ptr<StreamedTurn> turn;
    ~StreamedTurnRelease() { turn->endStopped(); }
};

} // namespace

std::string ZervaRouter::extractLastUserPrompt(const Json& messages) {
    if (!messages.is_array()) return "";
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!it->is_object()) continue;
        auto role = it->find("role");
        if (role == it->end() || !role->is_string() || Text::lowercase(role->get<std::string>()) != "user")
            continue;
        auto content = it->find("content");
        if (content == it->end()) continue;
        std::optional<std::string> text = contentText(*content);
        if (text && !text->empty()) return *text;
    }
    return "";
}

std::optional<std::string> ZervaRouter::sseChunk(const std::string& id, int64_t created,
                                                 const std::string& model, const Json& delta,
                                                 const std::optional<std::string>& finishReason) {
    Json choice{
        {"index", 0}, {"delta", delta}, {"finish_reason", finishReason ? Json(*finishReason) : Json()}};
    Json object{{"id", id},
                {"object", "chat.completion.chunk"},
                {"created", created},
                {"model", model},
                {"choices", Json::array({choice})}};
    try {
        return "data: " + dumpCompact(object) + "\n\n";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<HTTPResponseKind> ZervaRouter::handleOpenAIRoutes(const RouteTarget& route,
                                                                const HTTPRequestData& request) {
    if (route.path == "/v1/models" && request.method == "GET") return handleOpenAIModels();
    if (route.path == "/v1/chat/completions" && request.method == "POST")
        return handleOpenAIChatCompletions(request, route.agentID, route.targetID);
    return std::nullopt;
}

HTTPResponseKind ZervaRouter::handleOpenAIModels() {
    const ZervaConfig config = configStore_->current();
    Json data = Json::array();
    for (const AgentProfile& agent : config.agents) {
        if (!agent.enabled) continue;
        std::vector<std::string> models = agent.availableModels;
        if (models.empty()) models.push_back(agent.defaultModel.empty() ? "default" : agent.defaultModel);
        for (const std::string& model : models)
            data.push_back(
                {{"id", agent.id + "/" + model}, {"object", "model"}, {"owned_by", agent.displayName}});
    }
    return jsonResponse(200, {{"object", "list"}, {"data", std::move(data)}});
}

HTTPResponseKind ZervaRouter::handleOpenAIChatCompletions(const HTTPRequestData& request,
                                                          const std::optional<std::string>& routeAgentID,
                                                          const std::optional<std::string>& routeTargetID) {
    const Result<Json> read = requestBodyObject(request);
    if (!read) return badRequestBody(read.status());
    const Json& body = *read;
    static const Json kAbsent;
    auto field = [&](const char* key) -> const Json& {
        auto it = body.find(key);
        return it == body.end() ? kAbsent : *it;
    };
    const Json& modelField = field("model");
    const std::string modelText = Text::trim(modelField.is_string() ? modelField.get<std::string>() : "");
    const bool stream = bodyBoolean(body, "stream").value_or(false); // "true" as text is no stream

    const ZervaConfig config = configStore_->current();
    ModelChoice choice = chooseAgentAndModel(modelText, routeAgentID, config);
    const AgentProfile agent = resolveEffectiveAgent(choice.agentID, routeTargetID);

    static const Json kNoMessages = Json::array();
    const Json& listed = field("messages");
    const Json& messages = isArrayOfObjects(listed) ? listed : kNoMessages;
    const std::string prompt = extractLastUserPrompt(messages);
    if (prompt.empty()) return errorResponse(400, "Missing user message");
    const std::string model = choice.model.empty() ? agent.defaultModel : choice.model;

    const Timestamp started = now();
    PylonSession session =
        transientSession(agent, config, model, prompt, historyFrom(messages, started), started);
    const std::string completionID = "chatcmpl-" + Uuid::make().substr(0, 12);
    const int64_t created = Dates::unixWholeSeconds(started);
    log(PylonLogEntry::Level::info, kLogSource,
        agent.displayName + " <- " + Text::graphemePrefix(prompt, 40));

    std::vector<PylonMessage> history = session.messages;
    const std::weak_ptr<AgentExecutionCoordinator> coordinator = coordinator_;
    if (!stream) {
        // Answered from the turn's thread: no worker waits for the agent.
        auto [reply, promise] = DeferredHTTPResponse::make();
        auto turn = std::make_shared<BufferedTurn>(std::move(promise), completionID, created, model);
        std::shared_ptr<BufferedTurnRelease> release(new BufferedTurnRelease{turn});
        coordinator_->runTurn(session, agent, prompt, std::move(history), config.safetyPolicy, {},
                              [turn, release](const AgentTurnEvent& event) {
                                  using E = AgentTurnEvent;
                                  if (const auto* text = event.as<E::TextDelta>())
                                      turn->appendText(text->text);
                                  else if (const auto* completed = event.as<E::Completed>())
                                      turn->complete(completed->finalText);
                                  else if (const auto* failed = event.as<E::Failed>())
                                      turn->fail(failed->message);
                              });
        release.reset();
        // After the turn is registered, so a client that has already gone still stops it.
        turn->clientWatch().watch(turn->clientGone(), coordinator, session.id);
        return HTTPResponseKind::deferred(std::move(reply));
    }

    auto [eventStream, producer] = SSEChunkStream::make();
    auto turn = std::make_shared<StreamedTurn>(std::move(producer), completionID, created, model, coordinator,
                                               session.id);
    std::shared_ptr<StreamedTurnRelease> release(new StreamedTurnRelease{turn});
    coordinator_->runTurn(session, agent, prompt, std::move(history), config.safetyPolicy, {},
                          [turn, release](const AgentTurnEvent& event) { turn->onEvent(event); });
    release.reset();
    turn->clientWatch().watch(turn->clientGone(), coordinator, session.id);
    HTTPHeaderMap headers{{"Content-Type", "text/event-stream; charset=utf-8"},
                          {"Cache-Control", "no-cache"},
                          {"Connection", "keep-alive"},
                          {"Access-Control-Allow-Origin", "*"}};
    return HTTPResponseKind::sse(200, std::move(headers), std::move(eventStream));
}

} // namespace zerva
