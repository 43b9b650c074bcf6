// Drives zervad's built-in MCP server with the official MCP TypeScript SDK, the way an editor would: once
// over `zervad --mcp` on stdio and once over HTTP at /api/mcp, and prints one JSON object with what each
// road gave (the Python test judges it).
// Usage: node mcp_sdk_client.mjs <node_modules folder> <zervad> <home> <port> <token>
import { createRequire } from "node:module";
import path from "node:path";
import { webcrypto } from "node:crypto";

// Node 18 (Debian 12's) keeps Web Crypto out of the global scope, where the SDK looks for it.
globalThis.crypto ??= webcrypto;

const [modulesFolder, zervad, home, port, token] = process.argv.slice(2);
const require = createRequire(path.join(modulesFolder, "placeholder.js"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

async function drive(transport) {
  const client = new Client({ name: "zerva-e2e", version: "1.0.0" });
  try {
    await client.connect(transport);
    const tools = await client.listTools();
    const agents = await client.callTool({ name: "pylon_list_agents", arguments: {} });
    const notified = await client.callTool({
      name: "pylon_send_notification", arguments: { title: "Build", message: "done", level: "success" } });
    await client.ping();
    return { server: client.getServerVersion(), tools: tools.tools.map((t) => t.name), agents, notified };
  } catch (error) {
    return { failed: true, message: String(error?.stack ?? error) };
  } finally {
    await client.close().catch(() => {});
  }
}

const env = { ...process.env, HOME: home };
delete env.XDG_CONFIG_HOME;
const out = {};
out.stdio = await drive(new StdioClientTransport({ command: zervad, args: ["--mcp"], env, stderr: "pipe" }));
// Every GET the transport makes (its server-to-client stream) with the status it got.
const gets = [];
const countingFetch = async (url, init) => {
  const response = await fetch(url, init);
  if ((init?.method ?? "GET") === "GET") gets.push(response.status);
  return response;
};
out.http = await drive(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/api/mcp`), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } }, fetch: countingFetch }));
out.http.gets = gets;
process.stdout.write(JSON.stringify(out) + "\n");
