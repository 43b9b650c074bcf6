/*
 * Drives the account store through `handleHTTP`, with no network in between, and checks both its
 * answers and the `account_sync.json` it leaves on disk. Most requests go through `call`, which
 * builds body and bearer header and passes them to `send`, where the parts common to all answers
 * are checked. The store reads its time from the fixture's `now`, so time stands still until a
 * test moves it. Assigning a new `makeStore()` to `store` acts as a restart, since just the files
 * in the folder carry over. Some later tests put a wrapped file system under the store to make
 * backups fail or to hold a write.
 */
#include "core/account/AccountSyncStore.hpp"
#include "support/TempHome.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace zerva;
using namespace zerva::testing;

namespace {

// Status 0 is no HTTP status, so a reply left at its defaults fails whatever status a test
// expects.
struct Reply {
    int status = 0;
    Json body;
};

class AccountSyncStoreTest : public ::testing::Test {
protected:
    // The order of these members matters: `makeStore` uses the folder, and the store's clock reads
    // `now`, so both must exist before `store` is built. Destruction runs the other way, which
    // ends the store before its folder.
    TempDir dir;
    // This is 2027-01-15T08:00:00Z, the creation time the registration test expects.
    Timestamp now = Dates::fromUnixSeconds(1'800'000'000);
    std::unique_ptr<AccountSyncStore> store = makeStore();

    // The clock captures the fixture and reads `now` at the moment of asking, so a change to `now`
    // takes effect in a store that is already running.
    std::unique_ptr<AccountSyncStore> makeStore(std::shared_ptr<FileSystem> fs = makePosixFileSystem()) {
        return std::make_unique<AccountSyncStore>(dir.path(), std::move(fs), [this] { return now; });
    }
    Path file() const { return dir.path() / "account_sync.json"; }

    // Takes the raw body and header, so a test can send what `call` would not build. An empty
    // result means that the store does not claim the path at all, which is different from an
    // answer with status 404.
    std::optional<Reply> send(const std::string& method, const std::string& path, const std::string& body = "",
                              const std::string& authorization = "") {
        HTTPHeaderMap headers;
        if (!authorization.empty()) headers["Authorization"] = authorization;
        auto answer = store->handleHTTP(HTTPRequestData(method, path, headers, body, std::nullopt));
        if (!answer) return std::nullopt;
        const auto* buffered = answer->asBuffered();
        EXPECT_NE(buffered, nullptr);
        EXPECT_EQ(buffered->headers, (HTTPHeaderMap{{"Content-Type", "application/json; charset=utf-8"}}));
        EXPECT_EQ(buffered->statusText, buffered->status == 200 ? "OK" : "Error");
        return Reply{buffered->status, Json::parse(buffered->body)};
    }
    // A null body is sent as an empty one, so pass nullptr to give a token without a body. If the
    // store doesn't claim the path, the test is marked as failed and a reply with status 0 comes
    // back.
    Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
               const std::string& token = "") {
        auto reply = send(method, path, body.is_null() ? "" : body.dump(), token.empty() ? "" : "Bearer " + token);
        EXPECT_TRUE(reply) << path;
        return reply.value_or(Reply{});
    }
    Reply registerUser(const std::string& email, const std::string& password = "secret1") {
        return call("POST", "/v1/auth/register", {{"email", email}, {"password", password}});
    }
    static std::string message(const Reply& r) { return r.body["error"]["message"].get<std::string>(); }

