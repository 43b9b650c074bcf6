/*
 * Runs one Codex turn over a JSON-RPC line protocol. The responses drive the start: initialize
 * leads to starting or resuming a thread, and the thread's id leads to starting the turn. After
 * that, notifications become turn events, while requests from the server become approval or
 * question cards whose answers travel back as replies. The handlers run with the state lock held
 * and only queue their outward effects (events, frames, card registrations) in the outbox, which
 * is flushed once the lock is released. finish() ends the turn once, and whatever arrives
 * afterwards is ignored.
 */
#include "core/adapters/CodexAppServerBridge.hpp"

#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/CodexWorkMedia.hpp"
#include "core/adapters/StreamParserHelpers.hpp"
#include "core/rpc/Framing.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

namespace zerva {

namespace {

// Counted in graphemes and taken from the end of the output, so a long command log keeps its last
// part.
constexpr size_t kToolOutputCharacters = 8192;
// Counted in graphemes too, but taken from the start of the patch.
constexpr size_t kPatchSummaryCharacters = 500;
const char* const kNotHandled = "Zerva does not handle this request";

// Plain, case-sensitive substring search. The needles used here are lower-case, so callers pass
// text that is already in lower case.
bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
        if (text.find(n) != std::string::npos) return true;
    return false;
}

// All or nothing: ["git", "status"] gives both words, but ["git", 3] gives none, as do a missing
// and an empty list. The caller then tries its next source instead of showing half a list.
std::optional<std::vector<std::string>> nonEmptyStringList(const Json& obj, std::string_view key) {
    const Json* list = loose::array(obj, key);
    if (!list || list->empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *list) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// The order of the keys is their order of preference. The value is not tested for emptiness, so
// callers that need visible text check or trim it themselves.
std::optional<std::string> firstString(const Json& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (auto s = loose::string(obj, k)) return s;
    return std::nullopt;
}

// Writes the line the server must see first, exactly in this member order.
const std::string kInitializeLine =
    R"({"id":"pylon-initialize","method":"initialize","params":{"clientInfo":)"
    R"({"name":"zerva","version":"1"},"capabilities":{"experimentalApi":true}}})"
    "\n";

// Lets the connection write to the child's standard input. The bridge holds the same ProcessStdin
// in input_, so ownership is shared.
class ProcessStdinTransport final : public rpc::Transport {
public:
    explicit ProcessStdinTransport(std::shared_ptr<ProcessStdin> input) : input_(std::move(input)) {}
    Status send(std::string_view frame) override { return input_->write(frame); }
    void close() override { input_->close(); }

private:
    std::shared_ptr<ProcessStdin> input_;
};

} // namespace

// Decisions are made under the state lock and carried out here afterwards, one at a time and in order, by
// whichever thread finds the outbox idle. Every other thread waits until what it queued has been carried
// out, so a caller of receive() knows its events were delivered when it returns. A thread that is already
// carrying out (an event sink that answers an approval at once) does not wait for itself.
class CodexAppServerBridge::Outbox {
public:
    // Only queues. It is called with the state lock held, so running the action here could
    // deadlock as soon as an event sink called back into the bridge.
    void post(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(action));
        ++posted_;
    }

