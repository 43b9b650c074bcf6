/*
 * Turns a status record into what readers use: one public URL, a short label, a longer text, the
 * list of URLs to try and a JSON form. The label, the text and the public URL look first at the
 * optional endpoint fields and fall back to the state variant only when those give nothing. The
 * JSON form is built from the other derived members, so it agrees with them as long as the record
 * does not change during the call.
 */
#include "core/net/NATTraversalStatus.hpp"

#include "platform/Text.hpp"

namespace zerva {

namespace {

// A blank URL counts as absent, so it neither hides a later choice in publicEndpointURL nor makes
// isHolePunched true.
bool nonEmpty(const std::optional<std::string>& value) {
    return value && !value->empty();
}

std::string hostPort(const std::string& ip, int64_t port) {
    return ip + ":" + std::to_string(port);
}

} // namespace

// The state and the URLs keep their member defaults. The time comes from the caller, so no clock
// is read here.
NATTraversalStatus NATTraversalStatus::idle(int64_t localPort, Timestamp now) {
    NATTraversalStatus status;
    status.localPort = localPort;
    status.updatedAt = now;
    return status;
}

// The order of the tests is the order of preference: IPv6, router mapping, tunnel, then the state.
// A STUN-only state yields no URL, because knowing the outside address does not mean that a port
// is open there.
std::optional<std::string> NATTraversalStatus::publicEndpointURL() const {
    if (nonEmpty(ipv6EndpointURL)) return ipv6EndpointURL;
    if (nonEmpty(mappedEndpointURL)) return mappedEndpointURL;
    if (nonEmpty(tunnelEndpointURL)) return tunnelEndpointURL;
    // Reached only when no mapped URL field is set. The URL is then rebuilt from the state, so
    // external port 40000 ends up as ":40000" after the external IP.
    if (const auto* mapped = std::get_if<Mapped>(&state))
        return "http://" + hostPort(mapped->externalIP, mapped->externalPort);
    if (const auto* tunneled = std::get_if<Tunneled>(&state)) return tunneled->publicURL;
    return std::nullopt;
}

// A "cone" NAT type is enough by itself, while P2P info with another type needs one of the other
// routes to be present. A STUN-only state does not count.
bool NATTraversalStatus::isHolePunched() const {
    return nonEmpty(ipv6EndpointURL) || (p2pInfo && p2pInfo->natType == "cone") ||
           nonEmpty(mappedEndpointURL) || nonEmpty(tunnelEndpointURL) ||
           std::holds_alternative<Mapped>(state) || std::holds_alternative<Tunneled>(state);
}

std::string NATTraversalStatus::methodLabel() const {
    // The push order is also the priority, since only the first two labels survive. With P2P, IPv6
    // and a mapping all present, the result is "国内 P2P 打洞 + IPv6 直连" and the mapping goes unnamed.
    std::vector<std::string> labels;
    if (p2pInfo) labels.push_back("国内 P2P 打洞");
    if (ipv6EndpointURL) labels.push_back("IPv6 直连");
    if (mappedEndpointURL) labels.push_back("UPnP 直连");
    if (tunnelEndpointURL) labels.push_back("TLS 备用");
    if (!labels.empty()) {
        if (labels.size() > 2) labels.resize(2);
        return Text::join(labels, " + ");
    }
    // std::visit needs an overload for every alternative, so a new state does not compile until it
    // is given a text here and in detailText.
    struct Visitor {
        std::string operator()(const Mapped& s) const { return s.method + " 已穿透"; }
        std::string operator()(const Tunneled& s) const { return s.provider + " 已穿透"; }
        std::string operator()(const StunOnly&) const { return "STUN 公网已发现"; }
        std::string operator()(const Unavailable&) const { return "仅局域网"; }
        std::string operator()(const Idle&) const { return "未启动"; }
        std::string operator()(const Probing&) const { return "国内打洞探测中…"; }
    };
    return std::visit(Visitor{}, state);
}

// Unlike methodLabel, this keeps every part it finds. The state's text, such as the reason of
// Unavailable, shows only when there are no parts at all.
std::string NATTraversalStatus::detailText() const {
    std::vector<std::string> parts;
    if (p2pInfo) {
        const std::string nat = p2pInfo->natType == "cone" ? "锥型NAT·直连" : "对称NAT";
        parts.push_back("P2P UDP: " + hostPort(p2pInfo->publicIP, p2pInfo->publicPort) + "（" + nat + " · " +
                        std::to_string(p2pInfo->stunLatencyMs) + "ms）");
    }
    if (ipv6EndpointURL) parts.push_back("IPv6: " + *ipv6EndpointURL);
    if (mappedEndpointURL) parts.push_back("UPnP: " + *mappedEndpointURL);
    if (tunnelEndpointURL) parts.push_back("备用隧道: " + *tunnelEndpointURL);
    if (!parts.empty()) return Text::join(parts, "  ·  ");
    struct Visitor {
        std::string operator()(const Mapped& s) const {
            return s.method + " 映射成功：http://" + hostPort(s.externalIP, s.externalPort);
        }
        std::string operator()(const Tunneled& s) const {
            return s.provider + "（免账号 TLS）：" + s.publicURL;
        }
        std::string operator()(const StunOnly& s) const {
            return "STUN 探测到公网出口 " + hostPort(s.externalIP, s.externalPort);
        }
        std::string operator()(const Unavailable& s) const { return s.reason; }
        std::string operator()(const Idle&) const {
            return "启动网关后将自动开启国内 P2P UDP 打洞与直连通道";
        }
        std::string operator()(const Probing&) const {
            return "正在通过国内 STUN（小米/B站）建立直连打洞通道…";
        }
    };
    return std::visit(Visitor{}, state);
}

std::vector<std::string> NATTraversalStatus::allCandidateEndpoints() const {
    std::vector<std::string> result;
    // The array order is the order in which clients see the URLs. The plain LAN string becomes an
    // optional that holds a value even when empty, so the emptiness check after trimming is what
    // drops it for an idle status.
    const std::optional<std::string> offered[] = {lanEndpointURL,       ipv6EndpointURL,   mappedEndpointURL,
                                                  tailscaleEndpointURL, tunnelEndpointURL, customPublicURL};
    for (const auto& value : offered) {
        if (!value) continue;
        std::string url = Text::trim(*value);
        if (url.empty()) continue;
        if (url.back() == '/') url.pop_back();
        bool seen = false;
        for (const auto& existing : result)
            seen = seen || Text::equalsIgnoringCase(existing, url);
        if (!seen) result.push_back(std::move(url));
    }
    return result;
}

Json NATTraversalStatus::jsonDict() const {
    // These five keys are present in every result; lan_endpoint may be an empty string.
    Json dict = {{"method", methodLabel()},
                 {"detail", detailText()},
                 {"hole_punched", isHolePunched()},
                 {"lan_endpoint", lanEndpointURL},
                 {"endpoints", allCandidateEndpoints()}};
    const std::pair<const char*, std::optional<std::string>> optional[] = {
        {"ipv6_endpoint", ipv6EndpointURL},           {"mapped_endpoint", mappedEndpointURL},
        {"tunnel_endpoint", tunnelEndpointURL},       {"public_endpoint", publicEndpointURL()},
        {"tailscale_endpoint", tailscaleEndpointURL}, {"custom_endpoint", customPublicURL}};
    // An absent value leaves its key out instead of writing null, so consumers must test for the
    // key. The same holds for "p2p" below.
    for (const auto& [key, value] : optional)
        if (value) dict[key] = *value;
    if (p2pInfo) dict["p2p"] = p2pInfo->jsonDict();
    return dict;
}

} // namespace zerva
