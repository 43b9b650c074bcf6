/*
 * Runs the tunnel's engine on a single asio thread. A readable socket is drained in one go: STUN
 * answers go to their waiters, and other datagrams are decoded, checked for replay, credited to
 * their sender and dispatched by type, mostly to the streams. Replies return through sendReply,
 * which enforces the credit, while punches and STUN requests go straight to sendRaw. A maintenance
 * timer drives bursts, streams, keepalives and probes, and sleeps when none but the probe is
 * needed. Handlers carry the generation they were armed in, so those of an earlier run do nothing.
 */
#include "core/net/P2PUDPTunnelServerImpl.hpp"

#include "platform/Crypto.hpp"

#include <algorithm>
#include <future>

namespace zerva {

namespace {

constexpr std::string_view kLogSource = "P2P打洞";
constexpr int kBurstCount = 6;
constexpr std::chrono::milliseconds kBurstSpacing{180};
constexpr uint64_t kKeepaliveEveryTicks = 66; // 7.92 s
constexpr uint64_t kSTUNEveryTicks = 125;     // 15 s
// Checked on keepalive ticks alone: a peer last heard at 0 s is 55.44 s old at the seventh and
// stays, then 63.36 s old at the eighth and is dropped.
constexpr std::chrono::seconds kPeerLifetime{60};
constexpr std::chrono::seconds kPunchAnswerWindow{30};

std::string natLabel(const std::string& natType) {
    return natType == "cone" ? "锥型 NAT · 支持直连打洞" : "对称 NAT";
}

// Depends on the numeric order of P2PPacketType: a type numbered at or above open counts as
// belonging to a stream, so its repeats are admitted only while that stream is live.
bool isStreamPacket(P2PPacketType type) {
    return static_cast<uint8_t>(type) >= static_cast<uint8_t>(P2PPacketType::open);
}

} // namespace

// Members are built in declaration order, so the link and the worker's hooks, which capture this,
// find the mutex and the queue ready. The parameter has been moved from by then, hence
// this->options.
P2PUDPTunnelServer::Impl::Impl(std::string_view pairingToken, Options options)
    : options(std::move(options)), work(asio::make_work_guard(io)),
      key(P2PPacketCodec::deriveKey(pairingToken)), punchGuard(this->options.allowLoopbackPunchTargets),
      streams(io, streamLink()),
      stunWorker(this->options.stunServers, this->options.stunTimeout,
                 {.running =
                      [this] {
                          std::lock_guard lock(mutex);
                          return running;
                      },
                  .send =
                      [this](std::string request, PeerAddress to) {
                          // The worker calls this on its own thread, but the socket belongs to the
                          // queue, so the send is posted. It bypasses the credit check, as a STUN
                          // server has no credit entry.
                          asio::post(io, [this, request = std::move(request), to] { sendRaw(request, to); });
                      },
                  .found = [this](const STUNProbeResult& result,
                                  std::stop_token cancel) { storeProbeResult(result, cancel); }}) {
    // Started last, when all that a handler can reach has been built.
    thread = std::thread([this] { io.run(); });
}

// The worker goes first because its hooks use the queue and the mutex. The streams and socket are
// then closed on their own thread, and only after that may the queue end and be joined.
P2PUDPTunnelServer::Impl::~Impl() {
    stunWorker.stop();
    runOnQueue([this] { stopOnQueue(); });
    work.reset();
    io.stop();
    thread.join();
}

// The caller must not hold the mutex: tasks such as stopOnQueue take it on the queue thread, and
// both sides would wait forever. On the queue itself the task runs directly, since a posted one
// could not start until this call returned.
void P2PUDPTunnelServer::Impl::runOnQueue(const std::function<void()>& task) {
    if (onQueue()) {
        task();
        return;
    }
    std::promise<void> done;
    asio::post(io, [&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

std::string P2PUDPTunnelServer::Impl::encode(P2PPacketType type, uint32_t streamID, uint32_t seq,
                                             uint32_t ack, std::string_view payload) const {
    std::string copy;
    {
        // The key is copied so that sealing happens outside the lock; a token change meanwhile
        // affects later packets, not this one. The copy is wiped after use.
        std::lock_guard lock(mutex);
        copy = key;
    }
    std::string packet = P2PPacketCodec::encode(copy, type, streamID, seq, ack, payload);
    Crypto::secureErase(copy);
    return packet;
}

void P2PUDPTunnelServer::Impl::log(PylonLogEntry::Level level, std::string message) {
    LogCallback callback;
    {
        // Copied out so the callback runs without the lock and may call back into the server; the
        // mutex is not recursive.
        std::lock_guard lock(mutex);
        callback = onLog;
    }
    if (callback) callback(PylonLogEntry::make(level, std::string(kLogSource), std::move(message)));
}

void P2PUDPTunnelServer::Impl::startOnQueue(int httpPort, std::optional<int> preferredUDPPort) {
    // Each early return below leaves the server stopped, because the new socket becomes a member
    // only after every step has succeeded.
    stopOnQueue();
    using asio::ip::udp;
    // With httpPort 8080 and no preference this is 8081; with 65535 the sum 65536 is clamped back
    // to 65535. A preferred 0 lets the system choose.
    const auto wanted = static_cast<uint16_t>(std::clamp(preferredUDPPort.value_or(httpPort + 1), 0, 65535));
    auto udpSocket = std::make_unique<udp::socket>(io);
    asio::error_code error;
    udpSocket->open(udp::v4(), error);
    if (error) return;
    // drainIncomingUDP reads until nothing is left; on a blocking socket that last read would
    // stall the whole queue.
    udpSocket->non_blocking(true, error);
    if (error) return;
    udpSocket->bind(udp::endpoint(udp::v4(), wanted), error);
    if (error) {
        error = {};
        udpSocket->bind(udp::endpoint(udp::v4(), 0), error);
        if (error) return;
    }
    // Read back from the socket, as the fallback port is known only after the bind.
    const uint16_t bound = udpSocket->local_endpoint(error).port();
    if (error) return;
    socket = std::move(udpSocket);
    streams.setTargetPort(static_cast<uint16_t>(std::clamp(httpPort, 0, 65535)));
    uint64_t runGeneration;
    {
        std::lock_guard lock(mutex);
        localUDPPort = bound;
        running = true;
        // The first start takes the generation from 0 to 1 in stopOnQueue and to 2 here; a handler
        // holding 2 is stale as soon as a stop makes it 3.
        runGeneration = ++generation;
        tickCount = 0;
    }
    armRead(runGeneration);
    if (options.runTimers) {
        timer = std::make_unique<asio::steady_timer>(io);
        armTimer(runGeneration);
    }
    // Must follow running = true, or requestSTUNProbe would return without asking.
    runProbe();
}

// The state is marked stopped before anything is closed, so handlers already queued and a late
// probe result see it. The replay cache is left alone: the key outlives the run, so packets
// recorded from an earlier run would still decode.
void P2PUDPTunnelServer::Impl::stopOnQueue() {
    {
        std::lock_guard lock(mutex);
        running = false;
        ++generation;
        localUDPPort = 0;
        activePeers.clear();
        credits.clear();
        punchedTokens.clear();
        bursts.clear();
        punchGuard.clear();
        endpoint.reset();
    }
    // Called after the mutex is released, because the worker's hooks take it.
    stunWorker.cancel();
    asio::error_code ignored;
    if (timer) timer->cancel();
    timer.reset();
    if (socket) socket->close(ignored);
    socket.reset();
    streams.closeAll();
}

void P2PUDPTunnelServer::Impl::armRead(uint64_t runGeneration) {
    if (!socket) return;
    // Waits for readiness only and fires once, so the handler drains the socket and then arms the
    // next wait.
    socket->async_wait(asio::ip::udp::socket::wait_read,
                       [this, runGeneration](const asio::error_code& error) {
                           {
                               std::lock_guard lock(mutex);
                               if (error || runGeneration != generation) return;
                           }
                           drainIncomingUDP();
                           armRead(runGeneration);
                       });
}

void P2PUDPTunnelServer::Impl::drainIncomingUDP() {
    // Tested on each pass because a handler called below may stop the server, which resets the
    // socket.
    while (socket) {
        asio::ip::udp::endpoint sender;
        asio::error_code error;
        const size_t n = socket->receive_from(asio::buffer(receiveBuffer), sender, 0, error);
        // Would-block is the usual way out. An empty datagram ends the loop too; the wait armed
        // next reports whatever is still queued.
        if (error || n < 1) return;
        std::string_view datagram(receiveBuffer.data(), n);
        const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.data());
        // A STUN binding success response: type 0x0101, then the magic cookie 0x2112A442 at byte
        // 4. The 20-byte header minimum keeps the transaction id at bytes 8 to 19 in range. An
        // answer nobody waits for is dropped here, not decoded as a tunnel packet.
        if (n >= 20 && bytes[0] == 0x01 && bytes[1] == 0x01 && bytes[4] == 0x21 && bytes[5] == 0x12 &&
            bytes[6] == 0xA4 && bytes[7] == 0x42) {
            if (STUNResponseHandler handler = stunWorker.waiterFor(std::string(datagram.substr(8, 12))))
                handler(std::string(datagram));
            continue;
        }
        if (!sender.address().is_v4()) continue;
        handleP2PPacket(datagram, PeerAddress{sender.address().to_v4().to_string(), sender.port()});
    }
}

void P2PUDPTunnelServer::Impl::handleP2PPacket(std::string_view datagram, const PeerAddress& from) {
    std::string keyCopy;
    {
        std::lock_guard lock(mutex);
        keyCopy = key;
    }
    std::optional<P2PPacket> packet = P2PPacketCodec::decode(keyCopy, datagram);
    Crypto::secureErase(keyCopy);
    // A datagram that fails to decode gets no reply and leaves no peer, credit or replay entry.
    if (!packet) return;
    const TimePoint at = now();
    bool unverified = false, admitted = false, logFull = false;
    // Only a live stream's stored packets come again byte for byte; a closed stream's never reopen it.
    const bool repeatAllowed =
        !isStreamPacket(packet->type) || streams.contains(StreamKey{from, packet->streamID});
    {
        std::lock_guard lock(mutex);
        // Data with sequence 1 counts as opening, since it can overtake the open packet on the
        // way.
        const bool opening =
            packet->type == P2PPacketType::open || (packet->type == P2PPacketType::data && packet->seq == 1);
        admitted = replayCache.admit(P2PPacketCodec::nonceOf(datagram), from, repeatAllowed, opening, at);
        if (!admitted) {
            logFull = opening && replayCache.openingsFull() && !std::exchange(openingsFullLogged, true);
        } else {
            activePeers[from] = at;
            PeerCredit& credit = credits[from];
            // Credited before the dispatch, so the reply to this very datagram can draw on it.
            credit.received += datagram.size();
            // Noted before the dispatch, which may itself verify the peer; reading paused for
            // credit must still be resumed in that case.
            unverified = !credit.verified;
        }
    }
    if (logFull)
        log(PylonLogEntry::Level::warning, "UDP 隧道在当前配对令牌下开启的流已达上限，请更换配对令牌");
    if (!admitted) return;
    wakeTimer();
    switch (packet->type) {
    case P2PPacketType::punch:
        // The payload is echoed so that the sender can match the answer to its punch.
        sendReply(encode(P2PPacketType::punchAck, 0, 0, 0, packet->payload), from);
        log(PylonLogEntry::Level::success, "UDP 直连打洞成功 <-> " + from.text());
        break;
    case P2PPacketType::punchAck: {
        // Reading paused for credit resumes below.
        std::lock_guard lock(mutex);
        // The port is left out of the lookup because a NAT may answer from another port than the
        // one punched. Only the address and port that answered become verified.
        auto it = punchedTokens.find(from.ip + '\0' + packet->payload);
        if (it != punchedTokens.end() && at - it->second < kPunchAnswerWindow) credits[from].verified = true;
        break;
    }
    case P2PPacketType::keepalive:
        break;
    case P2PPacketType::open:
        streams.handleOpen(from, packet->streamID);
        break;
    case P2PPacketType::data:
        streams.handleData(from, packet->streamID, packet->seq, std::move(packet->payload));
        break;
    case P2PPacketType::ack:
        streams.handleAck(from, packet->streamID, packet->ack);
        break;
    case P2PPacketType::close:
        streams.handleClose(from, packet->streamID, packet->seq);
        break;
    }
    // Any packet from an unverified peer raises its credit, so paused streams get another chance
    // each time.
    if (unverified) streams.resumeCreditPaused(from);
}

// Check and charge happen under one lock, so two replies cannot spend the same credit. With 100
// bytes received and 60 sent, a 40-byte reply goes out and a 41-byte one is refused. An address
// without an entry is refused outright.
bool P2PUDPTunnelServer::Impl::sendReply(const std::string& bytes, const PeerAddress& to) {
    {
        std::lock_guard lock(mutex);
        auto it = credits.find(to);
        if (it == credits.end()) return false;
        PeerCredit& credit = it->second;
        if (!credit.verified && credit.sent + bytes.size() > credit.received) return false;
        credit.sent += bytes.size();
    }
    sendRaw(bytes, to);
    return true;
}

// Several of these hooks take the mutex, and sendPeerKeepalives queries the streams while holding
// it, so the streams must not hold their own lock when calling them.
P2PUDPTunnelStreams::Link P2PUDPTunnelServer::Impl::streamLink() {
    return {
        .now = [this] { return now(); },
        .encode = [this](P2PPacketType type, uint32_t streamID, uint32_t seq, uint32_t ack,
                         std::string_view payload) { return encode(type, streamID, seq, ack, payload); },
        .sendReply = [this](const std::string& bytes, const PeerAddress& to) { return sendReply(bytes, to); },
        .unverifiedCredit = [this](const PeerAddress& peer) -> std::optional<uint64_t> {
            std::lock_guard lock(mutex);
            auto it = credits.find(peer);
            if (it == credits.end()) return 0;
            // No value means no limit. For an unverified peer, 1200 bytes received and 900 sent
            // leave 300; the comparison guards the unsigned subtraction.
            if (it->second.verified) return std::nullopt;
            return it->second.received <= it->second.sent ? 0 : it->second.received - it->second.sent;
        },
        .markVerified =
            [this](const PeerAddress& peer) {
                std::lock_guard lock(mutex);
                // True only for the call that turns the peer verified.
                return !std::exchange(credits[peer].verified, true);
            },
    };
}

// Checks no credit, so replies to peers belong in sendReply. A failed send is simply a lost
// datagram, as UDP permits.
void P2PUDPTunnelServer::Impl::sendRaw(const std::string& bytes, const PeerAddress& to) {
    if (!socket) return;
    asio::error_code error;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(to.ip, error);
    if (error) return;
    socket->send_to(asio::buffer(bytes), asio::ip::udp::endpoint(address, to.port), 0, error);
}

void P2PUDPTunnelServer::Impl::armTimer(uint64_t runGeneration) {
    if (!timer) return;
    uint64_t ticks = 1;
    if (!needsTicks()) {
        std::lock_guard lock(mutex);
        // At tick 130 this gives 125 - 5 = 120 ticks, a sleep of 14.4 s that ends on tick 250.
        ticks = kSTUNEveryTicks - tickCount % kSTUNEveryTicks;
    }
    waitTicks(runGeneration, ticks);
}

void P2PUDPTunnelServer::Impl::waitTicks(uint64_t runGeneration, uint64_t ticks) {
    timerAsleep = ticks > 1;
    asleepSince = now();
    asleepTicks = ticks;
    timer->expires_after(ticks * kTickInterval);
    timer->async_wait([this, runGeneration, ticks](const asio::error_code& error) {
        {
            std::lock_guard lock(mutex);
            if (error || runGeneration != generation) return;
            // maintenanceTick counts the last one itself: 130 + 119 = 249, then 250, which is a
            // probe tick.
            tickCount += ticks - 1; // the ticks slept through
        }
        timerAsleep = false;
        maintenanceTick(now());
        armTimer(runGeneration);
    });
}

void P2PUDPTunnelServer::Impl::wakeTimer() {
    if (!timerAsleep || !timer) return;
    timerAsleep = false;
    const auto slept = static_cast<uint64_t>(std::max<int64_t>(0, (now() - asleepSince) / kTickInterval));
    uint64_t runGeneration;
    {
        std::lock_guard lock(mutex);
        if (!running) return;
        // Credits the whole ticks slept: woken after 1 s from tick 130, 8 are added and the next
        // tick is 139. The cap leaves the final tick uncounted, so a late wake cannot jump over
        // the probe tick.
        tickCount += std::min(slept, asleepTicks - 1);
        runGeneration = generation;
    }
    // Moving the expiry cancels the sleeping wait; its handler sees operation_aborted.
    waitTicks(runGeneration, 1);
}

bool P2PUDPTunnelServer::Impl::needsTicks() const {
    {
        std::lock_guard lock(mutex);
        if (!bursts.empty() || !activePeers.empty()) return true;
    }
    // Asked after the mutex is released, as the answer comes from the streams' own state.
    return !streams.idle();
}

void P2PUDPTunnelServer::Impl::maintenanceTick(TimePoint at) {
    uint64_t count;
    {
        std::lock_guard lock(mutex);
        if (!running) return;
        count = ++tickCount;
    }
    sendDueBursts(at);
    streams.tick(at);
    if (count % kKeepaliveEveryTicks == 0) sendPeerKeepalives(at);
    if (count % kSTUNEveryTicks == 0) runProbe();
}

void P2PUDPTunnelServer::Impl::sendDueBursts(TimePoint at) {
    std::vector<Burst> due;
    {
        std::lock_guard lock(mutex);
        if (!running) {
            bursts.clear();
            return;
        }
        // Bursts of overlapping punches are not in time order, hence a partition and not a scan
        // from the front. Taking them out under the lock means a burst that both a tick and a
        // burst timer find due is sent once.
        auto firstLater = std::stable_partition(bursts.begin(), bursts.end(),
                                                [&](const Burst& burst) { return burst.due <= at; });
        due.assign(std::make_move_iterator(bursts.begin()), std::make_move_iterator(firstLater));
        bursts.erase(bursts.begin(), firstLater);
    }
    for (const Burst& burst : due)
        for (uint16_t port : *burst.ports)
            sendRaw(*burst.packet, PeerAddress{burst.ip, port});
}

void P2PUDPTunnelServer::Impl::runProbe() {
    std::function<void()> probe;
    {
        std::lock_guard lock(mutex);
        // Copied so the probe runs unlocked; both it and requestSTUNProbe may need the mutex.
        probe = stunProbe;
    }
    if (probe)
        probe();
    else
        requestSTUNProbe();
}

void P2PUDPTunnelServer::Impl::requestSTUNProbe() {
    {
        std::lock_guard lock(mutex);
        if (!running) return;
    }
    stunWorker.request();
}

void P2PUDPTunnelServer::Impl::storeProbeResult(const STUNProbeResult& result, std::stop_token cancel) {
    P2PEndpointInfo info;
    EndpointCallback callback;
    bool changed = false;
    {
        std::lock_guard lock(mutex);
        // Checked under the mutex that stopOnQueue holds while clearing the endpoint, so a late
        // result cannot restore a record after a stop. The cancel token covers a stop followed by
        // a new start.
        if (!running || cancel.stop_requested()) return;
        info = P2PEndpointInfo{result.first.ip, result.first.port,   localUDPPort,
                               result.natType,  result.first.server, result.first.rttMs};
        // Server and latency are stored but not compared, so a probe that differs only in those is
        // not reported.
        changed = !endpoint || endpoint->publicIP != info.publicIP ||
                  endpoint->publicPort != info.publicPort || endpoint->natType != info.natType;
        endpoint = info;
        callback = onEndpointUpdated;
    }
    if (!changed) return;
    log(PylonLogEntry::Level::success,
        "国内 STUN（" + info.stunServer + ", " + std::to_string(info.stunLatencyMs) + "ms）：" +
            info.publicIP + ":" + std::to_string(info.publicPort) + " [" + natLabel(info.natType) + "]");
    if (callback) callback(info);
}

void P2PUDPTunnelServer::Impl::sendPeerKeepalives(TimePoint at) {
    std::vector<PeerAddress> peers;
    {
        std::lock_guard lock(mutex);
        std::erase_if(activePeers, [&](const auto& entry) { return at - entry.second >= kPeerLifetime; });
        for (const auto& [peer, seen] : activePeers)
            peers.push_back(peer);
        // A peer's credit lasts while it is alive or has streams.
        std::erase_if(credits, [&](const auto& entry) {
            return !activePeers.contains(entry.first) && !streams.hasStreamsOf(entry.first);
        });
    }
    // The pruning above must run even when no peer is left, so this return comes after it.
    if (peers.empty()) return;
    const std::string packet = encode(P2PPacketType::keepalive, 0, 0, 0, {});
    for (const PeerAddress& peer : peers)
        sendReply(packet, peer);
}

void P2PUDPTunnelServer::Impl::firePunch(const std::shared_ptr<const std::string>& packet,
                                         const std::shared_ptr<const std::vector<uint16_t>>& ports,
                                         const std::string& clientIP, int64_t clientPort,
                                         const std::string& clientNAT, const std::string& sessionToken) {
    log(PylonLogEntry::Level::info,
        "发起 UDP 并发打洞 -> " + clientIP + ":" + std::to_string(clientPort) + "（" + clientNAT + "）");
    const Clock::time_point begin = now();
    uint64_t runGeneration;
    {
        std::lock_guard lock(mutex);
        if (!running) return;
        runGeneration = generation;
        std::erase_if(punchedTokens,
                      [&](const auto& entry) { return begin - entry.second >= kPunchAnswerWindow; });
        // Recorded before the first burst leaves, so that even the fastest answer finds its token.
        punchedTokens[clientIP + '\0' + sessionToken] = begin;
        for (int i = 0; i < kBurstCount; ++i)
            bursts.push_back({begin + i * kBurstSpacing, packet, clientIP, ports});
    }
    sendDueBursts(begin);
    if (!options.runTimers) return;
    // The bursts need timers of their own because the maintenance timer may be asleep for up to 15
    // s. Burst 0 went out above; these cover 180 to 900 ms.
    for (int i = 1; i < kBurstCount; ++i) {
        auto burstTimer = std::make_shared<asio::steady_timer>(io, i * kBurstSpacing);
        // The handler holds the timer's shared pointer, which keeps it alive until it fires;
        // destroying it earlier would cancel the wait.
        burstTimer->async_wait([this, burstTimer, runGeneration](const asio::error_code& error) {
            {
                std::lock_guard lock(mutex);
                if (error || runGeneration != generation) return;
            }
            sendDueBursts(now());
        });
    }
}

} // namespace zerva
