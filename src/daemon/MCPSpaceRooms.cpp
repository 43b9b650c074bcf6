/*
 * Lists rooms and posts messages either through a room engine in this process or through HTTP
 * requests to a running gateway. withRooms makes that choice for each call, depending on who holds
 * the lease on the room files. On the local path localEngine counts the call in and endCall counts
 * it out and wakes the releaser thread, which drops engine and lease together once no call runs
 * and the engine has no work. The engine, the call count and the wake flag share one mutex; the
 * engine must be destroyed with that mutex free, because its callbacks lock it.
 */
#include "daemon/MCPSpaceRooms.hpp"

#include "core/spaces/RoomFileLease.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Json.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cctype>

namespace zerva {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Pause between two attempts to get the lease; with the default ownerWait of 10 s that makes about
// 100 attempts at most.
constexpr std::chrono::milliseconds kOwnerPoll{100};

// Room ids are lower-case UUIDs; anything else could change what the path means, so it names no room.
bool isPlainRoomID(const std::string& id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

} // namespace

// "Zerva 网关答复 HTTP <status>：" and the answer's error message (or the start of its body).
static std::string gatewayErrorText(const MCPSpaceRooms::GatewayAnswer& answer) {
    std::string message;
    if (std::optional<Json> json = loose::parse(answer.body); json && json->is_object())
        if (const Json* error = loose::object(*json, "error"))
            message = loose::string(*error, "message").value_or("");
    // Sanitized after the cut, since 200 bytes may end in the middle of a UTF-8 character.
    if (message.empty()) message = Text::sanitizeUtf8(std::string_view(answer.body).substr(0, 200));
    return "Zerva 网关答复 HTTP " + std::to_string(answer.status) + "：" + message;
}

// Members are destroyed in reverse order of declaration, so swapping these two would release the
// files before the engine has ended.
struct MCPSpaceRooms::Local {
    RoomFileLease lease;                       // released last
    std::shared_ptr<SpaceOrchestrator> engine; // destroyed first
};

MCPSpaceRooms::MCPSpaceRooms(Options options) : options_(std::move(options)) {
    // Started in the body, when every member the thread uses has been constructed.
    releaser_ = std::jthread([this](std::stop_token stop) { runReleaser(stop); });
}

// The releaser is joined first, so nothing else moves local_ afterwards. No call may still be
// running on another thread, since it would use members that are going away.
MCPSpaceRooms::~MCPSpaceRooms() {
    releaser_.request_stop();
    if (releaser_.joinable()) releaser_.join();
    std::unique_ptr<Local> local;
    {
        std::lock_guard lock(mutex_);
        local = std::move(local_);
    }
    local.reset(); // outside the lock: the engine's last callbacks take it
}

// A snapshot only. While the releaser is ending an engine this is already false, although the
// lease is let go a moment later.
bool MCPSpaceRooms::ownsRoomFiles() const {
    std::lock_guard lock(mutex_);
    return local_ != nullptr;
}

// Returns the engine and counts the caller in, or null without counting when the lease is held
// elsewhere. Each non-null result needs one endCall, or the lease is not given up before
// destruction.
std::shared_ptr<SpaceOrchestrator> MCPSpaceRooms::localEngine() {
    std::optional<std::string> warning; // logged after the lock is released
    std::unique_lock lock(mutex_);
    if (!local_) {
        std::optional<RoomFileLease> lease =
            RoomFileLease::tryAcquire(options_.dataRoot, RoomFileLease::kMCPRole,
                                      RoomFileLease::kDaemonProgram);
        if (!lease) return nullptr;
        // Failing to record the holder does not cost the lease; the call goes on and only a
        // warning is logged.
        if (const Status& written = lease->holderWritten(); !written.ok())
            warning = RoomFileLease::writeFailureText(written);
        // Built now, over the files as the last owner left them. Its construction calls nothing of ours.
        auto engine = std::make_shared<SpaceOrchestrator>(options_.configStore, options_.coordinator);
        engine->setOnLog(options_.onLog);
        // A room change may mean that the last work has ended, so the releaser is asked to look
        // again. The callback takes mutex_, so it must not run on a thread that already holds it.
        engine->setOnRoomsChanged([this] {
            {
                std::lock_guard changed(mutex_);
                checkIdle_ = true;
            }
            wake_.notify_all();
        });
        local_ = std::make_unique<Local>(Local{std::move(*lease), std::move(engine)});
    }
    // Counted under the same lock that found or built local_, so the releaser cannot take the
    // engine away in between.
    ++callsInFlight_;
    std::shared_ptr<SpaceOrchestrator> engine = local_->engine;
    lock.unlock();
    if (warning && options_.onLog)
        options_.onLog(PylonLogEntry::make(PylonLogEntry::Level::warning, "Space", *warning));
    return engine;
}

void MCPSpaceRooms::endCall() {
    {
        std::lock_guard lock(mutex_);
        --callsInFlight_;
        checkIdle_ = true;
    }
    wake_.notify_all();
}

void MCPSpaceRooms::runReleaser(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, stop, [&] { return checkIdle_; });
        if (stop.stop_requested()) return;
        // Cleared before the tests, so a change that comes while the lock is free below sets it
        // again and is not lost. If the engine is still busy, the next endCall or room change
        // brings the thread back here.
        checkIdle_ = false;
        // The engine never calls back with its own lock held, so asking it under ours is safe.
        if (!local_ || callsInFlight_ > 0 || local_->engine->hasWork()) continue;
        // With local_ empty, a call arriving from now on has to acquire the lease afresh instead
        // of getting an engine that is ending.
        std::unique_ptr<Local> idle = std::move(local_);
        lock.unlock();
        idle.reset(); // the engine ends (its last callbacks take our lock), then the lease is released
        lock.lock();
    }
}

