#pragma once
// The fake LLM provider (tests/fixtures/fake-llm-provider.py) shared by the wire and dispatch tests, and a
// helper that runs one model call and records its fragments.
#include "core/adapters/DriverTestSupport.hpp"
#include "core/runtime/ZervaNativeProviderClient.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace zerva::testing {

struct RecordedCall {
    NativeProviderOutcome outcome;
    std::vector<std::string> reasoning, text; // every fragment passed to the callbacks
    std::vector<char> order;                  // 'r' or 't' per fragment, in arrival order

    const NativeProviderError& error() const { return *outcome.error; }
};

// Stands in for the network where a call must be refused before any traffic: counts attempts, sends nothing.
class NoTrafficHttpClient final : public HttpClient {
public:
    int attempts = 0;
    HttpOutcome send(const HttpRequest&, std::stop_token) override { return refuse(); }
    HttpOutcome streamLines(const HttpRequest&, const LineSink&, std::stop_token) override {
        return refuse();
    }
    HttpOutcome download(const HttpRequest&, const std::filesystem::path&, std::stop_token) override {
        return refuse();
    }

private:
    HttpOutcome refuse() {
        ++attempts;
        HttpOutcome out;
        out.error = HttpError{HttpError::Kind::connection, "no traffic in this test"};
        return out;
    }
};

class ProviderWireTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        server_ = new FixtureServer("fake-llm-provider.py", "-", dir_->path() / "requests.jsonl");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
        server_ = nullptr;
        dir_ = nullptr;
    }

    // A base URL whose first path segment picks the fake's scenario; the second one is unique to this call
    // so that its requests can be told apart in the shared log.
    std::string base(const std::string& scenario, const std::string& version = "v1") {
        tag_ = scenario + "/t" + std::to_string(++counter_);
        return server_->url() + "/" + tag_ + "/" + version;
    }
    // The requests made since the last base(), with their bodies parsed.
    std::vector<Json> requests() const {
        std::vector<Json> out;
        for (Json r : server_->requests())
            if (Text::startsWith(r["path"].get<std::string>(), "/" + tag_ + "/")) {
                r["json"] = Json::parse(r["body"].get<std::string>());
                out.push_back(std::move(r));
            }
        return out;
    }
    Json onlyRequest() const {
        auto all = requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Json::object() : all.front();
    }

    // One call through the real libcurl client, or through `http` when given.
    static RecordedCall run(ZervaNativeProviderPreset preset, NativeModelCall call,
                            HttpClient* http = nullptr) {
        RecordedCall r;
        call.onReasoningDelta = [&r](const std::string& s) {
            r.reasoning.push_back(s);
            r.order.push_back('r');
        };
        call.onTextDelta = [&r](const std::string& s) {
            r.text.push_back(s);
            r.order.push_back('t');
        };
        auto curl = makeCurlHttpClient();
        r.outcome = ZervaNativeProviderClient::streamTurn(preset, std::move(call), http ? *http : *curl);
        return r;
    }

    static NativeModelCall callTo(std::string endpoint, std::string model = "m", std::string key = "") {
        NativeModelCall call;
        call.endpointURL = std::move(endpoint);
        call.model = std::move(model);
        call.apiKey = std::move(key);
        call.messages = {{NativeConversationRole::system, "be brief"}, {NativeConversationRole::user, "hi"}};
        call.timeoutSeconds = 20;
        return call;
    }

    static inline TempDir* dir_ = nullptr;
    static inline FixtureServer* server_ = nullptr;
    std::string tag_;
    static inline std::atomic<int> counter_{0};
};

inline NativeConversationMessage assistantCalling(std::vector<ProviderToolCall> calls,
                                                  std::string content = "") {
    return {NativeConversationRole::assistant, std::move(content), std::nullopt, std::nullopt,
            std::move(calls)};
}

inline NativeConversationMessage toolResult(std::optional<std::string> callID, std::string output,
                                            std::optional<std::string> name = std::nullopt) {
    return {NativeConversationRole::tool, std::move(output), std::move(callID), std::move(name)};
}

// `prefix` followed by six upper-case hexadecimal digits (the start of a fresh UUID).
inline bool isPrefixAndSixHex(const std::string& id, const std::string& prefix) {
    if (id.size() != prefix.size() + 6 || !Text::startsWith(id, prefix)) return false;
    return id.find_first_not_of("0123456789ABCDEF", prefix.size()) == std::string::npos;
}

inline const ZervaNativeToolSpec kReadFileTool{
    "read_file", "Read a file", R"({"type":"object","properties":{"path":{"type":"string"}}})"};

} // namespace zerva::testing
