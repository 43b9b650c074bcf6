#pragma once
// A socket as the router sees it, recording what it is sent, with helpers to pick out answers and events.
#include "core/router/WebSocketClientSink.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace zerva::testing {

class ChannelSink : public WebSocketClientSink {
public:
    explicit ChannelSink(std::string id) : id_(std::move(id)) {}
    const std::string& connectionID() const override { return id_; }
    void closeChannel(uint16_t code) override { closedWith = code; }
    std::atomic<uint16_t> closedWith{0}; // the code the router closed the channel with, 0 while open
    void sendJSON(const Json& object) override {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(object);
        }
        changed_.notify_all();
        if (onSend) onSend(object);
    }

    std::vector<Json> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }
    // The answer objects (result or error) in order.
    std::vector<Json> answers() {
        std::vector<Json> out;
        for (const Json& m : sent())
            if (!m.contains("method")) out.push_back(m);
        return out;
    }
    // The one answer sent; a failed expectation and null when there is not exactly one.
    Json answer() {
        auto all = answers();
        EXPECT_EQ(all.size(), 1u) << Json(all).dump();
        return all.size() == 1 ? all[0] : Json();
    }
    // Event types in order.
    std::vector<std::string> eventTypes() {
        std::vector<std::string> out;
        for (const Json& m : sent())
            if (m.contains("method")) out.push_back(m["params"]["type"].get<std::string>());
        return out;
    }
    // Payloads of the events of that type, in order.
    std::vector<Json> payloads(const std::string& type) {
        std::vector<Json> out;
        for (const Json& m : sent())
            if (m.contains("method") && m["params"]["type"] == type) out.push_back(m["params"]["payload"]);
        return out;
    }

    // The result or error object of request `id`; null when none was sent.
    Json result(const Json& id) {
        for (const Json& m : sent())
            if (m.contains("id") && m["id"] == id) return m.contains("result") ? m["result"] : m["error"];
        return nullptr;
    }
    // True when at least `n` events of `type` arrived within 20 s.
    bool waitFor(const std::string& type, size_t n = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            size_t found = 0;
            for (const Json& m : sent_)
                if (m.contains("method") && m["params"]["type"] == type) ++found;
            return found >= n;
        });
    }

    // Called after each message is recorded, on the sending thread (tests that call back in).
    std::function<void(const Json&)> onSend;

private:
    std::string id_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> sent_;
};

} // namespace zerva::testing
