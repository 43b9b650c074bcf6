/*
 * Answers streamLines from a fixed list instead of the network. The number of stored request
 * bodies doubles as the position in the script, so storing a body and choosing its step happen
 * under one lock. Tests read the bodies back afterwards to see what the model was told.
 */
#pragma once
// An in-process OpenAI-compatible provider for turn-loop tests: each model call gets the next scripted step
// (the last one repeats) as a server-sent event stream, and every request body is kept.
#include "platform/HttpClient.hpp"
#include "platform/Json.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace zerva::testing {

// Non-empty parts are streamed in the order reasoning, text, calls; an empty step sends only
// [DONE].
struct ScriptedStep {
    std::string reasoning, text;
    std::vector<std::pair<std::string, std::string>> calls; // (name, arguments JSON); ids are "c<n>"
    long status = 200;                                      // anything else answers with an error body
};

class ScriptedProviderHttp final : public HttpClient {
public:
    // Needs at least one step, since streamLines picks its index from the list size.
    explicit ScriptedProviderHttp(std::vector<ScriptedStep> steps) : steps_(std::move(steps)) {}

    HttpOutcome send(const HttpRequest&, std::stop_token) override { return refused(); }
    HttpOutcome download(const HttpRequest&, const std::filesystem::path&, std::stop_token) override {
        return refused();
    }
    HttpOutcome streamLines(const HttpRequest& request, const LineSink& onLine, std::stop_token) override {
        ScriptedStep step;
        {
            std::lock_guard lock(mutex_);
            bodies_.push_back(Json::parse(request.body));
            // With two steps, calls 1, 2 and 3 take indexes 0, 1 and 1. The copy lets the lock go
            // before onLine runs.
            step = steps_[std::min(bodies_.size(), steps_.size()) - 1];
        }
        HttpOutcome out;
        out.response.status = step.status;
        // The error field stays unset, so the caller sees an HTTP failure, not a transport one.
        if (step.status != 200) {
            out.response.body = "scripted failure";
            return out;
        }
        // The blank line ends each server-sent event.
        auto chunk = [&](const Json& delta) {
            onLine("data: " + Json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump());
            onLine("");
        };
        if (!step.reasoning.empty()) chunk({{"reasoning_content", step.reasoning}});
        if (!step.text.empty()) chunk({{"content", step.text}});
        // Numbering restarts with every step, so IDs such as "c0" recur across requests.
        for (size_t i = 0; i < step.calls.size(); ++i)
            chunk({{"tool_calls",
                    {{{"index", i},
                      {"id", "c" + std::to_string(i)},
                      {"function", {{"name", step.calls[i].first}, {"arguments", step.calls[i].second}}}}}}});
        onLine("data: [DONE]");
        onLine("");
        return out;
    }

    // Returns a copy, so it can be called while a turn is running.
    std::vector<Json> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    static HttpOutcome refused() {
        HttpOutcome out;
        out.error = HttpError{HttpError::Kind::connection, "not scripted"};
        return out;
    }
    std::vector<ScriptedStep> steps_;
    mutable std::mutex mutex_;
    std::vector<Json> bodies_;
};

} // namespace zerva::testing
