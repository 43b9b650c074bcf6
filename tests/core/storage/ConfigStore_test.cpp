/*
 * Covers the life of `config.json` as ConfigStore manages it: creation on first start, backup and
 * replacement of a damaged file, changes, failed writes and files altered by other processes. Most
 * tests use the fixture's temporary data folder, and a second, short-lived ConfigStore stands for
 * a restart or another process, since it reads the same path with its own memory. Failures are
 * provoked through file system wrappers that refuse or disturb chosen operations and pass the rest
 * to the real one. Results are checked both in the store's memory and in the bytes on disk,
 * because the two may differ after a failed write.
 */
#include "core/storage/ConfigStore.hpp"
#include "platform/Dates.hpp"
#include "support/TempHome.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace zerva;
using zerva::testing::readText;
using zerva::testing::TempHome;
using zerva::testing::writeText;

namespace {

// The mask drops the file type bits, which st_mode also holds, so the result can be compared
// directly with 0600.
mode_t modeOf(const Path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Sorting is needed because a directory iterator promises no order.
std::vector<std::string> backups(const Path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        if (name.rfind("config.json.bak.", 0) == 0) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Fails the chosen operations on config.json, as a file we may not read or move would.
class FaultyFileSystem : public FileSystemWrapper {
public:
    explicit FaultyFileSystem(Path target)
        : FileSystemWrapper(makePosixFileSystem()), target_(std::move(target)) {}
    // The flags are read on every call, so a test can switch a failure on or off while a store is
    // already using this object.
    std::atomic<bool> failRead{false}, failCopy{false}, failRename{false}, failWrite{false};

    Result<std::string> readFile(const Path& p) override {
        if (failRead && p == target_) return denied(p);
        return FileSystemWrapper::readFile(p);
    }
    // The source path is compared here and in rename, not the destination. Saving config.json
    // elsewhere fails, while copying or moving another file still works.
    Status copyFileExclusive(const Path& f, const Path& t, mode_t m) override {
        if (failCopy && f == target_) return denied(f);
        return FileSystemWrapper::copyFileExclusive(f, t, m);
    }
    Status rename(const Path& f, const Path& t) override {
        if (failRename && f == target_) return denied(f);
        return FileSystemWrapper::rename(f, t);
    }
    Status writeFileAtomic(const Path& p, std::string_view d, mode_t m) override {
        if (failWrite && p == target_) return denied(p);
        return FileSystemWrapper::writeFileAtomic(p, d, m);
    }

private:
    // The path is part of the message, which lets a test look for it in the error that the store
    // reports.
    static Status denied(const Path& p) {
        return Status::error(Status::Code::permissionDenied, "open " + p.string() + ": Permission denied");
    }
    // Hides the wrapper's own member of the same name, which is why the overrides forward through
    // FileSystemWrapper:: instead of through target_.
    Path target_;
};

class ConfigStoreTest : public ::testing::Test {
protected:
    // Members are built in the order of declaration, so home must stay first: root is taken from
    // it and file from root.
    TempHome home;
    Path root = home.dataRoot();
    Path file = root / "config.json";
};

} // namespace

TEST_F(ConfigStoreTest, FirstStartWritesAFreshOwnerOnlyDocument) {
    // Construction alone writes the document; no change is needed for the file to exist.
    ConfigStore store;
    EXPECT_EQ(store.baseDirectory(), root);
    EXPECT_EQ(store.configURL(), file);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_TRUE(backups(root).empty());

    std::string text = readText(file);
    Json j = Json::parse(text);
    EXPECT_EQ(text, j.dump(2) + "\n"); // indented, one member per line, keys sorted at every level
    EXPECT_EQ(j.size(), 16u);
    EXPECT_EQ(j["port"], 18787);
    EXPECT_EQ(j["pairingToken"].get<std::string>().size(), 28u);
    EXPECT_EQ(j["e2eePrivateKeyBase64"].get<std::string>().size(), 44u);
    EXPECT_EQ(j["safetyPolicy"].get<SafetyPolicy>(), SafetyPolicy{});
    EXPECT_EQ(j["mcpServerExpose"]["exposedToolNames"], Json(ZervaMCPServerExposeConfig::allToolNames()));
    EXPECT_EQ(j["agents"].size(), AgentProfile::defaultProfiles().size());

    ZervaConfig first = store.current();
    EXPECT_FALSE(first.e2eePublicKeyBase64().empty());
    EXPECT_EQ(ConfigStore().current(), first); // a restart reads back the same document
}

TEST_F(ConfigStoreTest, DamagedFileIsBackedUpAndReplaced) {
    // The old token has the full 28 characters, so a length check can't tell it from a new one.
    // Only the comparison shows that nothing of the damaged document was carried over.
    const std::string oldToken = "OLDTOKENOLDTOKENOLDTOKENOLDT";
    // Damage is more than broken syntax. A port given as a string, a wrong type one level down, or
    // an array at the top each rejects the whole document, even though the token in two of these
    // cases could be read.
    const std::string cases[] = {
        "{ this is not json",
        R"({"pairingToken": ")" + oldToken + R"(", "port": "18787"})",
        R"({"pairingToken": ")" + oldToken + R"(", "accountSync": {"hasPassword": "yes"}})",
        "[1, 2, 3]",
        "\xff\xfe not text",
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        // Clearing the folder keeps backups of the previous case from being counted in this one.
        std::filesystem::remove_all(root);
        writeText(file, bytes);
        ConfigStore store;
        auto saved = backups(root);
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(readText(root / saved[0]), bytes);
        EXPECT_EQ(modeOf(root / saved[0]), 0600u);
        ZervaConfig fresh = store.current();
        EXPECT_NE(fresh.pairingToken, oldToken);
        EXPECT_EQ(fresh.pairingToken.size(), 28u);
        // The file on disk and the store's memory must hold the same new document, or the token
        // would change at the next start.
        EXPECT_EQ(ZervaConfig::fromJson(Json::parse(readText(file))), fresh);
        EXPECT_EQ(modeOf(file), 0600u);
        // Said once, with the backup's name, for the start's log line.
        ASSERT_TRUE(store.keptAside());
        ASSERT_TRUE(store.keptAside()->backup);
        EXPECT_EQ(store.keptAside()->backup->filename(), saved[0]);
        EXPECT_FALSE(store.keptAside()->reason.empty());
        const std::string text = ConfigStore::keptAsideText(*store.keptAside());
        // The text shown to the user has to say that the file was saved under the backup's name,
        // and the next check requires it to mention the pairing token, which has changed.
        EXPECT_NE(text.find("已另存为 " + saved[0]), std::string::npos) << text;
        EXPECT_NE(text.find("配对令牌"), std::string::npos) << text;
        EXPECT_FALSE(ConfigStore().keptAside()) << "the next start finds its own file";
    }
}

TEST_F(ConfigStoreTest, BackupNameTakenInTheSameSecondUsesTheNextFreeName) {
    // Earlier backups for every second this test can run in, so the store's name is always taken.
    const int64_t now = Dates::unixWholeSeconds(Dates::now());
    // Sixty names are taken, from now to now + 59. With the one the store adds, 61 backups are
    // expected.
    for (int64_t s = now; s < now + 60; ++s)
        writeText(root / ("config.json.bak." + std::to_string(s)), "earlier");
    writeText(file, "damaged");
    ConfigStore store;
    auto saved = backups(root);
    ASSERT_EQ(saved.size(), 61u);
    std::vector<std::string> numbered;
    for (const auto& name : saved) {
        // The contents tell the new backup from the prepared ones, since its name depends on the
        // second in which the store started.
        if (readText(root / name) == "earlier") continue;
        numbered.push_back(name);
    }
    ASSERT_EQ(numbered.size(), 1u);
    EXPECT_EQ(numbered[0].substr(numbered[0].size() - 2), ".1");
    EXPECT_EQ(readText(root / numbered[0]), "damaged");
}

TEST_F(ConfigStoreTest, UnreadableFileIsMovedAsideBeforeTheReset) {
    writeText(file, R"({"pairingToken": "mine"})");
    // The wide mode is set on purpose, so the later check for 0600 shows that the backup was
    // narrowed even though it was moved and not written anew.
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    auto fs = std::make_shared<FaultyFileSystem>(file);
    fs->failRead = true;
    // With reading and copying both refused, a rename is the one way left to keep the bytes. The
    // content is valid JSON, so the reset comes from the failed read alone.
    fs->failCopy = true;
    ConfigStore store(std::nullopt, fs);
    auto saved = backups(root);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(readText(root / saved[0]), R"({"pairingToken": "mine"})");
    EXPECT_EQ(modeOf(root / saved[0]), 0600u);
    EXPECT_NE(store.current().pairingToken, "mine");
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(ConfigStoreTest, FileIsNeverReplacedUntilItsBytesAreSaved) {
    writeText(file, "unreadable bytes");
    auto fs = std::make_shared<FaultyFileSystem>(file);
    fs->failRead = true;
    fs->failCopy = true;
    // Now the rename fails as well, so the bytes can't be saved by any route. The store must leave
    // the file alone, even when a change asks for a write.
    fs->failRename = true;
    ConfigStore store(std::nullopt, fs);
    store.update([](ZervaConfig& c) { c.port = 9100; });
    EXPECT_EQ(readText(file), "unreadable bytes");
    EXPECT_TRUE(backups(root).empty());
    EXPECT_NE(store.current().port, 9100); // a change that could not be written is taken back

    // Rename still fails, but reading and copying work again. The next change must first make the
    // backup it owed and only then write port 9200.
    fs->failCopy = false;
    fs->failRead = false;
    store.update([](ZervaConfig& c) { c.port = 9200; });
    auto saved = backups(root);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(readText(root / saved[0]), "unreadable bytes");
    EXPECT_EQ(Json::parse(readText(file))["port"], 9200);
}

TEST_F(ConfigStoreTest, AFailedChangeIsRolledBackAndNeverWrittenByTheNextOne) {
    // A working store creates a valid file first, so the faulty one starts from a good document
    // and only its later writes fail.
    ConfigStore store;
    std::string before = readText(file);
    auto fs = std::make_shared<FaultyFileSystem>(file);
    ConfigStore faulty(std::nullopt, fs);
    fs->failWrite = true;
    // The returned document is the one in force after the rollback, so it lacks the workspace that
    // was just added.
    ZervaConfig answered = faulty.update([](ZervaConfig& c) { c.workspaces.push_back("/failed"); });
    EXPECT_TRUE(answered.workspaces.empty());
    EXPECT_TRUE(faulty.current().workspaces.empty());
    EXPECT_TRUE(faulty.snapshot()->workspaces.empty());
    EXPECT_FALSE(faulty.writeStatus().ok());
    ZervaConfig replacement = faulty.current();
    replacement.machineName = "replaced";
    faulty.replace(replacement);
    EXPECT_NE(faulty.current().machineName, "replaced");
    EXPECT_EQ(readText(file), before);

    // Unlike update, change also hands back the status of this very write, so a caller needn't ask
    // writeStatus afterwards.
    const auto [refused, written] = faulty.change([](ZervaConfig& c) { c.workspaces.push_back("/again"); });
    EXPECT_FALSE(written.ok());
    EXPECT_TRUE(refused.workspaces.empty());

    fs->failWrite = false;
    const ConfigStore::Change next = faulty.change([](ZervaConfig& c) { c.workspaces.push_back("/next"); });
    EXPECT_TRUE(next.written.ok());
    // Just "/next" may be there. If a refused change had stayed in memory, "/failed" or "/again"
    // would be written along with it.
    EXPECT_EQ(next.config.workspaces, std::vector<std::string>{"/next"});
    EXPECT_TRUE(faulty.writeStatus().ok());
    EXPECT_EQ(Json::parse(readText(file))["workspaces"], Json::array({"/next"}));
}

TEST_F(ConfigStoreTest, AChangeKeptOnFailureIsReportedAndWrittenAgainAtDestruction) {
    ConfigStore{};
    auto fs = std::make_shared<FaultyFileSystem>(file);
    // Declared outside the block because the listener refers to it and the store's destructor can
    // still write, and so still report, at the end of the block.
    std::vector<std::string> reported;
    {
        ConfigStore faulty(std::nullopt, fs);
        faulty.setOnWriteError([&](const Status& failure) { reported.push_back(failure.message()); });
        EXPECT_TRUE(faulty.writeStatus().ok());
        fs->failWrite = true;
        // With keep, the change stays in memory although the write failed, which leaves something
        // for flush and the destructor to write again.
        faulty.update([](ZervaConfig& c) { c.machineName = "kept"; }, ConfigStore::OnFailedWrite::keep);
        EXPECT_EQ(faulty.current().machineName, "kept");
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_NE(reported[0].find(file.string()), std::string::npos) << reported[0];
        EXPECT_EQ(faulty.writeStatus().message(), reported[0]);
        // The retry fails too and is reported a second time, which makes two reports.
        EXPECT_FALSE(faulty.flush().ok());
        EXPECT_EQ(reported.size(), 2u);
        // Cleared just before the store is destroyed, so the destructor's write succeeds. The
        // count of two after the block shows that this adds no report.
        fs->failWrite = false;
    }
    EXPECT_EQ(Json::parse(readText(file))["machineName"], "kept");
    EXPECT_EQ(reported.size(), 2u);
}

TEST_F(ConfigStoreTest, LoadRemovesTemporariesOfInterruptedWrites) {
    ConfigStore{};
    // Two minutes back makes these files look abandoned. The one written afterwards keeps its
    // current time and must survive for that reason alone.
    const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    // All three are equally old, so the name decides: only the first has both this store's file
    // name and the suffix form of a real temporary.
    for (const char* name :
         {".config.json.tmp-1a2b3c4d", ".config.json.tmp-keep", ".spaces.json.tmp-1a2b3c4d"}) {
        writeText(root / name, "{\"pairingTo");
        std::filesystem::last_write_time(root / name, longAgo);
    }
    // A write another process (the gateway, the desktop app) has in flight right now.
    writeText(root / ".config.json.tmp-00ff00ff", "{\"pairingTo");
    ConfigStore store;
    EXPECT_FALSE(std::filesystem::exists(root / ".config.json.tmp-1a2b3c4d"));
    EXPECT_TRUE(std::filesystem::exists(root / ".config.json.tmp-keep"));
    EXPECT_TRUE(std::filesystem::exists(root / ".config.json.tmp-00ff00ff"));
    // The folder is shared with the rooms file, whose writer is another store (or process).
    EXPECT_TRUE(std::filesystem::exists(root / ".spaces.json.tmp-1a2b3c4d"));
}

TEST_F(ConfigStoreTest, MissingBuiltInProfilesAreMergedInMemoryOnly) {
    const auto builtIns = AgentProfile::defaultProfiles();
    ASSERT_GE(builtIns.size(), 3u);
    Json custom = Json{{"id", "mine"}, {"kind", "customAgent"}};
    // A stored copy of the third built-in under another display name shows two things: the stored
    // version wins, and the merge doesn't add that id again.
    Json renamed = builtIns[2];
    renamed["displayName"] = "Renamed";
    Json doc = {{"agents", Json::array({custom, renamed})}, {"pairingToken", "tok"}};
    const std::string bytes = doc.dump(2);
    writeText(file, bytes);

    ConfigStore store;
    auto agents = store.current().agents;
    ASSERT_EQ(agents.size(), builtIns.size() + 1);
    EXPECT_EQ(agents[0].id, "mine");
    EXPECT_EQ(agents[1].id, builtIns[2].id);
    EXPECT_EQ(agents[1].displayName, "Renamed");
    std::vector<std::string> rest, expected;
    // The first two entries are the file's own and keep their order. The missing built-ins follow
    // in their default order without index 2, so the total is the number of built-ins plus one.
    for (size_t i = 2; i < agents.size(); ++i)
        rest.push_back(agents[i].id);
    for (size_t i = 0; i < builtIns.size(); ++i)
        if (i != 2) expected.push_back(builtIns[i].id);
    EXPECT_EQ(rest, expected);
    EXPECT_EQ(readText(file), bytes); // not written until the next change
    EXPECT_TRUE(backups(root).empty());

    // An empty change is enough to write the merged list to disk.
    store.update([](ZervaConfig&) {});
    EXPECT_EQ(Json::parse(readText(file))["agents"].size(), builtIns.size() + 1);
}

TEST_F(ConfigStoreTest, MissingKeysGetNewValuesOnEveryStartUntilWritten) {
    writeText(file, R"({"port": 9000})");
    // Each store fills the missing keys with new random values but leaves the valid file alone, so
    // the pairing token differs between starts until some change is written.
    ZervaConfig a = ConfigStore().current();
    ZervaConfig b = ConfigStore().current();
    EXPECT_EQ(a.port, 9000);
    EXPECT_NE(a.pairingToken, b.pairingToken);
    EXPECT_NE(a.pylonID, b.pylonID);
    EXPECT_EQ(a.agents, AgentProfile::defaultProfiles()); // no key: the built-ins once each
    EXPECT_EQ(readText(file), R"({"port": 9000})");
}

TEST_F(ConfigStoreTest, UpdateRewritesAndNarrowsTheFileEvenWithoutChange) {
    ConfigStore store;
    // The extra newlines and the wide mode are differences that only a rewrite can remove. The
    // update changes no setting and must still write the document and restore 0600.
    writeText(file, readText(file) + "\n\n");
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    ZervaConfig result = store.update([](ZervaConfig&) {});
    EXPECT_EQ(readText(file), dumpPretty(result.toJson()));
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(ConfigStoreTest, CopiesAreIndependentAndReplaceWrites) {
    ConfigStore store;
    ZervaConfig copy = store.current();
    // current() hands out a copy, so this edit reaches the store only through replace.
    copy.port = 1;
    EXPECT_EQ(store.current().port, 18787);
    store.replace(copy);
    EXPECT_EQ(store.current().port, 1);
    EXPECT_EQ(ConfigStore().current(), copy);
}

TEST_F(ConfigStoreTest, ConcurrentUpdatesAreSerialised) {
    ConfigStore store;
    std::vector<std::thread> threads;
    // Four threads add 25 distinct names each. If two updates started from the same document, one
    // addition would be lost and the total would fall below 100, in memory or in the file read
    // back at the end.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i)
                store.update([&](ZervaConfig& c) { c.workspaces.push_back(std::to_string(t * 100 + i)); });
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(store.current().workspaces.size(), 100u);
    EXPECT_EQ(ConfigStore().current().workspaces.size(), 100u);
}

TEST_F(ConfigStoreTest, GivenFolderIsCreatedAndUsed) {
    // Two levels are missing here, so the store has to create the parent folder as well, and it
    // must not touch the default folder.
    Path other = home.path() / "elsewhere" / "deep";
    ConfigStore store(other);
    EXPECT_EQ(store.configURL(), other / "config.json");
    EXPECT_TRUE(std::filesystem::exists(other / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(ConfigStore::defaultDirectory(), root);
}

TEST_F(ConfigStoreTest, AChangeLandsOnWhatAnotherProcessStoredAndEveryChangeIsTold) {
    ConfigStore store;
    int told = 0;
    // The listener calls back into the store, so it can't be run while a non-recursive lock that
    // current() needs is held; that would hang.
    store.setOnChange([&] {
        ++told;
        (void)store.current(); // the listener may call the store
    });
    store.update([](ZervaConfig&) {});
    EXPECT_EQ(told, 0); // nothing changed

    ConfigStore().update([](ZervaConfig& c) { c.machineName = "set elsewhere"; }); // another process
    // The store's memory is stale at this point. It must take in the stored machine name before
    // applying the port, and the two differences together count as one notification.
    store.update([](ZervaConfig& c) { c.port = 1234; });
    EXPECT_EQ(told, 1);
    EXPECT_EQ(store.current().machineName, "set elsewhere");
    EXPECT_EQ(ConfigStore().current().machineName, "set elsewhere"); // not written back stale
    EXPECT_EQ(ConfigStore().current().port, 1234);

    ConfigStore().update([](ZervaConfig& c) { c.port = 4321; });
    EXPECT_TRUE(store.reload());
    EXPECT_EQ(told, 2);
    EXPECT_EQ(store.current().port, 4321);
    EXPECT_FALSE(store.reload()); // the file this store last read
    EXPECT_EQ(told, 2);

    // A file another process left damaged is not taken; the next change replaces it with the live document.
    writeText(file, "{\"pairingTo");
    EXPECT_FALSE(store.reload());
    EXPECT_EQ(store.current().port, 4321);
    // The port differs from the live 4321 so that the replacement counts as a change and raises
    // the count to three.
    ZervaConfig replaced = store.current();
    replaced.port = 2000;
    store.replace(replaced);
    EXPECT_EQ(told, 3);
    EXPECT_EQ(ConfigStore().current().port, 2000);
}

namespace {

// Puts another program's version of the file in place the moment the store's write of it lands.
class ReplacedAfterWrite : public FileSystemWrapper {
public:
    ReplacedAfterWrite() : FileSystemWrapper(makePosixFileSystem()) {}
    Result<FileStamp> writePiecesStamped(const Path& p, const std::vector<std::string_view>& pieces,
                                         mode_t m) override {
        Result<FileStamp> written = target_->writePiecesStamped(p, pieces, m);
        // The hook is emptied before it is called, so it runs for one write only; otherwise the
        // next update would have its file replaced too. The stamp returned still belongs to the
        // store's own write and not to the file now in place.
        if (written && replace) std::exchange(replace, nullptr)(p);
        return written;
    }
    std::function<void(const Path&)> replace;
};

} // namespace

TEST_F(ConfigStoreTest, AFileReplacedTheMomentItsWriteLandsIsReadAtTheNextChange) {
    auto fs = std::make_shared<ReplacedAfterWrite>();
    ConfigStore store(root, fs);
    // Set after construction, because the constructor writes the first document and would have
    // used up the hook.
    fs->replace = [](const Path&) { ConfigStore().update([](ZervaConfig& c) { c.machineName = "theirs"; }); };
    store.update([](ZervaConfig& c) { c.port = 1234; });
    // The store has to notice that the file no longer carries the stamp of its last write, read it
    // again, and put port 4321 on top of "theirs". If it looked up the stamp separately after
    // writing, it would take the foreign file for its own and overwrite the name.
    store.update([](ZervaConfig& c) { c.port = 4321; });
    const ZervaConfig stored = ConfigStore().current();
    EXPECT_EQ(stored.machineName, "theirs");
    EXPECT_EQ(stored.port, 4321);
}