    // A complete heartbeat except for the optional public key. It claims to be offline and last
    // seen in 2020, so a test can tell whether the store keeps these values or sets its own.
    static Json device(const std::string& id) {
        return {{"deviceID", id},           {"pylonID", "P-1"},      {"deviceName", "Box"},
                {"platform", "linux"},      {"candidateHosts", {"http://10.0.0.2:18787"}},
                {"pairingToken", "pair-1"}, {"agents", Json::array()},
                {"online", false},          {"lastSeenAt", "2020-01-01T00:00:00+08:00"}};
    }
};

// Paths that merely resemble the store's own are left unanswered. Within its own paths the token
// is checked before the route, so an unknown route gives 401 without a token and 404 with one.
TEST_F(AccountSyncStoreTest, OnlyItsOwnPathsAndTheTokenGateBeforeUnknownRoutes) {
    for (const char* path : {"/v1/auth", "/v1/devicesX", "/health", "/api/sessions"})
        EXPECT_FALSE(send("GET", path)) << path;
    EXPECT_EQ(message(call("GET", "/v1/auth/me")), "账号未登录或令牌已失效");
    EXPECT_EQ(call("POST", "/v1/auth/apple").status, 401);
    const std::string token = registerUser("a@x.test").body["access_token"];
    // The same path was refused with 401 above. The token gets it past the gate, and only then
    // does it turn out that no such route exists.
    Reply me = call("GET", "/v1/auth/me", nullptr, token);
    EXPECT_EQ(me.status, 404);
    EXPECT_EQ(message(me), "未找到同步接口");
    EXPECT_EQ(message(call("DELETE", "/v1/devices", nullptr, token)), "未找到同步接口");
}

TEST_F(AccountSyncStoreTest, RegistrationNormalisesAndRefusesDuplicatesAndShortPasswords) {
    // The address is trimmed and put in lower case, and the part before the @ becomes the display
    // name. The password " pass " reaches the minimum of 6 characters only because its two blanks
    // count.
    Reply first = call("POST", "/v1/auth/register", {{"email", " Foo@X.test "}, {"password", " pass "}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body["user"]["email"], "foo@x.test");
    EXPECT_EQ(first.body["user"]["display_name"], "foo");
    EXPECT_EQ(first.body["user"]["created_at"], "2027-01-15T08:00:00Z");
    // 30 days after the fixed clock.
    EXPECT_EQ(first.body["expires_at"], "2027-02-14T08:00:00Z");
    EXPECT_EQ(first.body["user"]["id"].get<std::string>().size(), 36u);
    const std::string access = first.body["access_token"], refresh = first.body["refresh_token"];
    // The prefix has 9 characters, so 48 follow it in an access token and 64 in a refresh token.
    EXPECT_TRUE(access.starts_with("pylon_at_") && access.size() == 57) << access;
    EXPECT_TRUE(refresh.starts_with("pylon_rt_") && refresh.size() == 73) << refresh;

    // Differs from the first address in case only, so it is the same account and a conflict.
    Reply again = registerUser("FOO@x.test");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(message(again), "该邮箱已注册，请直接登录");
    // The length is counted in characters and not in bytes: five é are refused although they take
    // 10 bytes, and six are accepted below.
    EXPECT_EQ(message(registerUser("b@x.test", "ééééé")), "请输入有效邮箱且密码不少于 6 位"); // 10 bytes
    EXPECT_EQ(registerUser("no-at-sign", "secret1").status, 400);
    EXPECT_EQ(registerUser("c@x.test", "éééééé").status, 200);

    // The password is kept as sent, blanks included.
    EXPECT_EQ(call("POST", "/v1/auth/login", {{"email", "foo@x.test"}, {"password", " pass "}}).status, 200);
    EXPECT_EQ(call("POST", "/v1/auth/login", {{"email", "foo@x.test"}, {"password", "pass"}}).status, 401);
}

// The file must not contain a usable token or a password, and other users of the machine must not
// be able to read it.
TEST_F(AccountSyncStoreTest, TheFileHoldsDigestsOnlyOwnerOnlyPrettyAndSorted) {
    Reply r = registerUser("a@x.test");
    const std::string text = readText(file());
    // Both kinds of token begin with this text, so one search covers the access and the refresh
    // token.
    EXPECT_EQ(text.find("pylon_"), std::string::npos);
    EXPECT_NE(text.find(accountTokenDigest(r.body["access_token"].get<std::string>())), std::string::npos);
    // Two-space indentation and sorted keys, with `devicesByUser` ahead of `tokens`.
    EXPECT_NE(text.find("\n  \"devicesByUser\": {},\n  \"tokens\": ["), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Json stored = Json::parse(text);
    // The hash is worked out again from the stored salt, so this also shows that the salt in the
    // file is the one that was used.
    EXPECT_EQ(stored["users"][0]["passwordHashHex"],
              accountPasswordHash("secret1", stored["users"][0]["saltHex"].get<std::string>()));
    EXPECT_EQ(stored["users"][0]["saltHex"].get<std::string>().size(), 32u);
}

// Pins the hash for a fixed password and salt. Stored accounts hold results of this function, so a
// change to it would make their passwords stop matching.
TEST(AccountPasswordHash, IsTheIteratedSaltedDigest) {
    EXPECT_EQ(accountPasswordHash("secret1", "00112233445566778899aabbccddeeff"),
              "e41dd1dd019e4cb6982b1e04487c66e722b0af0415458fb0096e5fd4762a4661");
}

// An unknown address and a wrong password get the same status and body, so the answer does not
// tell which addresses have an account. A missing password is a different case with its own text.
TEST_F(AccountSyncStoreTest, LoginFailuresShareOneAnswer) {
    registerUser("a@x.test");
    Reply unknown = call("POST", "/v1/auth/login", {{"email", "b@x.test"}, {"password", "secret1"}});
    Reply wrong = call("POST", "/v1/auth/login", {{"email", "A@x.test"}, {"password", "secret2"}});
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(unknown.body, wrong.body);
    EXPECT_EQ(message(wrong), "账号不存在或密码错误");
    EXPECT_EQ(message(call("POST", "/v1/auth/login", {{"email", "a@x.test"}})), "邮箱和密码不能为空");
    EXPECT_EQ(call("POST", "/v1/auth/login", {{"email", " A@X.test"}, {"password", "secret1"}}).status, 200);
}

TEST_F(AccountSyncStoreTest, RefreshAndBearerAcceptOnlyLiveTokensOfTheirKind) {
    Reply r = registerUser("a@x.test");
    const std::string access = r.body["access_token"], refresh = r.body["refresh_token"];
    // An access token is no good for a refresh, nor is an unknown token with the right prefix. The
    // null value at the end makes `call` send an empty body.
    for (const Json& body : {Json{{"refresh_token", access}}, Json{{"refresh_token", "pylon_rt_nope"}}, Json()}) {
        Reply refused = call("POST", "/v1/auth/refresh", body);
        EXPECT_EQ(refused.status, 401) << body;
        EXPECT_EQ(message(refused), "刷新令牌无效或已过期");
    }
    // Blanks and line ends around the token are trimmed. The refresh does not use up the token, as
    // the second one with the same token shows.
    Reply renewed = call("POST", "/v1/auth/refresh", {{"refresh_token", " " + refresh + "\n"}});
    ASSERT_EQ(renewed.status, 200);
    EXPECT_NE(renewed.body["access_token"], access);
    EXPECT_EQ(call("POST", "/v1/auth/refresh", {{"refresh_token", refresh}}).status, 200); // still valid

    EXPECT_EQ(call("GET", "/v1/devices", nullptr, access).status, 200);
    // Sent through `send` because `call` writes the scheme with a capital. The lower-case form is
    // refused.
    EXPECT_EQ(send("GET", "/v1/devices", "", "bearer " + access)->status, 401);
    EXPECT_EQ(call("GET", "/v1/devices", nullptr, refresh).status, 401);
    // A token is valid only before its expiry, so it is already refused at that very moment.
    now += AccountSyncStore::kAccessTokenLifetime; // exactly at its expiry
    EXPECT_EQ(call("GET", "/v1/devices", nullptr, access).status, 401);
    // Goes back to the starting time and from there to the moment the refresh token expires.
    now = now - AccountSyncStore::kAccessTokenLifetime + AccountSyncStore::kRefreshTokenLifetime;
    EXPECT_EQ(call("POST", "/v1/auth/refresh", {{"refresh_token", refresh}}).status, 401);
}

// Logout answers the same with or without a token, so a client can repeat it. When a token is
// given, it stops working at once.
TEST_F(AccountSyncStoreTest, LogoutAlwaysAnswersOkAndEndsTheToken) {
    EXPECT_EQ(call("POST", "/v1/auth/logout").body, (Json{{"ok", true}}));
    const std::string access = registerUser("a@x.test").body["access_token"];
    EXPECT_EQ(call("POST", "/v1/auth/logout", nullptr, access).body, (Json{{"ok", true}}));
    EXPECT_EQ(call("GET", "/v1/devices", nullptr, access).status, 401);
}

TEST_F(AccountSyncStoreTest, HeartbeatsReplaceByIdAndListsShowWhoIsOnline) {
    const std::string token = registerUser("a@x.test").body["access_token"];
    EXPECT_EQ(call("GET", "/v1/devices", nullptr, token).body, (Json{{"devices", Json::array()}}));
    // A heartbeat must be complete; an id alone is refused.
    EXPECT_EQ(message(call("PUT", "/v1/devices/heartbeat", {{"deviceID", "d1"}}, token)), "设备心跳数据格式无效");

    Reply first = call("PUT", "/v1/devices/heartbeat", device("d1"), token);
    ASSERT_EQ(first.status, 200) << first.body;
    // The store sets `online` and the time itself: the device sent false and a date in 2020.
    EXPECT_EQ(first.body["device"]["online"], true);
    EXPECT_EQ(first.body["device"]["lastSeenAt"], Dates::toIso8601(now));
    EXPECT_FALSE(first.body["device"].contains("e2eePublicKey"));
    // Counted in seconds from the first heartbeat, d2 reports at 1, d1 again at 120, and the list
    // is read at 239. So d1 was last seen 119 s ago and d2 238 s ago, and the limit for being
    // online lies between the two.
    now += std::chrono::seconds(1);
    call("PUT", "/v1/devices/heartbeat", device("d2"), token);
    now += std::chrono::seconds(119);
    Json later = device("d1");
    later["deviceName"] = "Renamed";
    call("PUT", "/v1/devices/heartbeat", later, token);
    now += std::chrono::seconds(119);

    Json listed = call("GET", "/v1/devices", nullptr, token).body["devices"];
    // Three heartbeats give two entries, because the second one for d1 replaced the first.
    ASSERT_EQ(listed.size(), 2u) << listed;
    EXPECT_EQ(listed[0]["deviceName"], "Renamed"); // newest first
    EXPECT_EQ(listed[0]["online"], true);          // seen 119 s ago
    EXPECT_EQ(listed[1]["deviceID"], "d2");
    EXPECT_EQ(listed[1]["online"], false); // seen 238 s ago

    // Removing an unknown device must leave the file as it is, byte for byte.
    const std::string before = readText(file());
    EXPECT_EQ(call("DELETE", "/v1/devices/unknown", nullptr, token).body, (Json{{"ok", false}}));
    EXPECT_EQ(readText(file()), before);
    EXPECT_EQ(call("DELETE", "/v1/devices/d2", nullptr, token).body, (Json{{"ok", true}}));
    EXPECT_EQ(call("GET", "/v1/devices", nullptr, token).body["devices"].size(), 1u);
}

TEST_F(AccountSyncStoreTest, EachAccountSeesAndRemovesOnlyItsOwnDevices) {
    const std::string alice = registerUser("alice@x.test").body["access_token"];
    const std::string bob = registerUser("bob@x.test").body["access_token"];
    // The device belongs to bob. Alice's list stays empty, and her removal of the same id finds
    // nothing and leaves his entry in place.
    call("PUT", "/v1/devices/heartbeat", device("d1"), bob);
    EXPECT_EQ(call("GET", "/v1/devices", nullptr, alice).body, (Json{{"devices", Json::array()}}));
    EXPECT_EQ(call("DELETE", "/v1/devices/d1", nullptr, alice).status, 404);
    EXPECT_EQ(call("GET", "/v1/devices", nullptr, bob).body["devices"].size(), 1u);
}

TEST_F(AccountSyncStoreTest, OldIssuedTokensKeepWorkingAndAreStoredAsDigests) {
    // Written after the fixture's own store was built, so it takes effect with the `makeStore`
    // below. The token stands in plain text, in a `token` field, and expires in 2099, well after
    // the fixed clock.
    writeText(file(), R"({"users": [{"id": "u1", "email": "a@x.test", "displayName": "a", "saltHex": "00",
        "passwordHashHex": "00", "createdAt": "2020-01-01T00:00:00Z"}],
        "tokens": [{"token": "pylon_at_legacy", "userID": "u1", "isRefresh": false,
                    "expiresAt": "2099-01-01T00:00:00Z"}], "devicesByUser": {}})");
    // Leftovers of interrupted writes: only this store's own are cleared, the folder is shared.
    const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    // The age is set by the file system's clock, because `now` has no effect on file times. The
    // first name belongs to this store's file and must go; the second belongs to another file and
    // must stay.
    for (const char* name : {".account_sync.json.tmp-0123abcd", ".config.json.tmp-0123abcd"}) {
        writeText(dir.path() / name, "{");
        std::filesystem::last_write_time(dir.path() / name, longAgo);
    }
    store = makeStore();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".account_sync.json.tmp-0123abcd"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ".config.json.tmp-0123abcd"));
    EXPECT_EQ(call("GET", "/v1/devices", nullptr, "pylon_at_legacy").status, 200);
    // The heartbeat makes the store write its file, and after that the plain token must be gone
    // from it.
    call("PUT", "/v1/devices/heartbeat", device("d1"), "pylon_at_legacy");
    EXPECT_EQ(readText(file()).find("pylon_at_legacy"), std::string::npos);
    // A second restart: the token can now be recognised only by what was stored in its place, and
    // the device must have survived as well.
    store = makeStore();
    EXPECT_EQ(call("GET", "/v1/devices", nullptr, "pylon_at_legacy").body["devices"].size(), 1u);
}

