// MCP server operations: mounting, saving, syncing, switching, deleting and trying the outside tool
// servers, and the built-in server's policy. Every change is one configuration update, then "mcp.updated"
// to every connected phone.
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Dates.hpp"

#include <algorithm>

namespace zerva {
namespace {

// Saving an enabled server and syncing an existing one share a path: the tool listing runs on a
// copy of the entry in a work_ task, then hop hands the result to a store step that updates
// configStore_ and passes the outcome to setConfig. Since a server can be deleted during the
// listing, both flows note mcpDeletionCount beforehand and compare it before storing. Switching,
// deleting and policy changes write at once, without a task. A trial tool call also uses a task
// and a hop but changes no configuration.
constexpr const char* kMCPSource = "MCP";
constexpr const char* kServerNotFound = "未找到 MCP 服务";

// The pointer leads into the caller's vector, so it holds only until that vector is changed or
// replaced; nullptr means that no entry has this id.
ZervaMCPServerConfig* findServer(std::vector<ZervaMCPServerConfig>& servers, const std::string& id) {
    auto it = std::find_if(servers.begin(), servers.end(),
                           [&](const ZervaMCPServerConfig& s) { return s.id == id; });
    return it == servers.end() ? nullptr : &*it;
}

// What one listing learnt, recorded on a server entry.
void recordListing(ZervaMCPServerConfig& server,
                   const MCPResult<std::vector<ZervaMCPToolDescriptor>>& tools) {
    // Success replaces the tools, stamps the time and clears the old error. Failure records only
    // the error: an entry with 4 cached tools whose next listing times out keeps those 4 and its
    // earlier sync time.
    if (tools) {
        server.cachedTools = tools.value();
        server.lastSyncedAt = Dates::now();
        server.lastError.reset();
    } else {
        server.lastError = tools.error().description();
    }
}

// An injected listing wins over the real client. The function is returned by value, so a running
// task keeps its own copy even if setMCPSeams replaces the seams meanwhile.
ZervaViewModel::MCPListTools listingOf(const ZervaViewModel::MCPSeams& seams) {
    if (seams.listTools) return seams.listTools;
    return [](const ZervaMCPServerConfig& server, int seconds, std::stop_token stop) {
        return ZervaMCPClient::listTools(server, seconds, stop);
    };
}

std::optional<std::string> errorOf(const MCPResult<std::vector<ZervaMCPToolDescriptor>>& tools) {
    if (tools) return std::nullopt;
    return tools.error().description();
}

} // namespace

void ZervaViewModel::setMCPSeams(MCPSeams seams) {
    mcpSeams_ = std::move(seams);
}

// The payload's "action" tells the receiver which change happened: upserted, synced, toggled,
// deleted or expose_updated.
void ZervaViewModel::broadcastMCPUpdated(Json payload) {
    router_->broadcastInteractionEvent("mcp.updated", std::nullopt, payload);
}

// An id that was never deleted counts as 0. Only a change in the count between two readings
// matters, not its size.
uint64_t ZervaViewModel::mcpDeletionCount(const std::string& id) const {
    auto it = mcpDeletions_.find(id);
    return it == mcpDeletions_.end() ? 0 : it->second;
}

// The entry takes the preset's own id, so mounting the same preset again replaces the stored entry
// instead of adding a second one.
void ZervaViewModel::mountMCPPreset(const ZervaMCPPreset& preset, MCPDone done) {
    ZervaMCPServerConfig server;
    server.id = preset.id;
    server.name = preset.name;
    server.transport = preset.transport;
    server.command = preset.command;
    server.arguments = preset.arguments;
    server.enabled = true;
    server.requiresApproval = true;
    upsertAndSyncMCPServer(std::move(server), std::move(done));
}

void ZervaViewModel::upsertAndSyncMCPServer(ZervaMCPServerConfig server, MCPDone done) {
    // A count is needed because a new server is not in the configuration yet, so its absence there
    // would not reveal a deletion. Example: the count is 0 here, deleteMCPServer raises it to 1
    // during the listing, and store sees 1 against 0 and writes nothing.
    const uint64_t deletions = mcpDeletionCount(server.id);
    auto store = [this, deletions, done](const ZervaMCPServerConfig& copy, const std::optional<std::string>& error) {
        // Deleted while its tools were listed: the delete stands.
        if (mcpDeletionCount(copy.id) == deletions) {
            // The stored entry is replaced whole, or appended if its id is new. This also happens
            // after a failed listing: the server is kept with its lastError, and the log line
            // becomes a warning.
            setConfig(configStore_->update([&](ZervaConfig& config) {
                if (ZervaMCPServerConfig* stored = findServer(config.mcpServers, copy.id))
                    *stored = copy;
                else
                    config.mcpServers.push_back(copy);
            }));
            broadcastMCPUpdated({{"server_id", copy.id}, {"action", "upserted"}});
            appendLog(error ? PylonLogEntry::Level::warning : PylonLogEntry::Level::success, kMCPSource,
                      "MCP 服务「" + copy.name + "」已配置（" + std::to_string(copy.cachedTools.size()) +
                          " 个工具）");
        }
        // Called even when a deletion kept the entry from being stored; the argument reports only
        // how the listing went.
        if (done) done(error);
    };
    // A disabled server is never contacted: it is stored with whatever tools the caller passed,
    // and done runs before this method returns.
    if (!server.enabled) {
        store(server, std::nullopt);
        return;
    }
    MCPListTools list = listingOf(mcpSeams_);
    // The task works on its own copy of the server, and the lambda is mutable because
    // recordListing writes into that copy. The configuration and the deletion counts are touched
    // only in store, which is reached through hop.
    work_.start([hop = hopper(), list, server = std::move(server), store](std::stop_token stop) mutable {
        auto tools = list(server, kMCPListToolsSeconds, stop);
        // A stopped task drops its result here, so neither store nor done runs.
        if (stop.stop_requested()) return;
        recordListing(server, tools);
        hop([store, server, error = errorOf(tools)] { store(server, error); });
    });
}

void ZervaViewModel::syncMCPServer(const std::string& id, MCPDone done) {
    ZervaMCPServerConfig* found = findServer(config_.mcpServers, id);
    if (found == nullptr) {
        if (done) done(std::string(kServerNotFound));
        return;
    }
    const uint64_t deletions = mcpDeletionCount(id);
    auto store = [this, id, deletions, done](const MCPResult<std::vector<ZervaMCPToolDescriptor>>& tools) {
        std::optional<std::string> error = errorOf(tools);
        // These are filled inside the update callback and used after it. The name and tool count
        // are copied out because the entry pointer leads into the store's configuration and must
        // not outlive the callback.
        bool stored = false;
        size_t toolCount = 0;
        std::string name;
        if (mcpDeletionCount(id) == deletions) {
            // Only what the listing learnt: a switch flipped meanwhile stays as it is.
            setConfig(configStore_->update([&](ZervaConfig& config) {
                ZervaMCPServerConfig* entry = findServer(config.mcpServers, id);
                if (entry == nullptr) return;
                recordListing(*entry, tools);
                stored = true;
                toolCount = entry->cachedTools.size();
                name = entry->name;
            }));
        }
        // Reached when the server was deleted during the listing or its entry is gone; the caller
        // hears "not found" even if the listing itself succeeded.
        if (!stored) {
            if (done) done(std::string(kServerNotFound));
            return;
        }
        // Only a successful listing is announced and logged here; a failure is recorded in the
        // entry and reaches the caller through done.
        if (!error) {
            broadcastMCPUpdated({{"server_id", id}, {"action", "synced"}});
            appendLog(PylonLogEntry::Level::success, kMCPSource,
                      "同步「" + name + "」成功：" + std::to_string(toolCount) + " 个工具");
        }
        if (done) done(error);
    };
    MCPListTools list = listingOf(mcpSeams_);
    // The entry is copied into the task because found points into config_, which a later setConfig
    // replaces while the listing is still running.
    work_.start([hop = hopper(), list, server = *found, store](std::stop_token stop) {
        auto tools = list(server, kMCPListToolsSeconds, stop);
        if (stop.stop_requested()) return;
        hop([store, tools = std::move(tools)] { store(tools); });
    });
}

void ZervaViewModel::toggleMCPServer(const QString& id, bool enabled) {
    const std::string key = id.toStdString();
    setConfig(configStore_->update([&](ZervaConfig& config) {
        // Only the switch changes: cached tools, sync time and last error stay, and no listing is
        // started.
        if (ZervaMCPServerConfig* server = findServer(config.mcpServers, key)) server->enabled = enabled;
    }));
    broadcastMCPUpdated({{"server_id", key}, {"enabled", enabled}, {"action", "toggled"}});
}

void ZervaViewModel::deleteMCPServer(const QString& id) {
    const std::string key = id.toStdString();
    // Counted whether or not an entry has this id, so that a first save still listing its tools is
    // cancelled too.
    ++mcpDeletions_[key];
    setConfig(configStore_->update([&](ZervaConfig& config) {
        std::erase_if(config.mcpServers, [&](const ZervaMCPServerConfig& s) { return s.id == key; });
    }));
    broadcastMCPUpdated({{"server_id", key}, {"action", "deleted"}});
    appendLog(PylonLogEntry::Level::info, kMCPSource, "已移除 MCP 服务");
}

// Runs one tool with the configuration held at the time of the click. The outcome goes to done as
// plain text and is not recorded on the server entry.
void ZervaViewModel::testMCPToolCall(const std::string& serverID, const std::string& toolName,
                                     const Json& arguments, std::function<void(const std::string&)> done) {
    ZervaMCPServerConfig* found = findServer(config_.mcpServers, serverID);
    if (found == nullptr) {
        if (done) done(kServerNotFound);
        return;
    }
    MCPCallTool call = mcpSeams_.callTool;
    if (!call)
        call = [](const ZervaMCPServerConfig& s, const std::string& tool, const Json& args, int seconds,
                  std::stop_token stop) { return ZervaMCPClient::callTool(s, tool, args, seconds, stop); };
    work_.start([hop = hopper(), call, server = *found, toolName, arguments,
                 done = std::move(done)](std::stop_token stop) {
        auto result = call(server, toolName, arguments, kMCPToolCallSeconds, stop);
        if (stop.stop_requested()) return;
        // An error result reads like any other: its text is what the user wants to see.
        std::string output = result ? result->text : "调用失败：" + result.error().description();
        // done is called through hop, not from the task; a stopped task has already returned above
        // without calling it.
        if (done) hop([done, output] { done(output); });
    });
}

// The change is applied to the store's configuration inside the update, so the caller edits
// current values, not a copy that may have aged. The payload has no server_id because no listed
// server is concerned.
void ZervaViewModel::updateMCPServerExpose(const std::function<void(ZervaMCPServerExposeConfig&)>& change) {
    setConfig(configStore_->update([&](ZervaConfig& config) { change(config.mcpServerExpose); }));
    broadcastMCPUpdated({{"action", "expose_updated"}});
}

// Starts from a copy of config_ and ends in setConfig alone, so configStore_ is not written. The
// three entries show two servers synced 8 minutes ago and a disabled one with an error.
void ZervaViewModel::applyDemoMCPState() {
    ZervaConfig config = config_;
    const Timestamp synced = Dates::now() - std::chrono::minutes(8);
    auto tool = [](std::string name, std::string description) {
        return ZervaMCPToolDescriptor{std::move(name), std::move(description), "{\"type\":\"object\"}"};
    };
    ZervaMCPServerConfig filesystem;
    filesystem.id = "filesystem";
    filesystem.name = "Filesystem 文件工具";
    filesystem.enabled = true;
    filesystem.command = "npx";
    filesystem.arguments = {"-y", "@modelcontextprotocol/server-filesystem", "~/Projects"};
    filesystem.requiresApproval = true;
    filesystem.cachedTools = {tool("read_file", "Read a file"), tool("write_file", "Write a file"),
                              tool("list_directory", "List a folder"), tool("search_files", "")};
    filesystem.lastSyncedAt = synced;
    ZervaMCPServerConfig git;
    git.id = "git";
    git.name = "Git 仓库工具";
    git.enabled = true;
    git.command = "uvx";
    git.arguments = {"mcp-server-git"};
    git.requiresApproval = true;
    git.cachedTools = {tool("git_status", "Working tree status"), tool("git_diff", "Show changes"),
                       tool("git_log", "")};
    git.lastSyncedAt = synced;
    ZervaMCPServerConfig docs;
    docs.id = "5b0d7c2e-8f4a-4e61-9c3b-2d7e1f0a6b94";
    docs.name = "Team Docs";
    docs.transport = ZervaMCPTransport::streamableHTTP;
    docs.enabled = false;
    docs.url = "http://127.0.0.1:3001/mcp";
    docs.requiresApproval = true;
    docs.lastError = "MCP 请求超时：tools/list 20 秒内无响应";
    // Replaces the whole list, so servers that were configured before do not appear beside the
    // samples.
    config.mcpServers = {filesystem, git, docs};
    config.mcpServerExpose.enabled = true;
    setConfig(std::move(config));
}

} // namespace zerva
