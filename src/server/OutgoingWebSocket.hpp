#pragma once
// A client WebSocket over asio (ws://) or asio::ssl (wss://, peer verified against the system's trust
// store, host name checked, SNI sent), framed by WebSocketCodec with masked client frames. Each connection
// runs its own I/O thread, joined when the connection is destroyed.
#include "core/net/RelayWebSocket.hpp"

namespace zerva {

RelayWebSocketConnector makeOutgoingWebSocketConnector();

} // namespace zerva