TEST_F(AccountSyncStoreTest, ADamagedFileLoadsEmptyAndIsKeptAsideBeforeTheFirstWrite) {
    // In turn: JSON without `devicesByUser`, a user whose creation date has fractional seconds,
    // and text that is not JSON. One bad value is enough to make the whole file count as damaged.
    const std::string damaged[] = {
        R"({"users": [], "tokens": []})",
        R"({"users": [{"id": "u", "email": "e", "displayName": "d", "saltHex": "s", "passwordHashHex": "h",
            "createdAt": "2020-01-01T00:00:00.5Z"}], "tokens": [], "devicesByUser": {}})",
        "{not json"};
    for (const std::string& bytes : damaged) {
        // Clears the copy kept in the previous round. Its name is made from `now`, which does not
        // move, so each round uses the same one.
        std::filesystem::remove_all(dir.path());
        writeText(file(), bytes);
        store = makeStore();
        EXPECT_EQ(readText(file()), bytes); // nothing changed at load
        EXPECT_EQ(registerUser("e@x.test").status, 200) << bytes;
        const Path kept = dir.path() / ("account_sync.json.bak." + std::to_string(Dates::unixWholeSeconds(now)));
        EXPECT_EQ(readText(kept), bytes);
        // Just the new account is there, so nothing from the damaged file was carried over.
        EXPECT_EQ(Json::parse(readText(file()))["users"].size(), 1u);
    }
}

