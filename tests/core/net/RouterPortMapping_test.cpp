/*
 * Checks how a TCP port gets opened on a home router over NAT-PMP and UPnP, with loopback UDP
 * responders playing the router and a scripted HTTP client playing its web server. The parsers and
 * message builders are tested first as plain functions, then the exchanges that use them. A
 * NAT-PMP attempt asks for the public address and then for the mapping; a UPnP attempt goes from
 * the SSDP search to the device description, the add request and the address query. Request counts
 * matter as much as results, since they show at which step a refused attempt stopped.
 */
#include "core/net/RouterPortMapping.hpp"
#include "support/LoopbackUdpResponder.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace zerva;
using namespace std::chrono_literals;
using zerva::testing::LoopbackUdpResponder;
using Reply = LoopbackUdpResponder::Reply;
using zerva::testing::bytes;

namespace {

// Builds the 12-byte NAT-PMP answer to an address request: version 0, opcode 128 (request opcode 0
// plus 128), a 16-bit result code, four bytes of router uptime and the IPv4 address. Only the low
// byte of the result is written, so keep it below 256.
std::string addressReply(std::initializer_list<int> ip, int result = 0) {
    std::string r = bytes({0, 128, 0, result, 0, 0, 0x12, 0x34});
    return r + bytes(ip);
}

// Builds the 16-byte answer to a TCP mapping request, whose opcode is 2 + 128 = 130. The internal
// port is fixed at 0x4963 = 18787, the port the tests ask for, and the lifetime at 0x0E10 = 3600
// seconds. The external port is split high byte first: 40001 becomes 0x9C, 0x41.
std::string mappingReply(int externalPort, int result = 0) {
    return bytes({0, 130, 0, result, 0, 0, 0x12, 0x34, 0x49, 0x63, externalPort >> 8, externalPort & 0xff, 0,
                  0, 0x0E, 0x10});
}

// Points the client at a responder on loopback instead of the machine's real gateway. The gateway
// is a callable, so a test can also replace it with one that finds none.
RouterEndpoints natPMPAt(uint16_t port) {
    RouterEndpoints e;
    e.gateway = [] { return std::optional<std::string>("127.0.0.1"); };
    e.natPMPPort = port;
    e.natPMPTimeout = 900ms;
    return e;
}

} // namespace

