#pragma once
// Fixed labels that the phone app uses byte for byte: changing one breaks every paired phone.
#include <string_view>

namespace zerva::ProtocolLabels {

// Begins the key-derivation info (and associated data) of every end-to-end envelope.
inline constexpr std::string_view kEnvelopeLabel = "zerva-e2ee-1|";
// Put before the pairing token when the UDP tunnel key is hashed from it.
inline constexpr std::string_view kUDPTunnelKeyPrefix = "zerva-p2p1|";

static_assert(kEnvelopeLabel.size() == 13 && kEnvelopeLabel.back() == '|');
static_assert(kUDPTunnelKeyPrefix.size() == 11);

} // namespace zerva::ProtocolLabels
