// Speech through the OpenAI client library, as another program on the machine would ask the
// app's local server: a WAV from "tts-1", raw samples with their rate, and server-sent events
// from a streaming engine. Address, key and the streaming engine come from the environment;
// prints {"wav", "pcm", "sse"}: the audio in base64 with its content type (and rate), and the
// event stream's text.
import OpenAI from 'openai';

const client = new OpenAI({
  baseURL: process.env.KORVELITH_BASE_URL,
  apiKey: process.env.KORVELITH_KEY,
  maxRetries: 0,
});
const bytes = async (response) => Buffer.from(await response.arrayBuffer()).toString('base64');

const wav = await client.audio.speech.create({ model: 'tts-1', voice: 'alloy', input: 'Hello there.' });
const pcm = await client.audio.speech.create({
  model: 'tts-1',
  voice: 'alloy',
  input: 'Hello there.',
  response_format: 'pcm',
});
const sse = await client.audio.speech.create({
  model: process.env.KORVELITH_STREAMING_MODEL,
  voice: 'alloy',
  input: 'Hello there. How are you today?',
  stream_format: 'sse',
  korvelith: { voice: 0 },
});
console.log(
  JSON.stringify({
    wav: { type: wav.headers.get('content-type'), audio: await bytes(wav) },
    pcm: { type: pcm.headers.get('content-type'), rate: pcm.headers.get('x-sample-rate'), audio: await bytes(pcm) },
    sse: { type: sse.headers.get('content-type'), text: await sse.text() },
  }),
);