    // Must be called without the state lock, because the actions it runs may take that lock.
    void flush() {
        std::unique_lock lock(mutex_);
        // A ticket for everything queued up to now. With 5 posted and 3 carried out, this thread
        // waits until carried_ reaches 5; actions posted later do not lengthen its wait.
        const uint64_t mine = posted_;
        if (draining_) {
            if (drainer_ == std::this_thread::get_id()) return;
            done_.wait(lock, [&] { return carried_ >= mine; });
            return;
        }
        draining_ = true;
        drainer_ = std::this_thread::get_id();
        // The loop also takes actions that other threads, or the running action itself, post
        // meanwhile, so the order of posting is kept across threads.
        while (!queue_.empty()) {
            auto action = std::move(queue_.front());
            queue_.pop_front();
            // The queue is unlocked while the action runs, since the action may post more work or
            // call flush() again.
            lock.unlock();
            action();
            lock.lock();
            // Counted after the action has returned, not when it leaves the queue: a waiting
            // thread may rely on the effect having taken place.
            ++carried_;
            done_.notify_all();
        }
        // Cleared under the same lock that saw the queue empty. A thread that posts after this
        // finds nobody draining and drains the queue itself, so no action is left behind.
        draining_ = false;
        drainer_ = {};
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<std::function<void()>> queue_;
    // Both counters only grow. Their difference is what is still queued plus the action that is
    // running.
    uint64_t posted_ = 0, carried_ = 0;
    bool draining_ = false;
    // Has a meaning only while draining_ is set; it lets flush() recognise a call from inside an
    // action.
    std::thread::id drainer_;
};

namespace {

// Frames the connection writes are queued in the outbox, in order with the events.
class OutboxTransport final : public rpc::Transport {
public:
    OutboxTransport(std::function<void(std::function<void()>)> post, std::shared_ptr<rpc::Transport> target)
        : post_(std::move(post)), target_(std::move(target)) {}
    // The view may end with this call, so the frame is copied into the action. Success means that
    // the frame was queued, not that it was written.
    Status send(std::string_view frame) override {
        post_([target = target_, frame = std::string(frame)] {
            (void)target->send(frame);
        }); // a lost write is lost
        return Status::success();
    }
    // Closing takes its place in the queue, so frames sent before it still reach the target first.
    void close() override {
        post_([target = target_] { target->close(); });
    }

private:
    std::function<void(std::function<void()>)> post_;
    std::shared_ptr<rpc::Transport> target_;
};

} // namespace

namespace {

// Passes cards on to the execution coordinator through a weak pointer, so a bridge does not keep
// the coordinator alive.
class CoordinatorInteractions final : public CodexAppServerBridge::Interactions {
public:
    explicit CoordinatorInteractions(std::weak_ptr<AgentExecutionCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}

    // True only for the moment of the call. Registration runs later from the outbox, so the
    // register methods lock the pointer again and do nothing if the coordinator has gone by then.
    bool available() override { return !coordinator_.expired(); }

    void registerPendingApproval(const std::string& id, const std::string& sessionID,
                                 const std::string& agentID, const std::string& toolName,
                                 const std::string& title, const std::string& reason,
                                 const std::string& summary, ApprovalAnswer onResolve) override {
        if (auto c = coordinator_.lock())
            c->registerPendingApproval(
                id, sessionID, agentID, toolName, title, reason, summary,
                [onResolve = std::move(onResolve)](bool approved, const std::optional<std::string>& message) {
                    onResolve(approved, message);
                });
    }

