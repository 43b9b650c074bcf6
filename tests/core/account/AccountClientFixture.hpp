/*
 * Puts a recording layer between the account client and libcurl, so a call passes the recorder,
 * then the network, then the fake service, and can be checked at both ends. A request is stored
 * before it is sent, which keeps refused and cancelled ones too. The fixture gives the client a
 * fixed clock, so expiry times derived from it are exact.
 */
#pragma once
// The real account client over real libcurl against a FakeAccountService, with every request the client
// handed to its HTTP client kept as well (the fake sees the wire; this sees the time-outs and options).
#include "core/account/AccountSyncClient.hpp"
#include "support/FakeAccountService.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace zerva::testing {

class RecordingHttpClient final : public HttpClient {
public:
    HttpOutcome send(const HttpRequest& request, std::stop_token stop) override {
        remember(request);
        return curl_->send(request, stop);
    }
    HttpOutcome streamLines(const HttpRequest& request, const LineSink& onLine,
                            std::stop_token stop) override {
        remember(request);
        return curl_->streamLines(request, onLine, stop);
    }
    HttpOutcome download(const HttpRequest& request, const std::filesystem::path& destination,
                         std::stop_token stop) override {
        remember(request);
        return curl_->download(request, destination, stop);
    }
    // Returns a copy made under the lock, so a test can walk the list while another thread is
    // still sending.
    std::vector<HttpRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Takes its copy through requests() and doesn't lock again, as the mutex isn't recursive. With
    // nothing recorded it marks the test failed and returns a default request, so the caller goes
    // on.
    HttpRequest last() {
        auto all = requests();
        if (all.empty()) {
            ADD_FAILURE() << "no request was sent";
            return {};
        }
        return all.back();
    }

private:
    void remember(const HttpRequest& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    std::shared_ptr<HttpClient> curl_ = makeCurlHttpClient();
    std::mutex mutex_;
    std::vector<HttpRequest> requests_;
};

inline Timestamp fixedNow() {
    return *Dates::parseInternetDateTime("2026-03-04T05:06:07Z");
}

class AccountClientTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingHttpClient> http = std::make_shared<RecordingHttpClient>();
    // Initialised from http, which must therefore stay declared above it.
    AccountSyncClient client{http, fixedNow};
    FakeAccountService fake;

    // An empty body gives a null value, where parsing it would throw.
    static Json bodyOf(const FakeAccountService::Request& r) {
        return r.body.empty() ? Json() : Json::parse(r.body);
    }
    static std::string userJson(const std::string& id = "u1") {
        return Json{{"id", id}, {"email", "a@b.test"}, {"created_at", "2025-01-01T00:00:00Z"}}.dump();
    }
    // The tokens are pasted into the text unescaped, so they must not contain quotes or
    // backslashes.
    static std::string signInAnswer(const std::string& access = "at-1", const std::string& refresh = "rt-1") {
        return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","user":)" +
               userJson() + R"(,"expires_at":"2026-04-01T00:00:00Z"})";
    }
};

} // namespace zerva::testing
