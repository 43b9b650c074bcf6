// The view model's MCP server operations: what config.json holds after each, what the phones hear and
// what the run log says, with a scripted tool listing; a save or sync that returns after a delete.
#include "app/support/ChatTurnScripts.hpp"

#include <condition_variable>
#include <mutex>

namespace zerva::test {
namespace {

using Tools = std::vector<ZervaMCPToolDescriptor>;

ZervaMCPToolDescriptor tool(const std::string& name) {
    return {name, "", "{}"};
}

// A tool listing the test answers: each call waits until the test lets it go (or the view model stops
// it), then returns the scripted outcome.
class ScriptedListing {
public:
    // The call ignores which server is asked: one scripted outcome serves them all. It reaches
    // back into this object through a plain pointer, and the lock is given up only while it waits,
    // so the test can change the gate and the answer in the meantime.
    ZervaViewModel::MCPListTools fn() {
        return [this](const ZervaMCPServerConfig&, int seconds, std::stop_token stop)
                   -> MCPResult<Tools> {
            std::unique_lock lock(mutex_);
            // Counted before the wait, so a test can watch calls() to learn that a listing is
            // under way and act while it is still blocked.
            ++calls_;
            lastSeconds_ = seconds;
            changed_.notify_all();
            // The predicate sends spurious wake-ups and the notify above back to sleep. A stop
            // request ends the wait too, with nothing released, so a cancelled listing cannot hang
            // the test.
            if (held_) changed_.wait(lock, stop, [&] { return released_ > 0; });
            // One release pays for one call: with two calls waiting and two releases, the count
            // goes 2, 1, 0. After a stop it may already be 0 and must not go below.
            if (released_ > 0) --released_;
            // Read after the wait, so an answer() given while the call is blocked is the one
            // returned. A stopped call returns it as well.
            return outcome_;
        };
    }
    // There is no way back to an open gate: once held, each later call needs its own release().
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Counted rather than flagged, so a release may come before the call it is meant for.
        ++released_;
        changed_.notify_all();
    }
    void answer(MCPResult<Tools> outcome) {
        std::lock_guard lock(mutex_);
        outcome_ = std::move(outcome);
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int lastSeconds() {
        std::lock_guard lock(mutex_);
        return lastSeconds_;
    }

private:
    std::mutex mutex_;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any changed_;
    bool held_ = false;
    int released_ = 0;
    int calls_ = 0;
    int lastSeconds_ = 0;
    // A test that scripts nothing gets a successful listing without tools.
    MCPResult<Tools> outcome_ = Tools{};
};

class MCPViewModel : public ChatTest {
protected:
    // The second seam, the tool call, is left empty; the test that calls a tool sets both again.
    MCPViewModel() { vm().setMCPSeams({listing.fn(), {}}); }

    std::optional<ZervaMCPServerConfig> onDisk(const std::string& id) const {
        // A new ConfigStore for each look reads what was stored, not the copy the view model holds
        // in memory.
        for (const ZervaMCPServerConfig& server : ConfigStore().current().mcpServers)
            if (server.id == id) return server;
        return std::nullopt;
    }
    // Runs an operation with a done callback and waits for it.
    std::optional<std::string> await(const std::function<void(ZervaViewModel::MCPDone)>& start) {
        bool finished = false;
        std::optional<std::string> result;
        start([&](const std::optional<std::string>& error) {
            result = error;
            finished = true;
        });
        // If the callback does not come in time this expectation fails, yet nullopt is still
        // returned, the same value a success gives.
        EXPECT_TRUE(waitFor([&] { return finished; }));
        return result;
    }
    ZervaMCPServerConfig server(const std::string& id, bool enabled) const {
        ZervaMCPServerConfig s;
        s.id = id;
        s.name = "srv " + id;
        s.enabled = enabled;
        s.command = "does-not-matter";
        return s;
    }
    std::vector<Json> mcpEvents() const { return phoneEvents("mcp.updated"); }

