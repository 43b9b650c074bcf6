// A gateway server with a trivial router, for load scripts (bench/http_health.sh). Listens on the port given
// as the first argument (0, the default, picks a free one), prints "port N", and runs until SIGINT or
// SIGTERM.
#include "server/HTTPWebSocketServer.hpp"

#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <string>

namespace {

using namespace zerva;

class HealthRouter final : public GatewayRouter {
public:
    HTTPResponseKind handleHTTP(const HTTPRequestData& request) override {
        std::string body =
            request.path == "/health" ? R"({"status":"ok"})" : R"({"error":{"message":"Not Found"}})";
        int status = request.path == "/health" ? 200 : 404;
        std::string length = std::to_string(body.size());
        return HTTPResponseKind::buffered(status, status == 200 ? "OK" : "Not Found",
                                          {{"Content-Type", "application/json; charset=utf-8"},
                                           {"Content-Length", length},
                                           {"Access-Control-Allow-Origin", "*"}},
                                          std::move(body));
    }
    bool isAuthorized(const HTTPRequestData&) override { return true; }
    WSTicketResult consumeWSTicket(const std::optional<std::string>&, const std::vector<std::string>&,
                                   const HTTPRequestData*) override {
        return {true, std::nullopt, std::nullopt};
    }
    void registerWebSocket(const std::shared_ptr<WebSocketClientSink>&, const std::optional<std::string>&,
                           const std::optional<std::string>&) override {}
    void handleWebSocketText(const std::string&, const std::string&) override {}
    void unregisterWebSocket(const std::string&) override {}
    void emitLog(const PylonLogEntry& entry) override { std::fprintf(stderr, "%s\n", entry.message.c_str()); }
};

} // namespace

int main(int argc, char** argv) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // before any thread starts, so only sigwait sees them
    signal(SIGPIPE, SIG_IGN);

    auto server = makeHTTPWebSocketServer(std::make_shared<HealthRouter>());
    server->start(argc > 1 ? std::atoi(argv[1]) : 0);
    if (!server->isRunning()) return 1;
    std::printf("port %u\n", server->boundPort());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    server->stop();
    return 0;
}