// The route table prints addresses as hex in little-endian order, so 0101A8C0 reads backwards as
// C0.A8.01.01, which is 192.168.1.1. A row counts as a default route only when its destination is
// zero, and its flags must include the gateway bit, 0x2 in 0003. The row for 0001A8C0 is a local
// subnet and yields nothing.
TEST(RouterPortMapping, DefaultGatewayFromProcNetRoute) {
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        std::string rows;
        std::optional<std::string> gateway;
    };
    const Case cases[] = {
        {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "192.168.1.1"},
        // A link-scope default (no gateway flag, zero gateway) is passed over for the next row.
        {"wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
         "10.0.0.1"},
        {"eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
        {"eth0\t00000000\tZZ\t0003\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseDefaultGatewayIPv4(header + c.rows), c.gateway) << c.rows;
    // Without the header row the first line is still the header.
    EXPECT_EQ(parseDefaultGatewayIPv4("eth0\t00000000\t0101A8C0\t0003\n"), std::nullopt);
    // An unreadable table gives no gateway instead of an error.
    EXPECT_EQ(defaultGatewayIPv4("/nonexistent/route"), std::nullopt);
}

TEST(RouterPortMapping, IsPublicIPv4) {
    const std::pair<const char*, bool> cases[] = {
        {"100.63.255.255", true},  {"100.128.0.1", true},
        {"172.15.0.1", true},      {"172.32.0.1", true},
        {"223.255.255.255", true}, {"8.8.8.8", true},
        {"100.64.0.1", false},     {"100.127.255.255", false},
        {"172.16.0.1", false},     {"172.31.255.255", false},
        {"169.254.1.1", false},    {"0.1.2.3", false},
        {"224.0.0.1", false},      {"1.2.3.256", false},
        {"10.1.1.1", false},       {"127.0.0.1", false},
        {"192.168.0.10", false},   {"1.2.3", false},
        {"1..2.3.4", true},        {"", false},
        {"a.b.c.d", false},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(isPublicIPv4(address), expected) << address;
}

TEST(RouterPortMapping, NATPMPRequestsAreByteExact) {
    // The suggested external port repeats the internal one, 0x4963 for 18787, followed by the
    // 3600-second lifetime.
    EXPECT_EQ(natPMPMappingRequest(18787), bytes({0, 2, 0, 0, 0x49, 0x63, 0x49, 0x63, 0, 0, 0x0E, 0x10}));
    // Ports outside 16 bits are clamped, not wrapped: 70000 becomes 0xFFFF, where wrapping would
    // give 4464, and -5 becomes 0.
    EXPECT_EQ(natPMPMappingRequest(70000), bytes({0, 2, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x0E, 0x10}));
    EXPECT_EQ(natPMPMappingRequest(-5), bytes({0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x0E, 0x10}));

    // The index counts requests from zero, so the responder can answer by position: address first,
    // mapping second.
    LoopbackUdpResponder gateway([](const std::string&, size_t index) -> std::vector<Reply> {
        if (index == 0) return {{addressReply({203, 0, 113, 7})}};
        return {{mappingReply(40001)}};
    });
    // The address comes from the first reply and the port from the second. The router may grant
    // another port than the one asked for, here 40001 for 18787, and the granted one must be
    // returned.
    EXPECT_EQ(tryNATPMP(18787, natPMPAt(gateway.port())), (PortMapping{"203.0.113.7", 40001}));
    // The address request is just version 0 and opcode 0. Comparing the whole list also proves
    // that nothing was sent twice.
    EXPECT_EQ(gateway.requests(), (std::vector<std::string>{bytes({0, 0}), natPMPMappingRequest(18787)}));
}

TEST(RouterPortMapping, NATPMPRefusedReplies) {
    struct Case {
        const char* name;
        std::string address, mapping;
        // One request means the address reply was refused and no mapping was asked for; two means
        // the mapping reply was the one refused.
        size_t requests; // how many the gateway sees
    };
    // Each row spoils one thing in an otherwise good exchange. Private and carrier-grade addresses
    // are refused because a mapping on such a router would still sit behind another NAT. The cuts
    // to 11 and 15 bytes fall one short of the full 12 and 16, and opcode 129 is the answer to a
    // UDP mapping, not to the TCP one requested.
    const Case cases[] = {
        {"result code 3", addressReply({203, 0, 113, 7}, 3), mappingReply(40001), 1},
        {"carrier-grade NAT", addressReply({100, 72, 10, 1}), mappingReply(40001), 1},
        {"second router", addressReply({192, 168, 0, 10}), mappingReply(40001), 1},
        {"short address reply", addressReply({203, 0, 113, 7}).substr(0, 11), mappingReply(40001), 1},
        {"wrong version", bytes({1}) + addressReply({203, 0, 113, 7}).substr(1), mappingReply(40001), 1},
        {"mapped port 0", addressReply({203, 0, 113, 7}), mappingReply(0), 2},
        {"15-byte mapping reply", addressReply({203, 0, 113, 7}), mappingReply(40001).substr(0, 15), 2},
        {"mapping result code 2", addressReply({203, 0, 113, 7}), mappingReply(40001, 2), 2},
        {"wrong opcode", addressReply({203, 0, 113, 7}), bytes({0, 129}) + mappingReply(40001).substr(2), 2},
    };
    for (const Case& c : cases) {
        // The handler holds the case by reference, which works because the responder ends with
        // this loop pass while the table lives on.
        LoopbackUdpResponder gateway([&](const std::string&, size_t index) -> std::vector<Reply> {
            return {{index == 0 ? c.address : c.mapping}};
        });
        RouterEndpoints endpoints = natPMPAt(gateway.port());
        // Shorter than the helper's 900 ms, so that a case which goes on waiting after a bad reply
        // doesn't slow the run.
        endpoints.natPMPTimeout = 300ms;
        EXPECT_EQ(tryNATPMP(18787, endpoints), std::nullopt) << c.name;
        EXPECT_EQ(gateway.requests().size(), c.requests) << c.name;
    }
    // With no gateway there is nobody to ask, and the attempt ends without a result.
    RouterEndpoints noGateway;
    noGateway.gateway = [] { return std::optional<std::string>(); };
    EXPECT_EQ(tryNATPMP(18787, noGateway), std::nullopt);
}

TEST(RouterPortMapping, NATPMPIgnoresDecoyFromAnotherHost) {
    LoopbackUdpResponder gateway([](const std::string&, size_t index) -> std::vector<Reply> {
        if (index == 0)
            return {{addressReply({198, 51, 100, 1}), "127.0.0.2"}, {addressReply({203, 0, 113, 7})}};
        return {{mappingReply(18787), "127.0.0.3"}, {mappingReply(40001)}};
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tryNATPMP(18787, natPMPAt(gateway.port())), (PortMapping{"203.0.113.7", 40001}));
    // Two exchanges of 900 ms each make 1800 ms, so a decoy must not use up or restart the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1800ms);
}

TEST(RouterPortMapping, UdpExchangeBoundedAndCancellable) {
    LoopbackUdpResponder silent([](const std::string&, size_t) { return std::vector<Reply>{}; });
    // A host that isn't an IPv4 address fails before anything reaches the responder. The request
    // count awaited further down relies on that.
    EXPECT_EQ(udpExchange("not-an-address", silent.port(), "x", 100ms), std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(udpExchange("127.0.0.1", silent.port(), "x", 150ms), std::nullopt);
    // The lower bound shows that the silence was waited out, and that the call didn't give up
    // early with the same empty result.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

    // The count is cumulative: the exchange that timed out was request 1, so the second request
    // means the 30-second exchange has begun. Stopping only then tests cancellation during the
    // wait and not before it.
    std::stop_source stop;
    std::thread canceller([&] {
        if (silent.waitForRequests(2, 5s)) stop.request_stop();
    });
    const auto cancelledAt = std::chrono::steady_clock::now();
    EXPECT_EQ(udpExchange("127.0.0.1", silent.port(), "y", 30s, stop.get_token()), std::nullopt);
    // Far below the 30-second timeout, so only the stop request can have ended the call this soon.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
    // The thread must be joined before it is destroyed, and it uses the responder and stop source
    // by reference.
    canceller.join();
}

TEST(RouterPortMapping, SSDPSearchAndLocation) {
    EXPECT_EQ(ssdpSearchRequest("urn:schemas-upnp-org:device:InternetGatewayDevice:1"),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
    struct Case {
        std::string reply;
        std::optional<std::string> location;
    };
    // The header name matches in any case, and blanks around the value are dropped. A missing or
    // blank value gives nothing, and neither does a URL with a raw byte outside ASCII such as
    // 0xFF.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nLOCATION:  http://127.0.0.1:49000/igd.xml \r\n\r\n",
         "http://127.0.0.1:49000/igd.xml"},
        {"HTTP/1.1 200 OK\r\nlocation:http://127.0.0.1/A.xml\r\n", "http://127.0.0.1/A.xml"},
        {"HTTP/1.1 200 OK\r\nLoCaTiOn: http://127.0.0.1/x\r\n", "http://127.0.0.1/x"},
        // Another host named in the header is refused.
        {"HTTP/1.1 200 OK\r\nLocation: http://192.168.1.99:49000/igd.xml\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLocation: \r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nServer: x\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLocation: http://127.0.0.1/\xff\r\n", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseSSDPLocation(c.reply, "127.0.0.1"), c.location) << c.reply;
}

// Discovery tries the gateway device first and the WAN connection service second. The responder
// ignores the first search, so its 200 ms run out before the second is sent. The answer to the
// second comes after a decoy from another address, which must be passed over without ending the
// wait.
TEST(RouterPortMapping, DiscoveryFallsBackToSecondSearchTarget) {
    LoopbackUdpResponder device([](const std::string& request, size_t) -> std::vector<Reply> {
        if (request.find("WANIPConnection:1") == std::string::npos) return {};
        return {{"HTTP/1.1 200 OK\r\nLocation: http://192.168.1.99/decoy.xml\r\n\r\n", "127.0.0.2"},
                {"HTTP/1.1 200 OK\r\nlocation: http://127.0.0.1:49000/igd.xml\r\n\r\n"}};
    });
    RouterEndpoints endpoints;
    endpoints.ssdpHost = "127.0.0.1";
    endpoints.ssdpPort = device.port();
    endpoints.ssdpTimeout = 200ms;
    EXPECT_EQ(discoverUPnPLocation(endpoints), "http://127.0.0.1:49000/igd.xml");
    EXPECT_EQ(device.requests(), (std::vector<std::string>{
                                     ssdpSearchRequest("urn:schemas-upnp-org:device:InternetGatewayDevice:1"),
                                     ssdpSearchRequest("urn:schemas-upnp-org:service:WANIPConnection:1")}));
}

TEST(RouterPortMapping, XMLTagsAndControlURL) {
    // Tag names match in any case and the content is trimmed. An opening tag with attributes is
    // not recognised, and an unclosed tag gives nothing. An empty element gives an empty string,
    // so callers can tell it from a missing one.
    EXPECT_EQ(extractXMLTag("controlURL", "<CONTROLurl>  /ctl/IPConn \n</ControlURL>"), "/ctl/IPConn");
    EXPECT_EQ(extractXMLTag("controlURL", "<controlURL a=\"1\">/x</controlURL>"), std::nullopt);
    EXPECT_EQ(extractXMLTag("controlURL", "<controlURL>/x"), std::nullopt);
    EXPECT_EQ(extractXMLTag("a", "<a></a>"), "");

    // The :1 service comes first, so picking :2 shows that version outranks position. The last
    // service closes in upper case, which must still end the block.
    const std::string description =
        "<root><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
        "<controlURL>/ctl/v1</controlURL></service>"
        "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>"
        "<controlURL>/ctl/v2</controlURL></SERVICE></root>";
    EXPECT_EQ(
        parseUPnPControlURL(description),
        (std::pair<std::string, std::string>{"urn:schemas-upnp-org:service:WANIPConnection:2", "/ctl/v2"}));
    EXPECT_EQ(
        parseUPnPControlURL("<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1"
                            "</serviceType><controlURL>/ppp</controlURL></service>"),
        (std::pair<std::string, std::string>{"urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp"}));
    // A :2 service without a control URL leaves the :1 one.
    EXPECT_EQ(parseUPnPControlURL("<service>urn:schemas-upnp-org:service:WANIPConnection:2</service>"
                                  "<service>urn:schemas-upnp-org:service:WANIPConnection:1<controlURL>/v1"
                                  "</controlURL></service>")
                  ->second,
              "/v1");
    // A known service type is not enough; without a control URL there is nowhere to post.
    EXPECT_EQ(parseUPnPControlURL("<service>urn:schemas-upnp-org:service:WANIPConnection:1</service>"),
              std::nullopt);

    // A path with a leading slash replaces the whole path, a bare name replaces only the last
    // segment (/dev/igd.xml with ctl gives /dev/ctl), and an absolute URL is taken as it is.
    EXPECT_EQ(resolveHttpURL("http://127.0.0.1:49000/igd.xml", "/ctl/IPConn"),
              "http://127.0.0.1:49000/ctl/IPConn");
    EXPECT_EQ(resolveHttpURL("http://127.0.0.1:49000/dev/igd.xml", "ctl"), "http://127.0.0.1:49000/dev/ctl");
    EXPECT_EQ(resolveHttpURL("http://127.0.0.1:49000/igd.xml", "http://127.0.0.1:5000/c"),
              "http://127.0.0.1:5000/c");
    EXPECT_EQ(resolveHttpURL("not a url", "/c"), std::nullopt);
}

namespace {

// Answers by URL in request order and records every request.
class ScriptedHttpClient : public HttpClient {
public:
    // Entries are used up as they are served, so a URL that is requested twice needs two entries,
    // in the order of the calls.
    std::vector<std::pair<std::string, HttpOutcome>> script;
    std::vector<HttpRequest> seen;

    // Serves the first entry whose URL matches and removes it. A request with no entry left is
    // still recorded and gets a connection error, so an unexpected call shows up in the count and
    // fails like an unreachable host. The stop token is ignored.
    HttpOutcome send(const HttpRequest& request, std::stop_token) override {
        std::lock_guard lock(mutex_);
        seen.push_back(request);
        for (auto it = script.begin(); it != script.end(); ++it) {
            if (it->first != request.url) continue;
            // Copied before the erase, which invalidates the iterator.
            HttpOutcome outcome = it->second;
            script.erase(it);
            return outcome;
        }
        return {{}, HttpError{HttpError::Kind::connection, "no answer for " + request.url}};
    }
    // Passes no lines to the sink; the scripted outcome is all the caller gets. The download below
    // likewise writes no file.
    HttpOutcome streamLines(const HttpRequest& r, const LineSink&, std::stop_token s) override {
        return send(r, s);
    }
    HttpOutcome download(const HttpRequest& r, const std::filesystem::path&, std::stop_token s) override {
        return send(r, s);
    }

private:
    std::mutex mutex_;
};

HttpOutcome answer(long status, std::string body) {
    return {{status, {}, std::move(body)}, std::nullopt};
}

// A plain C string, so joining it with a literal needs a std::string on one side, as the tests
// below do.
const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

} // namespace

// Whitespace is part of the comparison: the add request spreads its arguments over lines, while
// the address query opens and closes its element on one line. The external and internal ports are
// the same number, and the lease is 3600 seconds as with NAT-PMP.
TEST(RouterPortMapping, SOAPEnvelopesAreByteExact) {
    const std::string start =
        "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n  <s:Body>\n";
    EXPECT_EQ(addPortMappingEnvelope(kService, 18787, "192.168.1.5"),
              start + "    <u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
                      "      <NewRemoteHost></NewRemoteHost>\n"
                      "      <NewExternalPort>18787</NewExternalPort>\n"
                      "      <NewProtocol>TCP</NewProtocol>\n"
                      "      <NewInternalPort>18787</NewInternalPort>\n"
                      "      <NewInternalClient>192.168.1.5</NewInternalClient>\n"
                      "      <NewEnabled>1</NewEnabled>\n"
                      "      <NewPortMappingDescription>Zerva</NewPortMappingDescription>\n"
                      "      <NewLeaseDuration>3600</NewLeaseDuration>\n"
                      "    </u:AddPortMapping>\n  </s:Body>\n</s:Envelope>");
    EXPECT_EQ(getExternalIPAddressEnvelope(kService),
              start +
                  "    <u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                  "</u:GetExternalIPAddress>\n  </s:Body>\n</s:Envelope>");
}

// Sets up a router that works as far as its description: any search is answered with a Location on
// the responder's own address, and the script already holds the description found there. A test
// adds only the control replies it needs, and one that wants another description must clear the
// script first, because the first match wins.
class UPnPIGD : public ::testing::Test {
protected:
    UPnPIGD()
        : device_([](const std::string&, size_t) -> std::vector<Reply> {
              return {{"HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:49000/igd.xml\r\n\r\n"}};
          }) {
        endpoints.ssdpHost = "127.0.0.1";
        endpoints.ssdpPort = device_.port();
        endpoints.ssdpTimeout = 500ms;
        http.script.push_back(
            {"http://127.0.0.1:49000/igd.xml",
             answer(200, std::string("<root><service><serviceType>") + kService +
                             "</serviceType><controlURL>/ctl/IPConn</controlURL></service></root>")});
    }

    LoopbackUdpResponder device_;
    RouterEndpoints endpoints;
    ScriptedHttpClient http;
    // What /ctl/IPConn resolves to against the description's URL.
    const std::string control = "http://127.0.0.1:49000/ctl/IPConn";
};

TEST_F(UPnPIGD, MapsAndReadsExternalAddress) {
    // The two replies share a URL, so their order decides which call gets which: the add first,
    // then the address query. Only the second body has to carry data.
    http.script.push_back({control, answer(200, "<s:Envelope/>")});
    http.script.push_back(
        {control, answer(200, "<r><NewExternalIPAddress> 203.0.113.7 </NewExternalIPAddress></r>")});
    EXPECT_EQ(tryUPnPIGD("192.168.1.5", 18787, http, endpoints), (PortMapping{"203.0.113.7", 18787}));
    // Stops the test here on a wrong count, since the entries are indexed below.
    ASSERT_EQ(http.seen.size(), 3u);
    EXPECT_EQ(http.seen[0].method, "GET");
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(http.seen[i].method, "POST");
        EXPECT_EQ(http.seen[i].url, control);
    }
    EXPECT_EQ(http.seen[1].body, addPortMappingEnvelope(kService, 18787, "192.168.1.5"));
    EXPECT_EQ(http.seen[2].body, getExternalIPAddressEnvelope(kService));
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The whole list is compared, so header order and the quotes around the SOAP action count too.
    EXPECT_EQ(http.seen[1].headers,
              (Headers{{"Content-Type", "text/xml; charset=\"utf-8\""},
                       {"SOAPACTION", std::string("\"") + kService + "#AddPortMapping\""}}));
    EXPECT_EQ(http.seen[2].headers[1].second, std::string("\"") + kService + "#GetExternalIPAddress\"");
}

// The two requests are the description and the refused add. Asking for the address after that
// would be pointless, as there is no mapping to report.
TEST_F(UPnPIGD, FailedAddStopsBeforeAddressQuery) {
    http.script.push_back({control, answer(500, "<UPnPError/>")});
    EXPECT_EQ(tryUPnPIGD("192.168.1.5", 18787, http, endpoints), std::nullopt);
    EXPECT_EQ(http.seen.size(), 2u);
}

TEST_F(UPnPIGD, PrivateExternalAddressRefused) {
    http.script.push_back({control, answer(200, "")});
    http.script.push_back({control, answer(200, "<NewExternalIPAddress>100.72.10.1</NewExternalIPAddress>")});
    EXPECT_EQ(tryUPnPIGD("192.168.1.5", 18787, http, endpoints), std::nullopt);
    EXPECT_EQ(http.seen.size(), 3u);
}

TEST(UPnPIGDLocation, ForeignLocationHostIsNeverFetched) {
    // The responder names a host other than itself: neither search target yields a location.
    LoopbackUdpResponder device([](const std::string&, size_t) -> std::vector<Reply> {
        return {{"HTTP/1.1 200 OK\r\nLocation: http://192.168.1.99:49000/igd.xml\r\n\r\n"}};
    });
    RouterEndpoints endpoints;
    endpoints.ssdpHost = "127.0.0.1";
    endpoints.ssdpPort = device.port();
    endpoints.ssdpTimeout = 300ms;
    ScriptedHttpClient http;
    EXPECT_EQ(tryUPnPIGD("192.168.1.5", 18787, http, endpoints), std::nullopt);
    EXPECT_TRUE(http.seen.empty());
    // One search for each target: a refused location counts as no answer, so the second target is
    // still tried.
    EXPECT_EQ(device.requests().size(), 2u);
}

TEST_F(UPnPIGD, AControlURLOnAnotherHostIsNeverPosted) {
    for (const char* foreign : {"http://192.168.1.99:49000/ctl/IPConn", "http://example.com/ctl",
                                "//192.168.1.99:49000/ctl", "http://127.0.0.1@192.168.1.99/ctl"}) {
        // Removes the fixture's description, which has the same URL and would otherwise be served
        // first.
        http.script.clear();
        http.seen.clear();
        http.script.push_back({"http://127.0.0.1:49000/igd.xml",
                               answer(200, std::string("<root><service><serviceType>") + kService +
                                               "</serviceType><controlURL>" + foreign +
                                               "</controlURL></service></root>")});
        EXPECT_EQ(tryUPnPIGD("192.168.1.5", 18787, http, endpoints), std::nullopt) << foreign;
        ASSERT_EQ(http.seen.size(), 1u) << foreign << ": only the description was fetched";
    }
    // Another port of the responder's own host serves.
    http.script.clear();
    http.seen.clear();
    // Only the host has to match the responder; the port may differ, here 5000 against 49000.
    const std::string otherPort = "http://127.0.0.1:5000/ctl";
    http.script.push_back({"http://127.0.0.1:49000/igd.xml",
                           answer(200, std::string("<root><service><serviceType>") + kService +
                                           "</serviceType><controlURL>" + otherPort +
                                           "</controlURL></service></root>")});
    http.script.push_back({otherPort, answer(200, "")});
    http.script.push_back({otherPort, answer(200, "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>")});
    EXPECT_EQ(tryUPnPIGD("192.168.1.5", 18787, http, endpoints), (PortMapping{"203.0.113.7", 18787}));
}

TEST_F(UPnPIGD, DescriptionWithoutServiceStops) {
    // The fixture's description names a usable service and would be found before this one.
    http.script.clear();
    http.script.push_back(
        {"http://127.0.0.1:49000/igd.xml", answer(200, "<root><service>other</service></root>")});
    EXPECT_EQ(tryUPnPIGD("192.168.1.5", 18787, http, endpoints), std::nullopt);
    EXPECT_EQ(http.seen.size(), 1u);
}