    void registerPendingQuestion(const std::string& id, const std::string& sessionID,
                                 const std::string& agentID, const std::string& title,
                                 const std::string& question, const std::vector<AgentPromptOption>& options,
                                 bool allowMultiple, bool allowFreeText, QuestionAnswer onResolve) override {
        if (auto c = coordinator_.lock())
            c->registerPendingQuestion(
                id, sessionID, agentID, title, question, options, allowMultiple, allowFreeText,
                [onResolve = std::move(onResolve)](const std::vector<std::string>& selected,
                                                   const std::optional<std::string>& freeText) {
                    onResolve(selected, freeText);
                });
    }

private:
    std::weak_ptr<AgentExecutionCoordinator> coordinator_;
};

} // namespace

std::shared_ptr<CodexAppServerBridge::Interactions>
CodexAppServerBridge::interactionsOf(std::weak_ptr<AgentExecutionCoordinator> coordinator) {
    return std::make_shared<CoordinatorInteractions>(std::move(coordinator));
}

// Sends nothing: the caller has to write this line. The constructor already expects the response
// under the id the line carries, so the two must stay the same.
const std::string& CodexAppServerBridge::initialize() {
    return kInitializeLine;
}

// The answer callbacks rely on weak_from_this(), which works only for an object owned by a
// shared_ptr. That is why a bridge is built here and handed out as one.
std::shared_ptr<CodexAppServerBridge> CodexAppServerBridge::make(
    std::shared_ptr<Interactions> interactions, PylonSession session, std::string agentID,
    std::optional<std::string> cwd, std::optional<std::string> model, const std::string& prompt,
    const std::vector<std::string>& images, EventSink onEvent, std::shared_ptr<rpc::Transport> output) {
    // The prompt comes first and the images follow in the order given: a prompt with two images
    // makes an array of three entries.
    Json input = Json::array({{{"type", "text"}, {"text", prompt}, {"text_elements", Json::array()}}});
    for (const auto& path : images)
        input.push_back({{"type", "localImage"}, {"path", path}});
    return std::shared_ptr<CodexAppServerBridge>(new CodexAppServerBridge(
        std::move(interactions), std::move(session), std::move(agentID), std::move(cwd), std::move(model),
        std::move(input), std::move(onEvent), std::move(output)));
}

CodexAppServerBridge::CodexAppServerBridge(std::shared_ptr<Interactions> interactions, PylonSession session,
                                           std::string agentID, std::optional<std::string> cwd,
                                           std::optional<std::string> model, Json turnInput,
                                           EventSink onEvent, std::shared_ptr<rpc::Transport> output)
    : interactions_(std::move(interactions)), session_(std::move(session)), agentID_(std::move(agentID)),
      cwd_(std::move(cwd)), model_(std::move(model)), turnInput_(std::move(turnInput)),
      onEvent_(std::move(onEvent)), outbox_(std::make_unique<Outbox>()) {
    // Without an output from the caller, the bridge makes its own pipe to the child and keeps it
    // in input_ as well.
    if (!output) {
        input_ = std::make_shared<ProcessStdin>();
        output = std::make_shared<ProcessStdinTransport>(input_);
    }
    rpc::Connection::Options options;
    // The initialize line has no version member, and this asks the connection to leave it out of
    // its own frames too.
    options.withVersion = false;
    options.idRule = rpc::IdRule::stringOrInteger;
    // The lambda holds a plain pointer, so the transport must not be used after the bridge, which
    // owns the outbox.
    Outbox* outbox = outbox_.get();
    connection_ = std::make_unique<rpc::Connection>(
        std::make_shared<OutboxTransport>([outbox](std::function<void()> a) { outbox->post(std::move(a)); },
                                          std::move(output)),
        options);
    // The handlers run inside receive(), with the state lock held.
    connection_->setRequestHandler(
        [this](const rpc::Message& request, rpc::Reply reply) { acceptRequest(request, std::move(reply)); });
    // Params that are missing or not an object are replaced by an empty object, so the
    // notification code can look up members without testing for that first.
    connection_->setNotificationHandler([this](const rpc::Message& m) {
        acceptNotification(m.method, m.params.is_object() ? m.params : Json::object());
    });
    connection_->setUnmatchedResponseHandler([this](const rpc::Message& m) {
        // An error to one of our ids that is no longer waiting still ends the turn; anything else is noise.
        if (m.kind == rpc::MessageKind::errorResponse && m.id.is_string() &&
            Text::startsWith(m.id.get<std::string>(), "pylon-"))
            finish(AgentTurnEvent::failed(m.errorMessage().value_or("Codex app-server 请求失败")));
    });
    (void)connection_->expect("pylon-initialize", "initialize",
                              [this](rpc::CallOutcome o) { acceptResponse("pylon-initialize", o); });
}

CodexAppServerBridge::~CodexAppServerBridge() {
    // Open requests die with the bridge without an answer: the turn is over or the child is gone.
    for (auto& r : requests_)
        r.reply.abandon();
}

// Messages that come after the end of the turn, and empty or non-object ones, are dropped, but the
// outbox is flushed even then.
void CodexAppServerBridge::receive(const Json& message) {
    {
        std::lock_guard lock(stateMutex_);
        if (!isDone_ && message.is_object() && !message.empty()) connection_->receive(message);
    }
    // Outside the state lock, because a sink may answer an approval at once and that answer takes
    // the same lock.
    outbox_->flush();
}

// A line that does not decode to a message is skipped without ending the turn.
void CodexAppServerBridge::receiveLine(std::string_view line) {
    if (auto message = rpc::decodeLine(line)) receive(*message);
}

// The flag is set before the last events are delivered, so another thread can read true here while
// the final event is still in the outbox.
bool CodexAppServerBridge::isDone() const {
    std::lock_guard lock(stateMutex_);
    return isDone_;
}

// The sink is copied into the action, so delivery does not read the bridge's state. The bridge
// also runs without a sink; its events are then dropped.
void CodexAppServerBridge::emit(AgentTurnEvent event) {
    outbox_->post([sink = onEvent_, event = std::move(event)] {
        if (sink) sink(event);
    });
}

// Each step sends the next one from its own response, so the turn cannot start before the thread
// id is known. An error at any of the three steps fails the turn.
void CodexAppServerBridge::acceptResponse(const std::string& id, const rpc::CallOutcome& outcome) {
    if (isDone_) return;
    if (outcome.kind == rpc::CallOutcome::Kind::error)
        return finish(AgentTurnEvent::failed(outcome.errorMessage().value_or("Codex app-server 请求失败")));
    // An outcome that is neither an error nor a result changes nothing here; the turn is not ended
    // by it.
    if (outcome.kind != rpc::CallOutcome::Kind::result) return;
    if (id == "pylon-initialize") {
        (void)connection_->notify("initialized");
        Json params = Json::object();
        if (cwd_) params["cwd"] = *cwd_;
        if (model_) params["model"] = *model_;
        // An empty stored session id counts as none and starts a new thread, instead of asking the
        // server to resume a thread without a name.
        bool resume = session_.externalSessionID && !session_.externalSessionID->empty();
        if (resume) params["threadId"] = *session_.externalSessionID;
        (void)connection_->call("pylon-thread", resume ? "thread/resume" : "thread/start", params,
                                [this](rpc::CallOutcome o) { acceptResponse("pylon-thread", o); });
    } else if (id == "pylon-thread") {
        const Json* thread = loose::object(outcome.result, "thread");
        auto threadID = thread ? loose::string(*thread, "id") : std::nullopt;
        if (!threadID) return finish(AgentTurnEvent::failed("Codex 没有返回会话 ID"));
        // Queued ahead of the turn/start frame, so the owner learns the thread id even if starting
        // the turn then fails.
        emit(AgentTurnEvent::externalSessionID(*threadID));
        (void)connection_->call("pylon-turn", "turn/start", {{"threadId", *threadID}, {"input", turnInput_}},
                                [this](rpc::CallOutcome o) { acceptResponse("pylon-turn", o); });
    }
    // "pylon-turn": the turn ends by notification
}

// Also decides what counts as a tool: an item without a name here, including an MCP call that
// lacks "tool", gives neither a start nor a completion event.
std::optional<std::string> CodexAppServerBridge::toolName(const std::string& type, const Json& item) {
    if (type == "commandExecution") return "执行命令";
    if (type == "fileChange") return "更新文件";
    if (type == "imageGeneration") return "生成图片";
    if (type == "mcpToolCall" || type == "dynamicToolCall") return loose::string(item, "tool");
    return std::nullopt;
}

// The same path can turn up when an item starts, is updated and completes, and again at the end of
// the turn. media_ remembers the paths for the life of the bridge, so each is announced once.
void CodexAppServerBridge::reportMedia(const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        if (media_.insert(path).second) emit(AgentTurnEvent::mediaGenerated(path));
}

void CodexAppServerBridge::acceptNotification(const std::string& method, const Json& params) {
    if (isDone_) return;
    if (method == "item/agentMessage/delta" || method == "item/reasoning/summaryTextDelta") {
        auto delta = loose::string(params, "delta");
        auto itemID = loose::string(params, "itemId");
        if (!delta || delta->empty() || !itemID) return;
        bool text = method == "item/agentMessage/delta";
        // These sets hold the ids of items whose text has gone out. Deltas for items A, A, B make
        // the set sizes 1, 1, 2: A's first delta has no break, its second fails the insert, and
        // only B's first gets the blank line. Completed items use the same sets to avoid sending
        // text twice.
        auto& written = text ? didWriteText_ : didWriteReasoning_;
        // The first delta of a later item starts a new paragraph.
        if (written.insert(*itemID).second && written.size() >= 2) *delta = "\n\n" + *delta;
        emit(text ? AgentTurnEvent::textDelta(*delta) : AgentTurnEvent::reasoningDelta(*delta));
        return;
    }
    if (method == "item/started" || method == "item/updated" || method == "item/completed") {
        const Json* item = loose::object(params, "item");
        if (!item) return;
        auto id = loose::string(*item, "id");
        auto type = loose::string(*item, "type");
        if (!id || !type) return;
        // A user message is input, so paths in it are not reported as generated media.
        if (*type != "userMessage") reportMedia(CodexWorkMedia::collectPaths(*item, cwd_));
        if (method == "item/started") {
            if (auto name = toolName(*type, *item)) emit(AgentTurnEvent::toolStart(*id, *name));
        } else if (method == "item/completed") {
            if (*type == "agentMessage") {
                auto text = loose::string(*item, "text");
                // When deltas already streamed this item, the insert fails and the full text is
                // not sent again. Empty text stops before the insert, so such an item does not
                // count towards paragraph breaks.
                if (text && !text->empty() && didWriteText_.insert(*id).second)
                    emit(AgentTurnEvent::textDelta(didWriteText_.size() >= 2 ? "\n\n" + *text : *text));
            } else if (*type == "reasoning") {
                // Reasoning that has streamed through deltas is already with the consumer; the
                // completed copy is then ignored.
                if (!didWriteReasoning_.insert(*id).second) return;
                std::string text;
                const Json* summary = loose::array(*item, "summary");
                // The summary may be a list of strings or a list of objects with a "text" each;
                // other shapes fall back to the item's own "text". ["a", "b"] becomes "a", a blank
                // line, then "b".
                if (auto list = nonEmptyStringList(*item, "summary")) {
                    text = Text::join(*list, "\n\n");
                } else if (summary && !summary->empty() &&
                           std::all_of(summary->begin(), summary->end(),
                                       [](const Json& e) { return e.is_object(); })) {
                    std::vector<std::string> parts;
                    for (const auto& e : *summary)
                        if (auto t = loose::string(e, "text"); t && !t->empty()) parts.push_back(*t);
                    text = Text::join(parts, "\n\n");
                } else {
                    text = loose::string(*item, "text").value_or("");
                }
                if (text.empty()) return;
                reportMedia(CodexWorkMedia::extractPathsFromText(text, cwd_));
                emit(AgentTurnEvent::reasoningDelta(didWriteReasoning_.size() >= 2 ? "\n\n" + text : text));
            } else if (auto name = toolName(*type, *item)) {
                std::string output = Text::graphemeSuffix(
                    loose::string(*item, "aggregatedOutput").value_or(""), kToolOutputCharacters);
                // Searches the shortened output, so a path that appears only in the part cut off
                // is not found by this step.
                reportMedia(CodexWorkMedia::extractPathsFromText(output, cwd_));
                emit(AgentTurnEvent::toolComplete(*id, *name, output));
            }
        }
        return;
    }
    if (method == "serverRequest/resolved") {
        const Json* requestID = loose::member(params, "requestId");
        // Accepts the same two kinds of id as the connection's id rule; another kind cannot match
        // an open request.
        if (!requestID || !(requestID->is_string() || requestID->is_number_integer())) return;
        auto key = rpc::idKey(*requestID);
        OpenRequest* request = key ? findRequest(*key) : nullptr;
        if (!request) return;
        // Copied first, because removing the request destroys the list that the loop below still
        // needs.
        std::vector<std::string> cards = request->cards;
        request->reply.abandon(); // the server settled it itself
        removeRequest(*key);
        for (const auto& card : cards)
            resolveCard(card);
        return;
    }
    if (method == "turn/completed") {
        // Has to come before finish(), so that the last media events are queued ahead of the event
        // that ends the turn.
        reportMedia(CodexWorkMedia::collectPaths(params, cwd_));
        const Json* turn = loose::object(params, "turn");
        // Only the status "failed" fails the turn. Another status, or a missing turn object,
        // counts as a normal end.
        if (turn && loose::string(*turn, "status") == "failed") {
            const Json* error = loose::object(*turn, "error");
            return finish(AgentTurnEvent::failed(
                (error ? loose::string(*error, "message") : std::nullopt).value_or("Codex 回合失败")));
        }
        return finish(AgentTurnEvent::completed());
    }
    // Notifications not handled above are searched for media only if their method name hints at
    // it; lower-casing lets a name like "imageReady" match "image".
    if (containsAny(Text::lowercase(method), {"image", "media", "artifact"}))
        reportMedia(CodexWorkMedia::collectPaths(params, cwd_));
}

// Sorts by words in the method name rather than by exact names. Approval words are tested first,
// so a method that holds both kinds of word becomes an approval.
void CodexAppServerBridge::acceptRequest(const rpc::Message& request, rpc::Reply reply) {
    if (isDone_) return reply.abandon();
    const Json params = request.params.is_object() ? request.params : Json::object();
    std::string method = Text::lowercase(request.method);
    if (containsAny(method, {"approval", "permission"}))
        return acceptApproval(method, params, std::move(reply));
    if (containsAny(method, {"requestuserinput", "request_user_input", "askuser", "elicitation", "question"}))
        return acceptQuestionRequest(params, std::move(reply));
    // An error reply tells the server that nobody will handle the request, so it does not wait for
    // an answer.
    reply.error(rpc::ErrorCode::methodNotFound, kNotHandled);
}

// The pointer leads into requests_: take what is needed from it before a request is added or
// removed.
CodexAppServerBridge::OpenRequest* CodexAppServerBridge::findRequest(const std::string& key) {
    for (auto& r : requests_)
        if (r.key == key) return &r;
    return nullptr;
}

void CodexAppServerBridge::removeRequest(const std::string& key) {
    std::erase_if(requests_, [&](const OpenRequest& r) { return r.key == key; });
}

// Erasing answers two questions at once: whether the card was an approval, and, if so, that it is
// now settled. A card not in the set is taken to be a question.
void CodexAppServerBridge::resolveCard(const std::string& card) {
    if (approvalCards_.erase(card))
        emit(AgentTurnEvent::approvalResolved(card));
    else
        emit(AgentTurnEvent::questionResolved(card));
}

void CodexAppServerBridge::acceptApproval(const std::string& method, const Json& params, rpc::Reply reply) {
    // With nobody to ask, the action is declined at once rather than left open or allowed.
    if (!interactions_ || !interactions_->available()) return reply.result({{"decision", "decline"}});
    // The server's request id as a key. It links the stored reply, the card's answer and a later
    // serverRequest/resolved.
    const std::string key = *rpc::idKey(reply.id());
    if (findRequest(key)) return reply.abandon(); // a repeated request: the first card stays
    // The card gets an id of its own, so the interface never depends on the form of the server's
    // ids.
    const std::string card = Uuid::make();

    // The method arrives in lower case and the first match wins: "applypatchapproval" has neither
    // "command" nor "exec", matches "patch" and so gets the file title.
    std::string title;
    if (containsAny(method, {"command", "exec"}))
        title = "执行命令";
    else if (containsAny(method, {"file", "patch"}))
        title = "修改文件";
    else if (method.find("mcp") != std::string::npos)
        title = firstString(params, {"tool", "name"}).value_or("调用 MCP 工具");
    else
        title = firstString(params, {"tool", "name"}).value_or("执行操作");
    std::string reason = firstString(params, {"reason", "message"}).value_or("请求你确认此操作。");
    // Goes from the most telling source to the least. A command may be text or a word list, so
    // ["git", "status"] shows as "git status"; the working directory serves only when command,
    // patch and files give nothing.
    std::string summary;
    if (auto c = loose::string(params, "command"); c && !c->empty())
        summary = *c;
    else if (auto words = nonEmptyStringList(params, "command"))
        summary = Text::join(*words, " ");
    else if (auto p = loose::string(params, "patch"); p && !p->empty())
        summary = Text::graphemePrefix(*p, kPatchSummaryCharacters);
    else if (auto files = nonEmptyStringList(params, "files"))
        summary = Text::join(*files, ", ");
    else if (auto cwd = loose::string(params, "cwd"))
        summary = *cwd;
    else
        summary = StreamParserHelpers::summarizeToolInput(params);

    // Stored before the registration is queued, because the answer finds its reply through this
    // entry and may come as soon as the card is registered.
    requests_.push_back(OpenRequest{key, std::move(reply), {card}});
    approvalCards_.insert(card);
    // The callback may outlive the bridge, so it holds a weak pointer; an answer that comes too
    // late then does nothing.
    std::weak_ptr<CodexAppServerBridge> weak = weak_from_this();
    Interactions::ApprovalAnswer onResolve = [weak, key, card](bool approved,
                                                               std::optional<std::string> message) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->stateMutex_);
            self->answerApproval(key, card, approved, message);
        }
        self->outbox_->flush();
    };
    // Queued ahead of the event, so a sink that answers as soon as it sees the card finds it
    // already registered.
    outbox_->post([interactions = interactions_, card, session = session_.id, agent = agentID_, title, reason,
                   summary, onResolve = std::move(onResolve)]() mutable {
        interactions->registerPendingApproval(card, session, agent, title, title, reason, summary,
                                              std::move(onResolve));
    });
    AgentTurnEvent::ApprovalRequest event{card,   title,   title,
                                          reason, summary, StreamParserHelpers::jsonString(params)};
    emit(std::move(event));
}

