// Speaks to the server with the OpenAI client library, as an existing client would after a
// change of base address. Prints one JSON line with what it saw.
//   node openai_client.cjs <path of the openai package> <port>
const [packagePath, port] = process.argv.slice(2);
const openai = require(packagePath);
const OpenAI = openai.OpenAI ?? openai.default ?? openai;

async function main() {
  const client = new OpenAI({ apiKey: 'not-needed', baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
  const response = await client.audio.speech.create({
    model: 'sorrely-3',
    voice: 'M1',
    input: 'Hello from a standard client.',
    response_format: 'wav',
  });
  const audio = Buffer.from(await response.arrayBuffer());
  const result = {
    status: response.status,
    content_type: response.headers.get('content-type'),
    sample_rate: response.headers.get('x-sample-rate'),
    bytes: audio.length,
    riff: audio.subarray(0, 4).toString('latin1'),
    wave: audio.subarray(8, 12).toString('latin1'),
  };
  try {
    await client.audio.speech.create({ model: 'tts-1', voice: 'M1', input: 'Hi' });
    result.error = 'none';
  } catch (e) {
    result.error = { status: e.status, code: e.code, message: e.error?.message };
  }
  console.log(JSON.stringify(result));
}

main().catch((e) => {
  console.log(JSON.stringify({ failed: String(e) }));
  process.exit(1);
});