TEST_F(AccountSyncStoreTest, ADamagedFileThatCannotBeKeptIsNeverOverwritten) {
    // Fails both ways of putting the damaged file aside, copying and renaming. Atomic writes are
    // not overridden, so the store itself has to hold back from replacing the file.
    class NoBackups : public FileSystemWrapper {
    public:
        NoBackups() : FileSystemWrapper(makePosixFileSystem()) {}
        Status copyFileExclusive(const Path& from, const Path&, mode_t) override {
            return Status::error(Status::Code::ioError, "copy " + from.string());
        }
        Status rename(const Path& from, const Path&) override {
            return Status::error(Status::Code::ioError, "rename " + from.string());
        }
    };
    writeText(file(), "{damaged");
    store = makeStore(std::make_shared<NoBackups>());
    EXPECT_EQ(registerUser("e@x.test").status, 200); // served from memory
    EXPECT_EQ(readText(file()), "{damaged");
}

TEST_F(AccountSyncStoreTest, ConcurrentRegistrationsOfOneAddressLetOneThrough) {
    // Any status other than 200 counts as a conflict, so the two numbers add up to the 8 threads.
    std::atomic<int> accepted{0}, conflicts{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto answer = store->handleHTTP(HTTPRequestData(
                "POST", "/v1/auth/register", {}, R"({"email":"same@x.test","password":"secret1"})", std::nullopt));
            int status = answer->asBuffered()->status;
            (status == 200 ? accepted : conflicts)++;
        });
    // Destroying a `jthread` joins it, so all threads are done before the counters are read.
    threads.clear();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(conflicts.load(), 7);
}

