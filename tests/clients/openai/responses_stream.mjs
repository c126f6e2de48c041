// Reads Responses event streams with the official SDK's streaming parser.
// Each argument is a file holding one reply's event-stream bytes; a local
// server hands it out in small pieces as if it were /v1/responses. Prints
// one JSON line per file: the event types in order, the message text as the
// SDK's own accumulator built it, and the SDK's final response (status,
// output item types), or the error it raised.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import OpenAI from 'openai';

const files = process.argv.slice(2);
let current = Buffer.alloc(0);

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  const bytes = current;
  let at = 0;
  const step = () => {
    if (at >= bytes.length) return res.end();
    res.write(bytes.subarray(at, at + 37));
    at += 37;
    setImmediate(step);
  };
  step();
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const client = new OpenAI({ apiKey: 'test', baseURL: `http://127.0.0.1:${server.address().port}/v1`, maxRetries: 0 });

let failed = false;
for (const file of files) {
  current = readFileSync(file);
  const types = [];
  const line = { file, types };
  try {
    const stream = client.responses.stream({ model: 'gpt-test', input: 'hi' });
    const texts = new Map();
    stream.on('response.output_text.delta', (event) => texts.set(event.output_index, event.snapshot));
    for await (const event of stream) types.push(event.type);
    line.output_text = [...texts.keys()].sort((a, b) => a - b).map((k) => texts.get(k)).join('');
    if (types.at(-1) === 'response.completed') {
      const response = await stream.finalResponse();
      line.status = response.status;
      line.items = response.output.map((item) => item.type);
    }
  } catch (error) {
    line.error = String(error && error.message ? error.message : error);
    failed = true;
  }
  console.log(JSON.stringify(line));
}
server.close();
process.exit(failed ? 1 : 0);
