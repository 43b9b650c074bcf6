// An MCP tool server built on the official MCP TypeScript SDK, the way a real server is written, for the
// gateway's MCP client to mount: over stdio, over streamable HTTP (a session per client) or over the older
// HTTP+SSE transport (GET /sse, then POST /messages?sessionId=…). One tool, "echo". The HTTP transports
// insist on the bearer token given and print "PORT <n>" once they listen on 127.0.0.1.
// Usage: node mcp_sdk_server.mjs <node_modules folder> stdio|http|sse [token]
import { createRequire } from "node:module";
import { randomUUID, webcrypto } from "node:crypto";
import http from "node:http";
import path from "node:path";

// Node 18 (Debian 12's) keeps Web Crypto out of the global scope, where the SDK looks for it.
globalThis.crypto ??= webcrypto;

const [modulesFolder, transportName, token] = process.argv.slice(2);
const require = createRequire(path.join(modulesFolder, "placeholder.js"));
const { Server } = require("@modelcontextprotocol/sdk/server/index.js");
const { StdioServerTransport } = require("@modelcontextprotocol/sdk/server/stdio.js");
const { StreamableHTTPServerTransport } = require("@modelcontextprotocol/sdk/server/streamableHttp.js");
const { SSEServerTransport } = require("@modelcontextprotocol/sdk/server/sse.js");
const { ListToolsRequestSchema, CallToolRequestSchema, isInitializeRequest } =
  require("@modelcontextprotocol/sdk/types.js");

function makeServer() {
  const server = new Server({ name: "sdk-echo", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name: "echo", description: "Echo the text back",
              inputSchema: { type: "object", properties: { text: { type: "string" } }, required: ["text"] } }] }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => ({
    content: [{ type: "text", text: `echo(${transportName}): ${request.params.arguments?.text ?? ""}` }] }));
  return server;
}

function authorised(req, res) {
  if (req.headers.authorization === `Bearer ${token}`) return true;
  res.writeHead(401).end("missing bearer token");
  return false;
}

async function readJSON(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : undefined;
}

function listen(handler) {
  const server = http.createServer((req, res) => {
    handler(req, res).catch((error) => {
      if (!res.headersSent) res.writeHead(500);
      res.end(String(error));
    });
  });
  server.listen(0, "127.0.0.1", () => process.stdout.write(`PORT ${server.address().port}\n`));
}

if (transportName === "stdio") {
  await makeServer().connect(new StdioServerTransport());
} else if (transportName === "http") {
  const sessions = {};
  listen(async (req, res) => {
    if (!authorised(req, res)) return;
    const body = req.method === "POST" ? await readJSON(req) : undefined;
    let transport = sessions[req.headers["mcp-session-id"]];
    if (!transport) {
      if (!isInitializeRequest(body)) return void res.writeHead(400).end("no session");
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(), onsessioninitialized: (id) => { sessions[id] = transport; } });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  });
} else if (transportName === "sse") {
  const sessions = {};
  listen(async (req, res) => {
    if (!authorised(req, res)) return;
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "GET" && url.pathname === "/sse") {
      const transport = new SSEServerTransport("/messages", res);
      sessions[transport.sessionId] = transport;
      res.on("close", () => { delete sessions[transport.sessionId]; });
      await makeServer().connect(transport);
    } else if (req.method === "POST" && url.pathname === "/messages") {
      const transport = sessions[url.searchParams.get("sessionId")];
      if (!transport) return void res.writeHead(404).end("unknown session");
      await transport.handlePostMessage(req, res);
    } else {
      res.writeHead(404).end("not found");
    }
  });
} else {
  process.stderr.write(`unknown transport ${transportName}\n`);
  process.exit(2);
}