// Runs with the state lock held; the reply it queues goes out when the callback flushes.
void CodexAppServerBridge::answerApproval(const std::string& key, const std::string& card, bool approved,
                                          const std::optional<std::string>& message) {
    OpenRequest* request = isDone_ ? nullptr : findRequest(key);
    if (!request) return; // answered, resolved by the server, or the turn is over
    // The message matters only for an approval: with "approve_session" it gives
    // "acceptForSession", with other text or none "accept". A refusal is "decline" whatever the
    // message says.
    std::string decision = !approved ? "decline"
                           : (message == "acceptForSession" || message == "approve_session")
                               ? "acceptForSession"
                               : "accept";
    // Moved out first, because removeRequest() destroys the entry that holds it.
    rpc::Reply reply = std::move(request->reply);
    removeRequest(key);
    reply.result({{"decision", decision}});
    // Whoever answered has announced the card resolved: the bridge only tells of those it settles itself.
    approvalCards_.erase(card);
}

void CodexAppServerBridge::acceptQuestionRequest(const Json& params, rpc::Reply reply) {
    // One question from an object, or none when it holds neither text nor options.
    auto readQuestion = [](const Json& q, std::string id) -> std::optional<Question> {
        Question question;
        question.text = Text::trim(firstString(q, {"question", "prompt", "message"}).value_or(""));
        // "options" takes precedence over "choices" whenever it is present, even if no option can
        // be read from it.
        const Json* options = loose::member(q, "options");
        const Json* choices = loose::member(q, "choices");
        question.options = StreamParserHelpers::parseOptions(options   ? *options
                                                             : choices ? *choices
                                                                       : Json());
        // A heading alone does not make a question. With options but no text, the heading serves
        // as the text further down.
        if (question.text.empty() && question.options.empty()) return std::nullopt;
        question.id = std::move(id);
        std::string heading = Text::trim(firstString(q, {"header", "title"}).value_or(""));
        question.title = heading.empty() ? "询问" : heading;
        if (question.text.empty()) question.text = heading;
        const Json* other = loose::member(q, "isOther");
        // Free text is refused only when there are options and isOther is the boolean false.
        // Without options it is allowed even then, since the card could not be answered otherwise.
        question.allowFreeText =
            question.options.empty() || !other || !other->is_boolean() || other->get<bool>();
        return question;
    };
    std::vector<Question> questions;
    const Json* list = loose::array(params, "questions");
    // If one entry is not an object, the list is not used and the params themselves are read as a
    // single question.
    if (list && !list->empty() &&
        std::all_of(list->begin(), list->end(), [](const Json& q) { return q.is_object(); })) {
        for (size_t i = 0; i < list->size(); ++i) {
            const Json& q = (*list)[i];
            // A question marked secret gets no card and no entry in the reply.
            if (const Json* secret = loose::member(q, "isSecret"); secret && *secret == true) continue;
            auto id = loose::string(q, "id");
            // The fallback id uses the place in the server's list, counting skipped entries: if
            // the first question is skipped, the second one without an id is still "q-1".
            if (auto question = readQuestion(q, id && !id->empty() ? *id : "q-" + std::to_string(i)))
                questions.push_back(std::move(*question));
        }
    } else if (auto question = readQuestion(params, loose::string(params, "id").value_or("q-0"))) {
        questions.push_back(std::move(*question));
    }
    // With nothing to ask or nobody to ask, the server gets an empty set of answers at once, so it
    // can go on.
    if (questions.empty() || !interactions_ || !interactions_->available())
        return reply.result({{"answers", Json::object()}});
    const std::string key = *rpc::idKey(reply.id());
    if (findRequest(key)) return reply.abandon(); // a repeated request is ignored
    // Starts without cards; ask() adds the card of each question when its turn comes.
    requests_.push_back(OpenRequest{key, std::move(reply), {}});
    ask(std::move(questions), key, Json::object());
}