    ScriptedListing listing;
};

TEST_F(MCPViewModel, SavingADisabledServerStoresItUnchangedAndContactsNothing) {
    ZervaMCPServerConfig off = server("a", false);
    off.cachedTools = {tool("kept")};
    EXPECT_EQ(await([&](auto done) { vm().upsertAndSyncMCPServer(off, done); }), std::nullopt);
    EXPECT_EQ(listing.calls(), 0);
    EXPECT_EQ(*onDisk("a"), off);
    EXPECT_EQ(vm().config().mcpServers, std::vector<ZervaMCPServerConfig>{off});
    EXPECT_EQ(mcpEvents(), std::vector<Json>{(Json{{"server_id", "a"}, {"action", "upserted"}})});
    EXPECT_EQ(vm().logs().front().level, PylonLogEntry::Level::success);
    // The newest log entry is at the front. Its count of 1 is the cached tool, since no listing
    // ran.
    EXPECT_EQ(vm().logs().front().message, "MCP 服务「srv a」已配置（1 个工具）");
}

TEST_F(MCPViewModel, AFailedListingIsStoredAsTheErrorWithTheOldToolsAndReturned) {
    ZervaMCPServerConfig on = server("a", true);
    on.cachedTools = {tool("old")};
    listing.answer(ZervaMCPClientError::processLaunchFailed("no such program"));
    const std::string description = ZervaMCPClientError::processLaunchFailed("no such program").description();
    // The server is saved although its listing failed: the caller gets the error text, and the
    // same text lands in lastError.
    EXPECT_EQ(await([&](auto done) { vm().upsertAndSyncMCPServer(on, done); }), description);
    EXPECT_EQ(listing.lastSeconds(), ZervaViewModel::kMCPListToolsSeconds);
    const ZervaMCPServerConfig stored = *onDisk("a");
    EXPECT_EQ(stored.lastError, description);
    EXPECT_EQ(stored.cachedTools, Tools{tool("old")});
    EXPECT_FALSE(stored.lastSyncedAt);
    EXPECT_EQ(vm().logs().front().level, PylonLogEntry::Level::warning);
    EXPECT_EQ(mcpEvents().back(), (Json{{"server_id", "a"}, {"action", "upserted"}}));
}

TEST_F(MCPViewModel, SyncKeepsToolsOnFailureAnnouncesOnlySuccessAndClearsTheError) {
    listing.answer(Tools{tool("t1"), tool("t2"), tool("t3")});
    ASSERT_EQ(await([&](auto done) { vm().upsertAndSyncMCPServer(server("a", true), done); }), std::nullopt);
    const ZervaMCPServerConfig first = *onDisk("a");
    ASSERT_TRUE(first.lastSyncedAt);
    // Taken after the save's own event, so the failed sync can be shown to add none.
    const size_t events = mcpEvents().size();

    listing.answer(ZervaMCPClientError::timeout("tools/list"));
    const std::string description = ZervaMCPClientError::timeout("tools/list").description();
    EXPECT_EQ(await([&](auto done) { vm().syncMCPServer("a", done); }), description);
    ZervaMCPServerConfig failed = *onDisk("a");
    EXPECT_EQ(failed.lastError, description);
    EXPECT_EQ(failed.cachedTools, first.cachedTools);
    EXPECT_EQ(failed.lastSyncedAt, first.lastSyncedAt);
    EXPECT_EQ(mcpEvents().size(), events);

    listing.answer(Tools{tool("t1"), tool("t2"), tool("t3")});
    EXPECT_EQ(await([&](auto done) { vm().syncMCPServer("a", done); }), std::nullopt);
    EXPECT_FALSE(onDisk("a")->lastError);
    EXPECT_EQ(mcpEvents().back(), (Json{{"server_id", "a"}, {"action", "synced"}}));
    EXPECT_EQ(vm().logs().front().message, "同步「srv a」成功：3 个工具");
}

TEST_F(MCPViewModel, UnknownIdsAndFailedCallsAnswerWithTheirTexts) {
    EXPECT_EQ(await([&](auto done) { vm().syncMCPServer("nobody", done); }), "未找到 MCP 服务");
    std::string output;
    vm().testMCPToolCall("nobody", "echo", Json::object(), [&](const std::string& text) { output = text; });
    // No wait here: for an unknown id the callback has run before testMCPToolCall returns.
    EXPECT_EQ(output, "未找到 MCP 服务");

    ASSERT_EQ(await([&](auto done) { vm().upsertAndSyncMCPServer(server("a", true), done); }), std::nullopt);
    int calls = 0;
    vm().setMCPSeams({listing.fn(), [&](const ZervaMCPServerConfig&, const std::string&, const Json& args,
                                        int seconds, std::stop_token) -> MCPResult<ZervaMCPClient::CallToolResult> {
                          ++calls;
                          EXPECT_EQ(seconds, ZervaViewModel::kMCPToolCallSeconds);
                          // The arguments choose the case: an empty object times out, {"x": 1}
                          // gets an answer marked as an error.
                          if (args.empty()) return ZervaMCPClientError::timeout("tools/call");
                          return ZervaMCPClient::CallToolResult{"boom", true};
                      }});
    output.clear();
    vm().testMCPToolCall("a", "echo", Json::object(), [&](const std::string& text) { output = text; });
    ASSERT_TRUE(waitFor([&] { return !output.empty(); }));
    EXPECT_EQ(output, "调用失败：" + ZervaMCPClientError::timeout("tools/call").description());
    // Cleared because the next wait takes a non-empty text as the sign that the answer has come.
    output.clear();
    vm().testMCPToolCall("a", "echo", Json{{"x", 1}}, [&](const std::string& text) { output = text; });
    ASSERT_TRUE(waitFor([&] { return !output.empty(); }));
    EXPECT_EQ(output, "boom"); // an error result reads like any other
    EXPECT_EQ(calls, 2);
}

TEST_F(MCPViewModel, APresetMountedTwiceIsOneEntryUnderThePresetsId) {
    const ZervaMCPPreset& git = ZervaMCPPreset::builtInPresets()[1];
    listing.answer(Tools{tool("git_status")});
    EXPECT_EQ(await([&](auto done) { vm().mountMCPPreset(git, done); }), std::nullopt);
    // The second mount fails to list, which shows that the entry is reused and still takes the
    // error.
    listing.answer(ZervaMCPClientError::timeout("tools/list"));
    EXPECT_TRUE(await([&](auto done) { vm().mountMCPPreset(git, done); })); // the failure reaches the caller
    ASSERT_EQ(ConfigStore().current().mcpServers.size(), 1u);
    const ZervaMCPServerConfig stored = *onDisk(git.id);
    EXPECT_EQ(stored.name, git.name);
    EXPECT_EQ(stored.arguments, git.arguments);
    EXPECT_TRUE(stored.enabled);
    EXPECT_TRUE(stored.requiresApproval);
    EXPECT_TRUE(stored.env.empty());
    EXPECT_TRUE(stored.lastError);
}

TEST_F(MCPViewModel, ASaveOrSyncThatReturnsAfterADeleteDoesNotBringTheServerBack) {
    listing.answer(Tools{tool("t")});
    ASSERT_EQ(await([&](auto done) { vm().upsertAndSyncMCPServer(server("a", true), done); }), std::nullopt);
    ASSERT_EQ(await([&](auto done) { vm().upsertAndSyncMCPServer(server("b", true), done); }), std::nullopt);
    listing.hold();

    // A save of "a" and a sync of "b" are listing when both servers are deleted.
    bool savedDone = false, syncedDone = false;
    std::optional<std::string> syncAnswer;
    vm().upsertAndSyncMCPServer(server("a", true), [&](const auto&) { savedDone = true; });
    vm().syncMCPServer("b", [&](const std::optional<std::string>& error) {
        syncAnswer = error;
        syncedDone = true;
    });
    // Four calls are the two saves above plus the save and the sync now blocked. Deleting earlier
    // could miss the moment the test is about.
    ASSERT_TRUE(waitFor([&] { return listing.calls() == 4; }));
    vm().deleteMCPServer("a");
    vm().deleteMCPServer("b");
    const size_t events = mcpEvents().size();
    listing.release();
    listing.release();
    ASSERT_TRUE(waitFor([&] { return savedDone && syncedDone; }));
    EXPECT_FALSE(onDisk("a"));
    EXPECT_FALSE(onDisk("b"));
    EXPECT_TRUE(vm().config().mcpServers.empty());
    // By the time it returns, the sync finds its server gone and answers as for an unknown id.
    EXPECT_EQ(syncAnswer, "未找到 MCP 服务");
    EXPECT_EQ(mcpEvents().size(), events); // nothing "upserted" or "synced" after the deletes

    // A save started after the delete stores the server again.
    listing.release();
    // The gate is still held; the release counted just above lets this listing through at once.
    EXPECT_EQ(await([&](auto done) { vm().upsertAndSyncMCPServer(server("a", true), done); }), std::nullopt);
    EXPECT_TRUE(onDisk("a"));
}

TEST_F(MCPViewModel, ASyncKeepsASwitchFlippedWhileItListed) {
    ASSERT_EQ(await([&](auto done) { vm().upsertAndSyncMCPServer(server("a", true), done); }), std::nullopt);
    listing.hold();
    listing.answer(Tools{tool("new")});
    bool done = false;
    vm().syncMCPServer("a", [&](const auto&) { done = true; });
    ASSERT_TRUE(waitFor([&] { return listing.calls() == 2; }));
    // The sync began with the server enabled. It has to put its tools into the entry as it is now,
    // since writing back its starting copy would switch the server on again.
    vm().toggleMCPServer("a", false);
    listing.release();
    ASSERT_TRUE(waitFor([&] { return done; }));
    const ZervaMCPServerConfig stored = *onDisk("a");
    EXPECT_FALSE(stored.enabled);
    EXPECT_EQ(stored.cachedTools, Tools{tool("new")});
}

TEST_F(MCPViewModel, ToggleDeleteAndExposureChangeOnlyTheirFieldAndTellThePhones) {
    ASSERT_EQ(await([&](auto done) { vm().upsertAndSyncMCPServer(server("a", true), done); }), std::nullopt);
    vm().toggleMCPServer("a", false);
    EXPECT_FALSE(onDisk("a")->enabled);
    EXPECT_EQ(listing.calls(), 1); // the switch lists nothing
    // No such server is stored, yet the switch is still announced, as the events below show.
    vm().toggleMCPServer("nobody", true);
    const ZervaMCPServerExposeConfig before = ConfigStore().current().mcpServerExpose;
    vm().updateMCPServerExpose([](ZervaMCPServerExposeConfig& e) { e.requireAuth = false; });
    ZervaMCPServerExposeConfig expected = before;
    expected.requireAuth = false;
    EXPECT_EQ(ConfigStore().current().mcpServerExpose, expected);
    vm().deleteMCPServer("a");
    EXPECT_FALSE(onDisk("a"));
    EXPECT_EQ(vm().logs().front().message, "已移除 MCP 服务");
    const std::vector<Json> events = mcpEvents();
    // Guards the iterator arithmetic below, which would step before the start with fewer than four
    // events.
    ASSERT_GE(events.size(), 4u);
    // The last four events, in the order of the calls; the save's earlier one is left out.
    EXPECT_EQ(std::vector<Json>(events.end() - 4, events.end()),
              (std::vector<Json>{{{"server_id", "a"}, {"enabled", false}, {"action", "toggled"}},
                                 {{"server_id", "nobody"}, {"enabled", true}, {"action", "toggled"}},
                                 {{"action", "expose_updated"}},
                                 {{"server_id", "a"}, {"action", "deleted"}}}));
}

} // namespace
} // namespace zerva::test
