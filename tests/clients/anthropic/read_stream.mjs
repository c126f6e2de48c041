// Reads Anthropic event streams from files with the official SDK's own
// stream reader, as a client of the gateway would, and prints one line per
// file: the final message's content and stop reason, or the error the SDK
// raised. The SDK's fetch is replaced, so nothing goes over the network.
//
//   node read_stream.mjs STREAM_FILE...

import { readFile } from "node:fs/promises";
import Anthropic from "@anthropic-ai/sdk";

for (const file of process.argv.slice(2)) {
  const body = await readFile(file);
  const client = new Anthropic({
    apiKey: "unused",
    baseURL: "http://127.0.0.1:9",
    maxRetries: 0,
    fetch: async () =>
      new Response(body, { status: 200, headers: { "content-type": "text/event-stream" } }),
  });
  try {
    const stream = client.messages.stream({
      model: "m",
      max_tokens: 16,
      messages: [{ role: "user", content: "hi" }],
    });
    const message = await stream.finalMessage();
    console.log(JSON.stringify({ content: message.content, stop_reason: message.stop_reason, usage: message.usage }));
  } catch (e) {
    console.log(JSON.stringify({ error: String(e.message ?? e) }));
  }
}