// Asks one question at a time. For two questions, the first answer leads back here with one left,
// the second with none, and only then is the single reply sent. The questions left and the answers
// so far travel in the callback, not in the bridge. Needs the state lock.
void CodexAppServerBridge::ask(std::vector<Question> questions, const std::string& key, Json answers) {
    OpenRequest* request = isDone_ ? nullptr : findRequest(key);
    if (!request) return;
    if (questions.empty()) {
        // Each answer list is wrapped once more: {"q-0": ["a"]} is sent as {"answers": {"q-0":
        // {"answers": ["a"]}}}.
        Json result = Json::object();
        for (auto& [id, list] : answers.items())
            result[id] = {{"answers", list}};
        rpc::Reply reply = std::move(request->reply);
        removeRequest(key);
        return reply.result({{"answers", result}});
    }
    Question question = questions.front();
    const std::string card = Uuid::make();
    // Recorded before the card goes out: answerQuestion() accepts only cards listed here, and
    // finish() uses the list to resolve those still open.
    request->cards.push_back(card);
    if (interactions_ && interactions_->available()) {
        std::weak_ptr<CodexAppServerBridge> weak = weak_from_this();
        Interactions::QuestionAnswer onResolve = [weak, key, card, questions,
                                                  answers](std::vector<std::string> selected,
                                                           std::optional<std::string> freeText) {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->stateMutex_);
                self->answerQuestion(key, card, questions, answers, selected, freeText);
            }
            self->outbox_->flush();
        };
        outbox_->post([interactions = interactions_, card, session = session_.id, agent = agentID_, question,
                       onResolve = std::move(onResolve)]() mutable {
            interactions->registerPendingQuestion(card, session, agent, question.title, question.text,
                                                  question.options, false, question.allowFreeText,
                                                  std::move(onResolve));
        });
    }
    emit(AgentTurnEvent::QuestionPrompt{card, question.title, question.text, question.options, false,
                                        question.allowFreeText, "{}"});
}

