// Speaks to the server's OpenAI-compatible profile with the OpenAI client library, with the
// client's defaults and with each format and stream form, and writes every answer's audio into a
// folder for the test to decode. Prints one JSON line with what it saw.
//   node openai_profile_client.cjs <path of the openai package> <port> <api key> <folder>
const fs = require('fs');
const path = require('path');
const [packagePath, port, apiKey, folder] = process.argv.slice(2);
const openai = require(packagePath);
const { Stream } = require(`${packagePath}/streaming`);
const OpenAI = openai.OpenAI ?? openai.default ?? openai;

const input = 'The first sentence is here.\n\nA second one follows it, a little longer.';

async function saved(name, response, extra = {}) {
  const bytes = Buffer.from(await response.arrayBuffer());
  fs.writeFileSync(path.join(folder, name), bytes);
  return {
    status: response.status,
    content_type: response.headers.get('content-type'),
    sample_rate: response.headers.get('x-sample-rate'),
    bytes: bytes.length,
    ...extra,
  };
}

async function failure(call) {
  try {
    await call();
    return 'none';
  } catch (e) {
    return { status: e.status, code: e.code, message: e.error?.message };
  }
}

async function main() {
  const baseURL = `http://127.0.0.1:${port}/v1`;
  const client = new OpenAI({ apiKey, baseURL, maxRetries: 0 });
  const result = {};

  result.models = (await client.models.list()).data.map((m) => m.id);
  // The client's defaults: no response_format, OpenAI's model and voice names.
  result.default = await saved('default', await client.audio.speech.create({
    model: 'tts-1', voice: 'alloy', input,
  }));
  for (const format of ['wav', 'mp3', 'opus', 'pcm']) {
    result[format] = await saved(format, await client.audio.speech.create({
      model: 'tts-1', voice: 'alloy', input, response_format: format,
    }));
  }
  for (const format of ['mp3', 'opus', 'pcm']) {
    const response = await client.audio.speech.create({
      model: 'gpt-4o-mini-tts', voice: 'alloy', input, response_format: format,
      stream_format: 'audio', instructions: 'Speak calmly.',
    });
    const pieces = [];
    for await (const piece of response.body) pieces.push(Buffer.from(piece));
    fs.writeFileSync(path.join(folder, `stream-${format}`), Buffer.concat(pieces));
    result[`stream_${format}`] = {
      status: response.status,
      content_type: response.headers.get('content-type'),
      sample_rate: response.headers.get('x-sample-rate'),
      pieces: pieces.length,
    };
  }
  // Server-sent events as a voice-agent framework reads them: each event's audio, 24 kHz pcm.
  for (const format of ['pcm', 'mp3']) {
    const sse = await client.audio.speech.create({
      model: 'tts-1', voice: 'alloy', input, response_format: format, stream_format: 'sse',
    });
    const types = [];
    const deltas = [];
    for await (const event of Stream.fromSSEResponse(sse, new AbortController())) {
      types.push(event.type);
      if (event.type === 'speech.audio.delta') deltas.push(Buffer.from(event.audio, 'base64'));
    }
    fs.writeFileSync(path.join(folder, `sse-${format}`), Buffer.concat(deltas));
    result[`sse_${format}`] = {
      status: sse.status,
      content_type: sse.headers.get('content-type'),
      deltas: deltas.length,
      last: types[types.length - 1],
    };
  }
  result.empty_text = await failure(() =>
    client.audio.speech.create({ model: 'tts-1', voice: 'alloy', input: '   ' }));
  result.aac = await failure(() =>
    client.audio.speech.create({ model: 'tts-1', voice: 'alloy', input, response_format: 'aac' }));
  const stranger = new OpenAI({ apiKey: 'not-this-one', baseURL, maxRetries: 0 });
  result.wrong_key = await failure(() =>
    stranger.audio.speech.create({ model: 'tts-1', voice: 'alloy', input }));
  console.log(JSON.stringify(result));
}

main().catch((e) => {
  console.log(JSON.stringify({ failed: String(e), stack: e.stack }));
  process.exit(1);
});