template <typename T>
RoomAccessOutcome<T>
MCPSpaceRooms::withRooms(const std::function<RoomAccessOutcome<T>(SpaceOrchestrator&)>& local,
                         const std::function<RoomAccessOutcome<T>(int port)>& remote) {
    // Fixed once for all attempts and tested only after one, so even an ownerWait of zero tries
    // the lease and the gateway once.
    const auto deadline = SteadyClock::now() + options_.ownerWait;
    std::string busy = "协作空间正由另一个 Zerva 进程使用，请稍后再试。";
    for (;;) {
        if (std::shared_ptr<SpaceOrchestrator> engine = localEngine()) {
            RoomAccessOutcome<T> result = local(*engine);
            // Dropped before endCall: once the count falls to 0 the releaser may destroy Local,
            // and a reference still held here would let the engine outlive the lease.
            engine.reset();
            endCall();
            return result;
        }
        // The holder may have changed since the failed attempt; the next round starts again from
        // the lease, so a stale answer only costs a wait.
        std::optional<RoomFileLease::Holder> holder = RoomFileLease::currentHolder(options_.dataRoot);
        if (holder && holder->role == RoomFileLease::kGatewayRole && holder->port)
            return remote(*holder->port);
        if (holder && holder->pid > 0)
            busy =
                "协作空间正由另一个 Zerva 进程（pid " + std::to_string(holder->pid) + "）使用，请稍后再试。";
        // A gateway still starting, or another `zervad --mcp` whose turns still run.
        if (SteadyClock::now() >= deadline) return roomAccessFailure(busy);
        std::this_thread::sleep_for(kOwnerPoll);
    }
}

// Fails only when the request itself fails. Any HTTP status comes back as an answer for the caller
// to judge.
RoomAccessOutcome<MCPSpaceRooms::GatewayAnswer> MCPSpaceRooms::callGateway(int port,
                                                                           const std::string& method,
                                                                           const std::string& path,
                                                                           const std::string& body) {
    HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.totalTimeout = options_.requestTimeout;
    request.headers.emplace_back("Accept", "application/json");
    if (!body.empty()) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body;
    }
    // Read from the configuration on each request, so a changed token applies from the next call.
    // A blank token sends no Authorization header.
    const std::string token = Text::trim(options_.configStore->current().pairingToken);
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    HttpOutcome outcome = options_.http->send(request);
    if (outcome.error)
        return roomAccessFailure("无法连接正在运行的 Zerva 网关（127.0.0.1:" + std::to_string(port) + "）：" +
                                 outcome.error->description());
    return GatewayAnswer{outcome.response.status, std::move(outcome.response.body)};
}

RoomAccessOutcome<std::vector<SpaceRoomLine>> MCPSpaceRooms::listRooms() {
    using Rooms = std::vector<SpaceRoomLine>;
    return withRooms<Rooms>(
        [](SpaceOrchestrator& engine) -> RoomAccessOutcome<Rooms> {
            Rooms lines;
            for (const SpaceRoom& room : engine.listRooms())
                lines.push_back({room.id, room.name, room.cwd, room.memberAgentIDs, room.messages.size()});
            return lines;
        },
        [this](int port) -> RoomAccessOutcome<Rooms> {
            auto answer = callGateway(port, "GET", "/api/zerva/spaces", "");
            if (!answer) return answer.status();
            if (answer->status != 200) return roomAccessFailure(gatewayErrorText(*answer));
            std::optional<Json> json = loose::parse(answer->body);
            // Invalid JSON, a non-object or a missing "spaces" array is reported as a failure, so
            // that it is not mistaken for having no rooms.
            const Json* spaces = json && json->is_object() ? loose::array(*json, "spaces") : nullptr;
            if (!spaces) return roomAccessFailure("Zerva 网关的空间列表无法解析。");
            Rooms lines;
            for (const Json& room : *spaces) {
                if (!room.is_object()) continue;
                SpaceRoomLine line;
                line.id = loose::string(room, "id").value_or("");
                line.name = loose::string(room, "name").value_or("");
                line.cwd = loose::string(room, "cwd").value_or("");
                if (const Json* members = loose::array(room, "member_agent_ids"))
                    for (const Json& member : *members)
                        if (member.is_string()) line.memberAgentIDs.push_back(member.get<std::string>());
                // Clamped before the cast, because -1 would turn into a huge unsigned count. A
                // missing count becomes 0.
                line.messageCount = static_cast<size_t>(
                    std::max<int64_t>(0, loose::integer(room, "message_count").value_or(0)));
                lines.push_back(std::move(line));
            }
            return lines;
        });
}

// True means posted, false means refused, and a failure means that no owner could be reached or
// the gateway answered with another error. The lambdas may capture by reference because withRooms
// runs them before it returns.
RoomAccessOutcome<bool> MCPSpaceRooms::postUserMessage(const std::string& roomID, const std::string& text) {
    return withRooms<bool>(
        [&](SpaceOrchestrator& engine) -> RoomAccessOutcome<bool> {
            auto posted = engine.postUserMessage(roomID, text, {});
            return posted ? RoomAccessOutcome<bool>(true) : refusedPost(posted.error());
        },
        [&](int port) -> RoomAccessOutcome<bool> {
            // Refused without a request, because the id becomes part of the request path.
            if (!isPlainRoomID(roomID)) return false;
            auto answer = callGateway(port, "POST", "/api/zerva/spaces/" + roomID + "/messages",
                                      dumpCompact(Json{{"text", text}}));
            if (!answer) return answer.status();
            if (answer->status == 400) return false; // an empty text or a room that went away
            if (answer->status != 200) return roomAccessFailure(gatewayErrorText(*answer));
            return true;
        });
}

} // namespace zerva
