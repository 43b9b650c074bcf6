// The peer of the WebSocket round-trip figure: a Node `ws` server on 127.0.0.1 that sends every text
// message back. Prints "port N" once listening. Usage: node bench/ws_echo_server.js (NODE_PATH finds ws).
const { WebSocketServer } = require("ws");
const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
server.on("listening", () => console.log("port " + server.address().port));
server.on("connection", (socket) => socket.on("message", (data, binary) => socket.send(data, { binary })));
process.on("SIGTERM", () => process.exit(0));
