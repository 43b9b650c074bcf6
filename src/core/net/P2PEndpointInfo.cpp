/*
 * Builds the JSON form of the endpoint record, which the punch handler puts in its answer.
 */
#include "core/net/P2PEndpointInfo.hpp"

namespace zerva {

Json P2PEndpointInfo::jsonDict() const {
    return Json{{"mac_ip", publicIP}, {"mac_port", publicPort},    {"local_port", localPort},
                {"mac_nat", natType}, {"stun_server", stunServer}, {"stun_rtt_ms", stunLatencyMs}};
}

} // namespace zerva
