// One audio file transcribed through the OpenAI client library in the three reply formats,
// as another program would ask the app's local server. Address, key, file and model come
// from the environment; prints {"json", "text", "verbose"} with the library's results.
import fs from 'node:fs';
import OpenAI from 'openai';

const client = new OpenAI({
  baseURL: process.env.KORVELITH_BASE_URL,
  apiKey: process.env.KORVELITH_KEY,
  maxRetries: 0,
});
const ask = (format, extra = {}) =>
  client.audio.transcriptions.create({
    file: fs.createReadStream(process.env.KORVELITH_AUDIO),
    model: process.env.KORVELITH_MODEL,
    response_format: format,
    ...extra,
  });
const json = await ask('json');
const text = await ask('text');
const verbose = await ask('verbose_json', { language: ' en ' });
console.log(JSON.stringify({ json, text, verbose }));
