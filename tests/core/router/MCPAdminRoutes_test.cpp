// The MCP administration group over a configuration store whose file writes fail on cue: a change that
// did not reach config.json is answered as an error, announced nowhere, and the file keeps its bytes.
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/MCPAdminRoutes.hpp"
#include "core/storage/ConfigStore.hpp"
#include "support/DeferredAnswer.hpp"
#include "support/TempHome.hpp"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace zerva {
namespace {

// Passes everything to the POSIX file system except atomic writes, which return an I/O error while
// `fail` is set. Nothing is written then, so the old file stays as it was.
class FailingWrites : public FileSystemWrapper {
public:
    FailingWrites() : FileSystemWrapper(makePosixFileSystem()) {}
    // Atomic, so the test can set it while another thread is writing.
    std::atomic<bool> fail{false};
    Status writeFileAtomic(const Path& p, std::string_view d, mode_t m) override {
        if (fail)
            return Status::error(Status::Code::ioError, "write " + p.string() + ": No space left on device");
        return FileSystemWrapper::writeFileAtomic(p, d, m);
    }
};

// The whole file as one string. A file that can't be opened gives an empty string, not an error,
// so a caller comparing two readings must first check that there is content.
std::string fileText(const Path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Status 0 stands for no usable answer and matches no HTTP status a test expects.
struct Reply {
    int status = 0;
    Json body;
};

// Members are built in the order they are declared: the store needs the home directory and the
// file system, and the routes need the store and the runner. The routes come last because their
// callbacks write to the members above them.
class MCPAdminRoutesTest : public ::testing::Test {
protected:
    testing::TempHome home;
    std::shared_ptr<FailingWrites> fs = std::make_shared<FailingWrites>();
    std::shared_ptr<ConfigStore> store = std::make_shared<ConfigStore>(home.dataRoot(), fs);
    DeferredWorkRunner runner{DeferredWorkRunner::Limits{}};
    std::vector<Json> events;
    std::vector<std::string> logLines;
    int changes = 0;
    MCPAdminRoutes routes{store, runner,
                          [this](const std::string&, const Json& payload) { events.push_back(payload); },
                          [this] { ++changes; },
                          [this](PylonLogEntry::Level, const std::string&, const std::string& message) {
                              logLines.push_back(message);
                          }};

    // Calls the route group directly, without a server. A deferred answer is waited for, so
    // callers see the final status either way. A request the group does not take is a test failure
    // here, and a body that does not parse becomes a null Json.
    Reply send(const std::string& method, const std::string& path, const Json& body) {
        HTTPRequestData request(method, path, {}, body.dump(), "127.0.0.1");
        std::optional<HTTPResponseKind> answer = routes.handle(request.path, request);
        EXPECT_TRUE(answer.has_value()) << method << " " << path;
        if (!answer) return {};
        HTTPResponseKind settled = testing::settledAnswer(std::move(*answer));
        const auto* buffered = settled.asBuffered();
        if (!buffered) return {};
        return {buffered->status, loose::parse(buffered->body).value_or(Json())};
    }
};

TEST_F(MCPAdminRoutesTest, AChangeThatIsNotWrittenAnswers500AndIsAnnouncedNowhere) {
    // The same value goes in as an environment variable and as the bearer token, so one search of
    // the log covers both.
    const std::string secret = "env-secret-1234";
    Reply mounted = send("POST", "/api/mcp/servers",
                         {{"id", "kept"},
                          {"name", "Kept"},
                          {"command", "true"},
                          {"auto_sync", false},
                          {"env", {{"TOKEN", secret}}},
                          {"bearer_token", secret}});
    ASSERT_EQ(mounted.status, 200) << mounted.body;
    ASSERT_EQ(events.size(), 1u);
    const Path file = store->configURL();
    const std::string before = fileText(file);
    // Without this check, two empty readings of a missing file would pass as an unchanged file.
    ASSERT_NE(before.find("\"kept\""), std::string::npos);

    // Set only after the server is mounted, so the toggle and the deletes below have an existing
    // target.
    fs->fail = true;
    struct Case {
        std::string method, path;
        Json body;
    };
    // The cases run in order against one store, so the DELETE comes after a refused delete of the
    // same server and must still answer 500.
    const std::vector<Case> cases = {
        {"POST", "/api/mcp/servers", {{"name", "Other"}, {"command", "true"}, {"auto_sync", false}}},
        {"POST", "/api/mcp/servers/toggle", {{"id", "kept"}, {"enabled", false}}},
        {"POST", "/api/mcp/servers/delete", {{"server_id", "kept"}}},
        {"DELETE", "/api/mcp/servers/kept", Json::object()},
        {"POST", "/api/mcp/server-expose", {{"enabled", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Reply refused = send(c.method, c.path, c.body);
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(refused.body["ok"], false) << refused.body;
        // rfind from position 0 tests for a prefix, which leaves the rest of the message free to
        // carry the cause.
        EXPECT_EQ(refused.body["error"]["message"].get<std::string>().rfind("配置未能写入磁盘：", 0), 0u)
            << refused.body;
        // A server object in the answer could be taken for the applied change.
        EXPECT_FALSE(refused.body.contains("server")) << refused.body;
    }
    // Both counts are still those of the successful mount: no refused change added an event or
    // called the change callback.
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(fileText(file), before);
    for (const std::string& line : logLines)
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(MCPAdminRoutesTest, OtherMethodsAndPathsAreLeftToTheNextGroup) {
    // Near misses of requests the group does take: a known path with another method, an unknown
    // name below servers, and the bare prefix. An empty optional leaves the request to others.
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/mcp/servers/kept"},
                                                          {"GET", "/api/mcp/server-expose"},
                                                          {"PUT", "/api/mcp/servers"},
                                                          {"POST", "/api/mcp/servers/other"},
                                                          {"POST", "/api/mcp"}}) {
        // Not sent through send(), which reports an unanswered request as a failure.
        HTTPRequestData request(method, path, {}, "{}", "127.0.0.1");
        EXPECT_FALSE(routes.handle(request.path, request).has_value()) << method << " " << path;
    }
}

} // namespace
} // namespace zerva
