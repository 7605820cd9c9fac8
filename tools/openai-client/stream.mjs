// One streamed chat through the OpenAI client library, as another program on the machine
// would run it against the app's local server. Address, key and model come from the
// environment; prints {"chunks", "finish"} and fails when the stream did not end properly.
import OpenAI from 'openai';

const client = new OpenAI({
  baseURL: process.env.KORVELITH_BASE_URL,
  apiKey: process.env.KORVELITH_KEY,
  maxRetries: 0,
});
const stream = await client.chat.completions.create({
  model: process.env.KORVELITH_MODEL,
  messages: [{ role: 'user', content: 'hi' }],
  max_tokens: 4,
  stream: true,
});
let chunks = 0;
let finish = null;
for await (const chunk of stream) {
  chunks += 1;
  finish = chunk.choices[0]?.finish_reason ?? finish;
}
console.log(JSON.stringify({ chunks, finish }));
if (chunks === 0 || !finish) process.exit(1);
