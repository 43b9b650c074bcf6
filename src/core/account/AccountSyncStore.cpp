/*
 * Answers the account and device routes over HTTP from one in-memory state that is loaded once
 * from disk. A request is first matched by path, then either handled as one of the four sign-in
 * routes or checked for a live access token before it reaches the device routes. Handlers that
 * change the state take the mutex, edit, and hand their lock to save, which releases it and writes
 * a snapshot of the whole state. Handlers return a status and a JSON body, which respond turns
 * into the HTTP answer.
 */
#include "core/account/AccountSyncStore.hpp"

#include "platform/Crypto.hpp"
#include "platform/DamagedFile.hpp"
#include "platform/Paths.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <utility>

namespace zerva {

namespace {

constexpr mode_t kOwnerOnly = 0600;
// Register and login both hash through this count, so changing it makes every password hash
// already on disk stop matching.
constexpr int kPasswordHashRounds = 2048;

Json errorBody(std::string_view message) {
    return {{"error", {{"message", message}}}};
}

// A body that is no JSON object counts as {}; a member that is no string counts as "".
std::string bodyString(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A malformed body is not an error of its own: it reaches the handler as an object without
// members, so register and login answer it with their usual 400 for missing fields.
Json requestObject(const std::string& body) {
    std::optional<Json> parsed = loose::parse(body);
    return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

std::optional<std::string> bearerToken(const HTTPRequestData& request) {
    std::optional<std::string> header = request.header("authorization");
    if (!header || !Text::startsWith(*header, "Bearer ")) return std::nullopt;
    // 7 is the length of "Bearer " with its space. A header holding only blanks after it gives no
    // token at all, rather than an empty one that would be looked up.
    std::string token = Text::trim(std::string_view(*header).substr(7));
    if (token.empty()) return std::nullopt;
    return token;
}

// The slash in the prefixes matters: "/v1/devices/x" is claimed here, while "/v1/devicesx" is left
// to the router.
bool isStorePath(const std::string& path) {
    return Text::startsWith(path, "/v1/auth/") || path == "/v1/devices" || Text::startsWith(path, "/v1/devices/");
}

// Both sides are digests, since the state never holds a token's text. The comparison takes the
// same time wherever the two differ, so timing does not tell how much of a digest was right.
bool tokenMatches(const AccountSyncStoredToken& record, const std::string& digest) {
    return Crypto::constantTimeEquals(record.token, digest);
}

std::string randomHex(size_t bytes) {
    return Crypto::toHex(Random::bytes(bytes));
}

// The first non-empty piece of the address split at "@"; the whole address when there is none.
std::string defaultDisplayName(const std::string& email) {
    // "a@b" gives "a", "@b" gives "b", and a lone "@", which registration accepts, gives "@" from
    // the fallback below.
    for (const std::string& piece : Text::split(email, '@'))
        if (!piece.empty()) return piece;
    return email;
}

HTTPResponseKind respond(int status, const Json& body) {
    std::string text;
    try {
        text = dumpCompact(body);
    } catch (const Json::exception&) {
        // A string that is not valid UTF-8 makes the dump throw. The client then gets the intended
        // status with an empty body instead of the exception leaving the handler.
        text.clear();
    }
    return HTTPResponseKind::buffered(status, status == 200 ? "OK" : "Error",
                                      {{"Content-Type", "application/json; charset=utf-8"}}, std::move(text));
}

} // namespace

std::string accountPasswordHash(std::string_view password, std::string_view saltHex) {
    std::string digest = Crypto::sha256(std::string(saltHex) + ":" + std::string(password));
    // Starts at 1 because the salted hash above is the first round: 1 + 2047 makes 2048. The
    // rounds feed on the raw digest, and only the last one is turned into hex.
    for (int round = 1; round < kPasswordHashRounds; ++round)
        digest = Crypto::sha256(digest);
    return Crypto::toHex(digest);
}

AccountSyncStore::AccountSyncStore(std::optional<Path> baseDirectory, std::shared_ptr<FileSystem> fileSystem,
                                   Now now)
    : fs_(std::move(fileSystem)), now_(std::move(now)),
      baseDirectory_(baseDirectory ? std::move(*baseDirectory) : Paths::dataRoot()),
      fileURL_(baseDirectory_ / kFileName) {
    fs_->createDirectories(baseDirectory_);
    // Only this file's own leftovers: the folder is shared with the configuration store.
    removeInterruptedWrites(*fs_, baseDirectory_, kFileName);
    // No file is the normal first start: the state is empty and damagedUnsaved_ stays false, so
    // the first save has nothing to keep aside.
    if (!fs_->exists(fileURL_)) return;
    Result<std::string> bytes = fs_->readFile(fileURL_);
    // A failed read and a text that is not JSON both end as nullopt, so both take the damaged-file
    // path below.
    std::optional<Json> json = bytes ? loose::parse(*bytes) : std::nullopt;
    try {
        if (!json) throw DecodeError("account_sync.json: not JSON");
        state_ = decodeAccountSyncDiskState(*json);
    } catch (const std::exception&) { // DecodeError, or a library error on a value of another type
        state_ = AccountSyncDiskState{};
        // Makes the first save move the old bytes aside before it writes; without it that save
        // would replace the damaged file with a nearly empty state.
        damagedUnsaved_ = true;
    }
}

std::optional<std::string> AccountSyncStore::takeKeptAsideText() {
    std::lock_guard lock(mutex_);
    return std::exchange(keptAsideText_, std::nullopt);
}

// The four POST sign-in routes come before the token check because their callers may hold no valid
// access token. Logout is among them, so signing out with an expired token still answers 200.
std::optional<HTTPResponseKind> AccountSyncStore::handleHTTP(const HTTPRequestData& request) {
    const std::string& path = request.path;
    const std::string& method = request.method;
    if (!isStorePath(path)) return std::nullopt;

    if (method == "POST" && path == "/v1/auth/register") {
        Answer a = registerUser(requestObject(request.body));
        return respond(a.status, a.body);
    }
    if (method == "POST" && path == "/v1/auth/login") {
        Answer a = login(requestObject(request.body));
        return respond(a.status, a.body);
    }
    if (method == "POST" && path == "/v1/auth/refresh") {
        Answer a = refresh(requestObject(request.body));
        return respond(a.status, a.body);
    }
    if (method == "POST" && path == "/v1/auth/logout") {
        Answer a = logout(bearerToken(request));
        return respond(a.status, a.body);
    }

    std::optional<std::string> bearer = bearerToken(request);
    // A refresh token does not pass here, as authenticate accepts access tokens only.
    std::optional<std::string> userID = bearer ? authenticate(*bearer) : std::nullopt;
    if (!userID) return respond(401, errorBody("账号未登录或令牌已失效"));

    // Stays the answer when a signed-in caller asks for a route or method that is not served, such
    // as GET "/v1/auth/login". The same request without a valid token has already had its 401.
    Answer a{404, errorBody("未找到同步接口")};
    if (method == "PUT" && path == "/v1/devices/heartbeat")
        a = heartbeat(*userID, request.body);
    else if (method == "GET" && path == "/v1/devices")
        a = listDevices(*userID);
    else if (method == "DELETE" && Text::startsWith(path, "/v1/devices/"))
        a = deleteDevice(*userID, path.substr(std::string_view("/v1/devices/").size()));
    return respond(a.status, a.body);
}

namespace {

// The answer is the one place where the tokens appear in clear, since the state keeps their
// digests. "expires_at" is the access token's end; the refresh token's longer life is not
// reported.
Json authPayload(const AccountSyncStoredUser& user, const std::string& accessToken,
                 const std::string& refreshToken, Timestamp expiresAt) {
    return {{"access_token", accessToken},
            {"refresh_token", refreshToken},
            {"expires_at", Dates::toIso8601(expiresAt)},
            {"user",
             {{"id", user.id},
              {"email", user.email},
              {"display_name", user.displayName},
              {"created_at", Dates::toIso8601(user.createdAt)}}}};
}

} // namespace

AccountSyncStore::Answer AccountSyncStore::registerUser(const Json& body) {
    // Login must trim and lower-case the address in the same way, because accounts are found by
    // exact comparison. The password is taken as sent, blanks included.
    const std::string email = Text::lowercase(Text::trim(bodyString(body, "email")));
    const std::string password = bodyString(body, "password");
    std::string displayName = Text::trim(bodyString(body, "display_name"));
    // The length counts characters as the user sees them, not bytes: six Chinese characters pass
    // although they take 18 bytes in UTF-8.
    if (!Text::contains(email, "@") || Text::graphemeCount(password) < 6)
        return {400, errorBody("请输入有效邮箱且密码不少于 6 位")};

    // The slow hash is made before the lock, which sign-ins need too.
    if (displayName.empty()) displayName = defaultDisplayName(email);
    AccountSyncStoredUser user;
    user.id = Uuid::makeLower();
    user.email = email;
    user.displayName = std::move(displayName);
    user.saltHex = randomHex(16);
    user.passwordHashHex = accountPasswordHash(password, user.saltHex);
    user.createdAt = Dates::wholeSeconds(now_());
    std::unique_lock lock(mutex_);
    // The check and the insertion share one lock, so of two simultaneous registrations for one
    // address the second finds the first and gets 409.
    for (const AccountSyncStoredUser& existing : state_.users)
        if (existing.email == email) return {409, errorBody("该邮箱已注册，请直接登录")};
    state_.users.push_back(user);
    IssuedPair pair = issueTokensLocked(user);
    save(lock);
    return {200, authPayload(pair.user, pair.accessToken, pair.refreshToken, pair.expiresAt)};
}

AccountSyncStore::Answer AccountSyncStore::login(const Json& body) {
    const std::string email = Text::lowercase(Text::trim(bodyString(body, "email")));
    const std::string password = bodyString(body, "password");
    if (email.empty() || password.empty()) return {400, errorBody("邮箱和密码不能为空")};

    // A copy, not a pointer: the lock is released before the hash, and a registration in between
    // may grow the vector and move its elements.
    std::optional<AccountSyncStoredUser> user;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(state_.users.begin(), state_.users.end(),
                                  [&](const AccountSyncStoredUser& u) { return u.email == email; });
        if (found != state_.users.end()) user = *found;
    }
    // One answer for an unknown address and a wrong password, so neither tells which addresses exist. The
    // hash is checked outside the lock (and made for an unknown address too, so both take as long).
    const std::string presented = accountPasswordHash(password, user ? user->saltHex : std::string());
    if (!user || !Crypto::constantTimeEquals(presented, user->passwordHashHex))
        return {401, errorBody("账号不存在或密码错误")};
    // The copy is still current after the unlocked hash, because users are only ever appended
    // here, never changed or removed.
    std::unique_lock lock(mutex_);
    IssuedPair pair = issueTokensLocked(*user);
    save(lock);
    return {200, authPayload(pair.user, pair.accessToken, pair.refreshToken, pair.expiresAt)};
}

AccountSyncStore::Answer AccountSyncStore::refresh(const Json& body) {
    const std::string digest = accountTokenDigest(Text::trim(bodyString(body, "refresh_token")));
    std::unique_lock lock(mutex_);
    const Timestamp now = now_();
    // When the request then fails, this pruning is not saved at once. That loses nothing: expired
    // tokens are refused by their date anyway, and the next save writes the shorter list.
    pruneExpiredTokensLocked(now);
    auto token = std::find_if(state_.tokens.begin(), state_.tokens.end(), [&](const AccountSyncStoredToken& t) {
        return tokenMatches(t, digest) && t.isRefresh && t.expiresAt > now;
    });
    // The user is looked up only when a token was found, since the end iterator must not be
    // dereferenced. Issuing the new pair changes state_.tokens and so invalidates `token`, but
    // `user` points into state_.users and stays valid.
    auto user = token == state_.tokens.end()
                    ? state_.users.end()
                    : std::find_if(state_.users.begin(), state_.users.end(),
                                   [&](const AccountSyncStoredUser& u) { return u.id == token->userID; });
    if (user == state_.users.end()) return {401, errorBody("刷新令牌无效或已过期")};
    IssuedPair pair = issueTokensLocked(*user);
    save(lock);
    return {200, authPayload(pair.user, pair.accessToken, pair.refreshToken, pair.expiresAt)};
}

AccountSyncStore::Answer AccountSyncStore::logout(const std::optional<std::string>& bearer) {
    if (bearer) {
        const std::string digest = accountTokenDigest(*bearer);
        std::unique_lock lock(mutex_);
        std::erase_if(state_.tokens, [&](const AccountSyncStoredToken& t) { return tokenMatches(t, digest); });
        save(lock);
    }
    return {200, {{"ok", true}}};
}

// Expired tokens are skipped rather than removed, so this check changes nothing and needs no save.
std::optional<std::string> AccountSyncStore::authenticate(const std::string& accessToken) {
    const std::string digest = accountTokenDigest(accessToken);
    std::lock_guard lock(mutex_);
    const Timestamp now = now_();
    for (const AccountSyncStoredToken& token : state_.tokens)
        if (tokenMatches(token, digest) && !token.isRefresh && token.expiresAt > now) return token.userID;
    return std::nullopt;
}

AccountSyncStore::Answer AccountSyncStore::heartbeat(const std::string& userID, const std::string& body) {
    std::optional<Json> parsed = loose::parse(body);
    std::optional<Json> record = parsed ? normalizedDeviceRecord(*parsed, false) : std::nullopt;
    if (!record) return {400, errorBody("设备心跳数据格式无效")};
    std::unique_lock lock(mutex_);
    (*record)["online"] = true;
    (*record)["lastSeenAt"] = Dates::toIso8601(now_()); // the gateway's time, whatever the client sent
    std::vector<Json>& list = state_.devicesByUser[userID];
    // A known deviceID is replaced in place, which keeps one entry per device and its position in
    // the list; a new one goes to the end.
    auto existing = std::find_if(list.begin(), list.end(),
                                 [&](const Json& r) { return r["deviceID"] == (*record)["deviceID"]; });
    if (existing != list.end())
        *existing = *record;
    else
        list.push_back(*record);
    Json device = *record;
    save(lock);
    return {200, {{"ok", true}, {"device", std::move(device)}}};
}

AccountSyncStore::Answer AccountSyncStore::listDevices(const std::string& userID) {
    struct Listed {
        Json record;
        Timestamp seen;
    };
    std::vector<Listed> listed;
    {
        std::lock_guard lock(mutex_);
        const Timestamp now = now_();
        auto it = state_.devicesByUser.find(userID);
        if (it != state_.devicesByUser.end()) {
            // Each record is copied so that "online" can be worked out for this answer alone. The
            // stored value is true from the last heartbeat and says nothing about now.
            for (Json record : it->second) {
                // Every stored record went through normalizedDeviceRecord, so its date parses.
                Timestamp seen = Dates::parseIso8601(record["lastSeenAt"].get<std::string>()).value_or(Timestamp{});
                // With a window of 120 seconds, a device last seen 119 seconds ago is online and
                // one seen exactly 120 seconds ago is not.
                record["online"] = now - seen < kOnlineWindow;
                listed.push_back({std::move(record), seen});
            }
        }
    }
    // Most recently seen first; the stable sort leaves devices with equal times in their stored
    // order.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.seen > b.seen; });
    Json devices = Json::array();
    for (Listed& entry : listed)
        devices.push_back(std::move(entry.record));
    return {200, {{"devices", std::move(devices)}}};
}

// An account without any device list and an unknown deviceID both give 404, and neither causes a
// write.
AccountSyncStore::Answer AccountSyncStore::deleteDevice(const std::string& userID, const std::string& deviceID) {
    std::unique_lock lock(mutex_);
    auto it = state_.devicesByUser.find(userID);
    if (it == state_.devicesByUser.end()) return {404, {{"ok", false}}};
    const size_t removed =
        std::erase_if(it->second, [&](const Json& r) { return r["deviceID"].get<std::string>() == deviceID; });
    if (removed == 0) return {404, {{"ok", false}}};
    save(lock);
    return {200, {{"ok", true}}};
}

// The caller must hold mutex_ and call save afterwards, as this changes the token list only in
// memory. Each call adds two records, one per token, told apart by the isRefresh flag.
AccountSyncStore::IssuedPair AccountSyncStore::issueTokensLocked(const AccountSyncStoredUser& user) {
    const Timestamp now = now_();
    pruneExpiredTokensLocked(now);
    IssuedPair pair{user, "pylon_at_" + randomHex(24), "pylon_rt_" + randomHex(32),
                    Dates::wholeSeconds(now + kAccessTokenLifetime)};
    state_.tokens.push_back({accountTokenDigest(pair.accessToken), user.id, false, pair.expiresAt});
    state_.tokens.push_back(
        {accountTokenDigest(pair.refreshToken), user.id, true, Dates::wholeSeconds(now + kRefreshTokenLifetime)});
    return pair;
}

void AccountSyncStore::pruneExpiredTokensLocked(Timestamp now) {
    // The exact opposite of the "expiresAt > now" tests in refresh and authenticate, so a token
    // ending at this very moment is both refused and removed.
    std::erase_if(state_.tokens, [&](const AccountSyncStoredToken& t) { return t.expiresAt <= now; });
}

// Example: two callers make changes 5 and 6. The first to get writeMutex_ finds changes_ at 6,
// writes both and sets written_ to 6; the other then sees 6 >= its own number and returns without
// writing.
void AccountSyncStore::save(std::unique_lock<std::mutex>& stateLock) {
    const uint64_t change = ++changes_;
    // Must come before writeMutex_ is taken: a writer already holding that one waits for mutex_
    // below, and the two threads would block each other. Callers must not touch state_ after save
    // without locking again.
    stateLock.unlock();
    std::lock_guard write(writeMutex_);
    // A writer that came later has written this change with its own.
    if (written_ >= change) return;
    std::string bytes;
    uint64_t latest = 0;
    {
        // The counter and the snapshot are read under one lock, so `latest` names exactly the
        // changes that `bytes` contains.
        std::lock_guard lock(mutex_);
        latest = changes_;
        try {
            bytes = dumpPretty(encodeAccountSyncDiskState(state_));
        } catch (const Json::exception&) {
            bytes.clear(); // a text that is not UTF-8; the state stays in memory
        }
    }
    // Set before the write is known to succeed, so waiting callers do not each retry a failing
    // disk. Nothing is dropped from memory, and the next change writes the whole state again.
    written_ = latest;
    if (bytes.empty()) return;
    // Repeated on each write because the folder may have failed to be created at start or have
    // been removed since.
    fs_->createDirectories(baseDirectory_);
    if (damagedUnsaved_) {
        auto kept = keepDamagedFileAside(*fs_, fileURL_, Dates::unixWholeSeconds(now_()), kOwnerOnly);
        if (!kept) return; // its bytes stay where they are until they can be kept
        damagedUnsaved_ = false;
        if (kept->has_value())
            keptAsideText_ = std::string("本地账户文件 ") + kFileName + " 无法读取，已另存为 " +
                             (*kept)->filename().string() + "，账户与设备记录重新开始。";
    }
    if (fs_->writeFileAtomic(fileURL_, bytes, kOwnerOnly).ok()) fs_->setMode(fileURL_, kOwnerOnly);
}

} // namespace zerva
