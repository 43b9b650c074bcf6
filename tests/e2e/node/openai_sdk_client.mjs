// Drives zervad's OpenAI-compatible endpoint with the official OpenAI SDK for Node, the way an outside
// program would, and prints one JSON object with what each call gave (the Python test judges it).
// Usage: node openai_sdk_client.mjs <node_modules folder> <port> <token> <model>
import { createRequire } from "node:module";
import path from "node:path";

const [modulesFolder, port, token, model] = process.argv.slice(2);
const require = createRequire(path.join(modulesFolder, "placeholder.js"));
const OpenAI = require("openai").default ?? require("openai");

// Default retries on: a failure must not be sent again (the gateway says so).
const client = new OpenAI({ apiKey: token, baseURL: `http://127.0.0.1:${port}/v1`, timeout: 20000 });
const ask = (content) => ({ model, messages: [{ role: "user", content }] });

function failure(error) {
  return { failed: true, name: error?.constructor?.name ?? "", status: error?.status ?? null,
           message: error?.error?.message ?? error?.message ?? String(error) };
}

async function attempt(run) {
  try {
    return await run();
  } catch (error) {
    return failure(error);
  }
}

const out = {};
out.models = await attempt(async () => (await client.models.list()).data.map((m) => m.id));
out.buffered = await attempt(async () => {
  const completion = await client.chat.completions.create(ask("hi"));
  return { content: completion.choices[0].message.content, role: completion.choices[0].message.role,
           finish: completion.choices[0].finish_reason };
});
// The stream helper builds the message from the deltas and refuses a stream without the role.
out.helper = await attempt(async () => {
  const stream = client.chat.completions.stream(ask("hi"));
  let deltas = "";
  stream.on("content", (delta) => { deltas += delta; });
  const completion = await stream.finalChatCompletion();
  return { content: completion.choices[0].message.content, role: completion.choices[0].message.role,
           finish: completion.choices[0].finish_reason, deltas };
});
out.streamedFailure = await attempt(async () => {
  const stream = await client.chat.completions.create({ ...ask("scenario:crash"), stream: true });
  let text = "";
  for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
  return { text };
});
out.bufferedFailure = await attempt(async () => {
  const completion = await client.chat.completions.create(ask("scenario:crash"));
  return { content: completion.choices[0].message.content };
});
process.stdout.write(JSON.stringify(out) + "\n");