// A disk whose atomic writes wait, once `held` is set, until the test lets them go (or a bound passes).
class HeldDisk : public FileSystemWrapper {
public:
    HeldDisk() : FileSystemWrapper(makePosixFileSystem()) {}
    Status writeFileAtomic(const Path& path, std::string_view data, mode_t mode) override {
        {
            // The lock covers the waiting and not the write itself, so the test can use the mutex
            // while data goes to disk.
            std::unique_lock lock(mutex);
            if (held) {
                // Raised before the notification and under the lock, so `waitForWriter` sees it
                // even if it starts waiting later.
                ++waiting;
                changed.notify_all();
                // Gives up the mutex while it waits. If the bound of 30 seconds passes, the write
                // goes ahead, so a failed test can't hang here for good.
                changed.wait_for(lock, std::chrono::seconds(30), [&] { return !held; });
                --waiting;
            }
        }
        return target_->writeFileAtomic(path, data, mode);
    }
    // Returns false if no write has arrived within 30 seconds.
    bool waitForWriter() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting > 0; });
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
    // Guards `held` and `waiting` once threads share the disk. It is public so that a test can
    // lock it to read `waiting`.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int waiting = 0;
};

// The store must not keep its state locked while it writes to disk; otherwise a slow disk would
// block requests that have nothing to write.
TEST_F(AccountSyncStoreTest, AWriteInProgressHoldsUpNeitherSignInChecksNorReads) {
    auto disk = std::make_shared<HeldDisk>();
    store = makeStore(disk);
    const std::string token = registerUser("a@x.test").body["access_token"].get<std::string>();
    // Set after the first account is registered, or that registration would itself be held.
    disk->held = true;
    // Needs its own thread because the call doesn't return until its write is let go.
    std::jthread registration([&] { EXPECT_EQ(registerUser("b@x.test").status, 200); });
    // Without this wait the checks below could run before the write has begun and would prove
    // nothing.
    ASSERT_TRUE(disk->waitForWriter());
    // The registration's write is on its way to the disk; the state is free meanwhile.
    EXPECT_EQ(call("POST", "/v1/auth/login", {{"email", "a@x.test"}, {"password", "wrong!!"}}).status, 401);
    EXPECT_EQ(call("GET", "/v1/devices", nullptr, token).status, 200);
    {
        std::lock_guard lock(disk->mutex);
        // The write is still held after both answers, so they really came while it was in progress
        // and not after its time bound had run out.
        EXPECT_EQ(disk->waiting, 1);
    }
    // Must come before the join, which would otherwise last until the bound ends the wait.
    disk->release();
    registration.join();
    EXPECT_EQ(call("POST", "/v1/auth/login", {{"email", "b@x.test"}, {"password", "secret1"}}).status, 200);
    Json saved = Json::parse(readText(file()));
    // The held write reached the file too, and the first account is still in it.
    EXPECT_EQ(saved["users"].size(), 2u);
}

} // namespace
