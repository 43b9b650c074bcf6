/*
 * Exercises AppUpdateManager from reading a feed to storing a verified package, against a local
 * HTTPS server and a signing key made for the test. The fixture supplies a server, a temporary
 * folder and a correct release; each test changes one aspect and checks the returned variant, the
 * files on disk, the server's request log and the list of revealed paths. A path enters that list
 * only through the callback handed to the manager, which is how the tests prove that a refused
 * package was not shown. Error domains and codes tell apart the stage at which a download was
 * refused.
 */
#include "core/update/AppUpdateManager.hpp"

#include "platform/Crypto.hpp"
#include "platform/Text.hpp"
#include "support/Ed25519TestKey.hpp"
#include "support/FakeHttpsServer.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zerva;
using namespace zerva::testing;

namespace {

// The space after \x02 matters: a hex escape takes in every hex digit that follows it.
const std::string kPackage = "package bytes \x01\x02 of release 2.0";

std::string feedWith(const std::string& items) {
    return "<rss><channel>" + items +
           "</channel></rss>";
}

// The sparkle prefix is used without an xmlns declaration anywhere in the feed, so the parser has
// to cope with an undeclared prefix.
std::string feedItem(const std::string& version, const std::string& url) {
    return "<item><title>Zerva " + version + "</title><enclosure url=\"" + url +
           "\" sparkle:shortVersionString=\"" + version + "\"/></item>";
}

// Uses lstat so that a link would report its own mode and not its target's. Only the permission
// bits are kept; if the call fails, the zeroed struct yields 0 and the test is marked as failed.
mode_t modeOf(const Path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Shared setup: release() publishes a package and describes it correctly, download() runs it
// through a new manager, and revealed collects what that manager shows.
class AppUpdateManagerTest : public ::testing::Test {
protected:
    FakeHttpsServer server;
    TempDir dir;
    Ed25519TestKey key;
    std::vector<Path> revealed;
    // Must stay declared after dir, because members are initialised in declaration order and this
    // one reads dir.path(). The folder is not created here; the manager does that during a
    // download.
    Path folder = dir.path() / "cache" / "Zerva" / "updates";

    // Builds a new manager on each call, posing as version 1.5, build 7. Without a client of its
    // own it gets one that accepts the server's test certificate. The callback captures this
    // fixture, so the manager must not outlive it.
    AppUpdateManager manager(std::shared_ptr<HttpClient> http = nullptr) {
        AppUpdateSettings settings{"", key.publicKeyBase64(), "1.5", "7"};
        return AppUpdateManager(settings, {http ? http : makeCurlHttpClient(server.caFile()), folder,
                                           [this](const Path& p) { revealed.push_back(p); }});
    }

    // A release of kPackage served at `target`, with its digest and signature.
    AppcastReleaseItem release(const std::string& target) {
        // Calling this also publishes the package on the server. The digest, signature and length
        // below all come from kPackage, so an unchanged item passes every check and a test can
        // spoil a single field.
        server.file(target, kPackage);
        AppcastReleaseItem item;
        item.shortVersion = "2.0";
        item.buildVersion = "20";
        item.downloadURL = server.url(target);
        item.sha256 = Crypto::toHex(Crypto::sha256(kPackage));
        item.edSignature = key.signBase64(kPackage);
        item.byteLength = static_cast<int64_t>(kPackage.size());
        return item;
    }

    std::variant<Path, UpdateError> download(const AppcastReleaseItem& item) {
        return manager().downloadAndVerify(item, key.publicKeyBase64());
    }
};

TEST_F(AppUpdateManagerTest, TheCheckOffersOnlyANewerFirstItem) {
    // The package hosts are never contacted, since a check fetches the feed alone; reserved .test
    // names suffice.
    const std::string newer = feedItem("2.0", "https://h.test/z.tar.gz");
    server.file("/feed.xml", feedWith(newer + feedItem("1.0", "https://h.test/y.tar.gz")));
    // Version 2.0 is present but second. The result is still UpToDate, because only the first item
    // is weighed against the running 1.5.
    server.file("/older-first.xml", feedWith(feedItem("1.0", "https://h.test/y.tar.gz") + newer));
    server.redirect("/moved.xml", server.url("/feed.xml"));
    // Same server and same path, but over plain http, so the scheme is the only thing that can
    // cause the refusal.
    server.redirect("/to-http.xml", "http://127.0.0.1:" + std::to_string(server.port()) + "/feed.xml");

    const UpdateState offered = manager().checkForUpdates(server.url("/feed.xml"));
    ASSERT_TRUE(std::holds_alternative<UpdateStates::UpdateAvailable>(offered));
    EXPECT_EQ(std::get<UpdateStates::UpdateAvailable>(offered).item.shortVersion, "2.0");
    EXPECT_EQ(manager().checkForUpdates(server.url("/moved.xml")), offered);
    EXPECT_EQ(manager().checkForUpdates(server.url("/older-first.xml")), UpdateState(UpdateStates::UpToDate{"1.5"}));
    // A reply that is no usable feed has a different message from a request that fails in
    // transport: the two Chinese prefixes below and here differ in word order.
    EXPECT_EQ(manager().checkForUpdates(server.url("/missing.xml")),
              UpdateState(UpdateStates::Failed{"更新检查失败：服务器未返回有效的 Appcast"}));

    // Taken before the three failing checks so that the last line of this test can count the
    // requests they add.
    const std::vector<std::string> before = server.requests();
    const UpdateState toHttp = manager().checkForUpdates(server.url("/to-http.xml"));
    ASSERT_TRUE(std::holds_alternative<UpdateStates::Failed>(toHttp));
    const std::string& refused = std::get<UpdateStates::Failed>(toHttp).message;
    EXPECT_TRUE(refused.starts_with("检查更新失败：") && refused.find("Protocol \"http\"") != std::string::npos)
        << refused;
    // Expects nothing to listen on port 1 of the loopback address, which gives a failed
    // connection.
    const UpdateState closed = manager().checkForUpdates("https://127.0.0.1:1/feed.xml");
    ASSERT_TRUE(std::holds_alternative<UpdateStates::Failed>(closed));
    EXPECT_TRUE(std::get<UpdateStates::Failed>(closed).message.starts_with("检查更新失败：GET https://127.0.0.1:1/"));
    // A client that trusts only the system's authorities refuses the test certificate.
    const UpdateState untrusted = manager(makeCurlHttpClient()).checkForUpdates(server.url("/feed.xml"));
    EXPECT_TRUE(std::holds_alternative<UpdateStates::Failed>(untrusted));
    // Only the redirect is logged: the closed port is not this server, and the client refusing the
    // certificate stops in the TLS handshake, before it sends a request.
    EXPECT_EQ(server.requests().size(), before.size() + 1); // the redirect; nothing else was served
}

TEST_F(AppUpdateManagerTest, TheFeedAddressMustBeHttps) {
    // Plain http, text that is no URL and an empty setting all fall back to the default feed.
    for (const char* configured : {"http://h.test/appcast.xml", "not a url", ""}) {
        AppUpdateManager m({configured, "", "1", "1"}, {makeCurlHttpClient(), folder, [](const Path&) {}});
        EXPECT_EQ(m.configuredFeedURL(), AppUpdateManager::kDefaultFeedURL) << configured;
    }
    // Surrounding spaces are trimmed from the address, and a key of spaces alone counts as no key.
    // The reveal callback can stay empty because nothing is downloaded here.
    AppUpdateManager m({" https://h.test/appcast.xml ", " ", "1", "1"}, {makeCurlHttpClient(), folder, {}});
    EXPECT_EQ(m.configuredFeedURL(), "https://h.test/appcast.xml");
    EXPECT_EQ(m.configuredPublicKeyBase64(), std::nullopt);
}

TEST_F(AppUpdateManagerTest, AGoodPackageLandsInThePrivateFolderAndIsShown) {
    AppcastReleaseItem item = release("/dl/Zerva-2.0.tar.gz");
    // The digest must be accepted in upper case too.
    item.sha256 = Text::asciiUpper(*item.sha256);
    auto outcome = download(item);
    // The text after << is evaluated only when the assertion fails, so std::get<UpdateError> is
    // not reached while the variant holds a Path.
    ASSERT_TRUE(std::holds_alternative<Path>(outcome)) << std::get<UpdateError>(outcome).description;
    EXPECT_EQ(std::get<Path>(outcome), folder / "Zerva-2.0.tar.gz");
    EXPECT_EQ(readText(folder / "Zerva-2.0.tar.gz"), kPackage);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(revealed, std::vector<Path>{folder / "Zerva-2.0.tar.gz"});

    // Through an https redirect, and into a folder that was left open to others.
    ::chmod(folder.c_str(), 0755);
    AppcastReleaseItem moved = release("/dl/renamed.tar.gz");
    // The redirect needs the old address as its target, so it is registered before downloadURL is
    // overwritten.
    server.redirect("/latest", moved.downloadURL);
    moved.downloadURL = server.url("/latest");
    outcome = download(moved);
    ASSERT_TRUE(std::holds_alternative<Path>(outcome)) << std::get<UpdateError>(outcome).description;
    // The file name comes from the address in the item, not from where the redirect led, hence
    // latest and not renamed.tar.gz.
    EXPECT_EQ(std::get<Path>(outcome), folder / "latest");
    // The folder already existed with mode 0755, so the manager has to tighten it and not merely
    // create it privately.
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(AppUpdateManagerTest, RefusedPackagesAreNeverShown) {
    Ed25519TestKey otherKey;
    // One way to spoil a good release, with the error it must produce. The code also selects the
    // extra checks in the loop below.
    struct Case {
        const char* name;
        std::function<void(AppcastReleaseItem&)> change;
        std::string domain;
        int code;
    };
    const std::string http = "http://127.0.0.1:" + std::to_string(server.port());
    // An absent signature and an undecodable one share code 1002, while a well-formed signature by
    // another key gives 1003. Code 0 belongs to the HttpClient domain, where the transfer itself
    // fails.
    const std::vector<Case> cases = {
        {"bad hash", [](auto& i) { i.sha256 = std::string(64, 'a'); }, "AppUpdateManager", 1001},
        {"no signature", [](auto& i) { i.edSignature.reset(); }, "AppUpdateManager", 1002},
        {"signature not base64", [](auto& i) { i.edSignature = "@@@@"; }, "AppUpdateManager", 1002},
        {"other key's signature", [&](auto& i) { i.edSignature = otherKey.signBase64(kPackage); },
         "AppUpdateManager", 1003},
        {"plain http", [&](auto& i) { i.downloadURL = http + "/pkg/p.tar.gz"; }, "AppUpdateManager", 1004},
        {"not found", [&](auto& i) { i.downloadURL = server.url("/missing.tar.gz"); }, "AppUpdateManager", 1005},
        {"redirect to http",
         [&](auto& i) {
             // Registered when the case runs, after release() has published the package that the
             // redirect points to.
             server.redirect("/to-http", http + "/pkg/p.tar.gz");
             i.downloadURL = server.url("/to-http");
         },
         "HttpClient", 0},
        {"larger than announced", [](auto& i) { *i.byteLength -= 1; }, "AppUpdateManager", 1006},
        {"larger, length unknown",
         [&](auto& i) {
             // The response does not state its length, so the item's byteLength, one less than the
             // real size, is the only limit left to enforce.
             server.route("/stream.tar.gz", {200, kPackage, {}, true});
             i.downloadURL = server.url("/stream.tar.gz");
             *i.byteLength -= 1;
         },
         "AppUpdateManager", 1006},
    };
    for (const Case& c : cases) {
        AppcastReleaseItem item = release("/pkg/p.tar.gz");
        c.change(item);
        // Read after the change and before the download, so the difference is the traffic of this
        // download alone.
        const size_t requestsBefore = server.requests().size();
        auto outcome = download(item);
        ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome)) << c.name;
        const UpdateError& error = std::get<UpdateError>(outcome);
        EXPECT_EQ(error.domain, c.domain) << c.name << ": " << error.description;
        EXPECT_EQ(error.code, c.code) << c.name << ": " << error.description;
        if (c.code == 1004) {
            EXPECT_EQ(server.requests().size(), requestsBefore) << c.name; // no network at all
        }
        if (c.code == 0) { // refused by scheme, not by a failed connection
            EXPECT_NE(error.description.find("Protocol \"http\""), std::string::npos) << error.description;
        }
        if (c.code == 0 || c.code == 1006) { // nothing is left of a transfer that was stopped
            EXPECT_FALSE(std::filesystem::exists(folder / "to-http")) << c.name;
            // A default-constructed directory_iterator is the end, so the distance is the number
            // of entries. The iterator throws if the folder is missing, so these cases rely on it
            // having been created by then.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0) << c.name;
        }
        // Clears a package that a failed check may have left behind, which would spoil the count
        // of entries in a later case. Removing an absent file is not an error.
        std::filesystem::remove(folder / "p.tar.gz");
    }
    EXPECT_TRUE(revealed.empty());
    // The control: the same release without a change passes, so the refusals above came from the
    // changes.
    EXPECT_TRUE(std::holds_alternative<Path>(download(release("/pkg/p.tar.gz")))); // unchanged, accepted
}

TEST_F(AppUpdateManagerTest, KeysAndSignaturesAreCheckedBeforeAnythingIsShown) {
    AppcastReleaseItem item = release("/pkg/k.tar.gz");
    AppUpdateManager m = manager();
    // Valid base64, but one byte short of the 32 bytes of an Ed25519 public key. The error
    // therefore comes from the Crypto domain and not from the manager's own check for a missing
    // key.
    const std::string shortKey = Crypto::base64Encode(std::string(31, 'k'));
    for (const std::optional<std::string>& badKey : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
        auto outcome = m.downloadAndVerify(item, badKey);
        ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
        EXPECT_EQ(std::get<UpdateError>(outcome).code, 1002);
    }
    auto outcome = m.downloadAndVerify(item, shortKey);
    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    EXPECT_EQ(std::get<UpdateError>(outcome).domain, "Crypto");
    EXPECT_TRUE(revealed.empty());

    // RFC 8032 test 1: the empty message.
    const Path empty = dir.path() / "empty";
    writeText(empty, "");
    // Turns pairs of hex digits into raw bytes, so "d7" becomes the byte 215. The input needs an
    // even number of digits, or the last one would form a byte by itself.
    auto bytes = [](std::string_view hex) {
        std::string out;
        for (size_t i = 0; i < hex.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        return out;
    };
    const std::string publicKey = bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const std::string signature = bytes("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590"
                                        "a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    // A result of nullopt means no error. The function is static and works on a local file, so a
    // published test vector can be checked without a server.
    EXPECT_EQ(AppUpdateManager::verifyDownloadedFile(empty, std::nullopt, Crypto::base64Encode(signature),
                                                     Crypto::base64Encode(publicKey)),
              std::nullopt);
}

TEST_F(AppUpdateManagerTest, HostileFileNamesCannotAimOutsideTheFolder) {
    server.file("/", kPackage); // where libcurl sends "/p/..", having removed the dot segments
    // The last segment of each target decodes to something unfit as a file name: dot segments,
    // nothing at all, or text with a slash or a NUL byte. All of them must fall back to a name
    // made from the version.
    for (const char* target : {"/p/..", "/p/%2e%2e", "/p/..%2F..%2Fescaped", "/p/", "/p/%2Fetc%2Fpasswd", "/p/a%00b"}) {
        AppcastReleaseItem item = release(target);
        auto outcome = download(item);
        ASSERT_TRUE(std::holds_alternative<Path>(outcome)) << target << ": " << std::get<UpdateError>(outcome).description;
        EXPECT_EQ(std::get<Path>(outcome), folder / "Zerva-2.0.tar.gz") << target;
        // Each target yields the same fallback name, so the file is removed to let the next round
        // prove its own write and to leave the folder empty for the count below.
        std::filesystem::remove(folder / "Zerva-2.0.tar.gz");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0);
    // From cache/Zerva/updates, the decoded "../../escaped" would lead to cache/escaped.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache" / "escaped"));
    // A harmless name is kept after percent-decoding, so %20 becomes a space.
    EXPECT_EQ(AppUpdateManager::packageFileName("https://h.test/d/Zerva%202.tar.gz", "2"), "Zerva 2.tar.gz");
    // The version comes from the feed too, so its slashes are replaced: "../../x" becomes
    // ".._.._x".
    EXPECT_EQ(AppUpdateManager::packageFileName("https://h.test/", "../../x"), "Zerva-.._.._x.tar.gz");
}

TEST_F(AppUpdateManagerTest, ALinkInPlaceOfTheFolderIsRefused) {
    const Path elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Only the parent is created; the update folder's own place has to stay free for the link.
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::create_directory_symlink(elsewhere, folder);
    auto outcome = download(release("/pkg/l.tar.gz"));
    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    // The refusal comes from the file system layer, and the empty target folder shows that nothing
    // was written through the link.
    EXPECT_EQ(std::get<UpdateError>(outcome).domain, "FileSystem");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), {}), 0);
    EXPECT_TRUE(revealed.empty());
}

} // namespace
