// Streams speech with the OpenAI client library: the audio body read piece by piece, and the SSE
// form read with the library's own event-stream reader. Prints one JSON line with what it saw.
//   node openai_stream_client.cjs <path of the openai package> <port>
const [packagePath, port] = process.argv.slice(2);
const openai = require(packagePath);
const { Stream } = require(`${packagePath}/streaming`);
const OpenAI = openai.OpenAI ?? openai.default ?? openai;

const input = 'The first paragraph is short.\n\nThe second one says a little more.\n\nThe end.';

async function main() {
  const client = new OpenAI({ apiKey: 'not-needed', baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
  const result = {};

  const audio = await client.audio.speech.create({
    model: 'sorrely-3', voice: 'M1', input, response_format: 'pcm', stream_format: 'audio',
  });
  const pieces = [];
  for await (const piece of audio.body) pieces.push(Buffer.from(piece));
  const body = Buffer.concat(pieces);
  result.audio = {
    status: audio.status,
    content_type: audio.headers.get('content-type'),
    sample_rate: audio.headers.get('x-sample-rate'),
    bytes: body.length,
  };

  const sse = await client.audio.speech.create({
    model: 'sorrely-3', voice: 'M1', input, response_format: 'pcm', stream_format: 'sse',
  });
  const types = [];
  const deltas = [];
  let done = null;
  for await (const event of Stream.fromSSEResponse(sse, new AbortController())) {
    types.push(event.type);
    if (event.type === 'speech.audio.delta') deltas.push(Buffer.from(event.audio, 'base64'));
    if (event.type === 'speech.audio.done') done = event;
  }
  const joined = Buffer.concat(deltas);
  result.sse = {
    status: sse.status,
    content_type: sse.headers.get('content-type'),
    types,
    bytes: joined.length,
    same_as_audio: joined.equals(body),
    done_samples: done ? done.samples : null,
  };
  console.log(JSON.stringify(result));
}

main().catch((e) => {
  console.log(JSON.stringify({ failed: String(e) }));
  process.exit(1);
});
