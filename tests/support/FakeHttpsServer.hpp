#pragma once
// An https server on 127.0.0.1 (asio + asio::ssl) for clients that must speak TLS: a key and a self-signed
// certificate for IP 127.0.0.1 are made when it starts (nothing is committed), and caFile() names the
// certificate for the client to trust. Routes by the exact request target: files, 302 redirects, and 404
// for everything else. One connection at a time, each answered once and closed.
#include "support/TempHome.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zerva::testing {

class FakeHttpsServer {
public:
    struct Route {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Without "Content-Length": the body ends when the connection closes.
        bool lengthUnknown = false;
    };

    FakeHttpsServer();
    ~FakeHttpsServer();
    FakeHttpsServer(const FakeHttpsServer&) = delete;
    FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

    void route(const std::string& target, Route answer);
    void file(const std::string& target, std::string body) { route(target, Route{200, std::move(body), {}, false}); }
    void redirect(const std::string& target, const std::string& location) {
        route(target, Route{302, "", {{"Location", location}}, false});
    }

    uint16_t port() const { return port_; }
    std::string url(const std::string& target) const;
    const std::filesystem::path& caFile() const { return caFile_; }
    // The request targets served so far, in order.
    std::vector<std::string> requests() const;

    struct Impl;

private:
    TempDir dir_;
    std::filesystem::path caFile_;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requests_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;

    Route answerFor(const std::string& target);
};

} // namespace zerva::testing