void CodexAppServerBridge::answerQuestion(const std::string& key, const std::string& card,
                                          std::vector<Question> questions, Json answers,
                                          const std::vector<std::string>& selected,
                                          const std::optional<std::string>& freeText) {
    OpenRequest* request = isDone_ ? nullptr : findRequest(key);
    // A card leaves the list when it is answered, so a second answer to it stops here and cannot
    // skip the next question.
    if (!request || std::find(request->cards.begin(), request->cards.end(), card) == request->cards.end())
        return;
    const Question question = questions.front();
    std::vector<std::string> chosen;
    for (const auto& raw : selected) {
        std::string value = Text::trim(raw);
        // An id match beats a label match, and both give the id: for an option with id "1" and
        // label "Yes", "1" and "Yes" both yield "1". A value that matches neither is passed over
        // and the next one is tried.
        auto byID = std::find_if(question.options.begin(), question.options.end(),
                                 [&](const AgentPromptOption& o) { return o.id == value; });
        auto byLabel = std::find_if(question.options.begin(), question.options.end(),
                                    [&](const AgentPromptOption& o) { return o.label == value; });
        if (byID != question.options.end())
            chosen.push_back(byID->id);
        else if (byLabel != question.options.end())
            chosen.push_back(byLabel->id);
        if (!chosen.empty()) break; // one choice per question
    }
    // Free text joins the chosen option instead of replacing it: option "1" with the text " later
    // " gives ["1", "later"]. Blank text, or text equal to the chosen id, adds nothing.
    if (question.allowFreeText && freeText) {
        std::string text = Text::trim(*freeText);
        if (!text.empty() && std::find(chosen.begin(), chosen.end(), text) == chosen.end())
            chosen.push_back(text);
    }
    // An answer with nothing usable is stored as an empty list, and the next question is still
    // asked.
    answers[question.id] = chosen;
    std::erase(request->cards, card); // resolved by whoever answered it
    questions.erase(questions.begin());
    // The request stays open between questions, so ask() finds it again by its key.
    ask(std::move(questions), key, std::move(answers));
}

// Ends the turn for every cause, successful or failed. Callers hold the state lock, and the first
// call wins: a later failure cannot follow a completed event.
void CodexAppServerBridge::finish(AgentTurnEvent event) {
    if (isDone_) return;
    isDone_ = true;
    // Open requests get no answer; their cards leave the phone through the resolved events.
    for (auto& request : requests_) {
        request.reply.abandon();
        for (const auto& card : request.cards)
            resolveCard(card);
    }
    requests_.clear();
    // The order in the outbox matters: resolved cards, then the final event, then closing the
    // output, then onFinished_. By the time the owner hears that the bridge has finished, the sink
    // has had every event.
    emit(std::move(event));
    connection_->transport().close();
    outbox_->post([this] {
        if (onFinished_) onFinished_();
    });
}

} // namespace zerva
