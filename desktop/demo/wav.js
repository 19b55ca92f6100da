// WAV files and base64 text as the commands pass them: takes and speech arrive as base64 WAV
// (16-bit PCM), plays are sent as base64 WAV, system frames are base64 16-bit PCM.
"use strict";

const wav = (() => {
  function base64ToBytes(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function bytesToBase64(bytes) {
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  // Little-endian 16-bit PCM samples as floats in [-1, 1].
  function pcm16(bytes, offset, length) {
    const view = new DataView(bytes.buffer, bytes.byteOffset + offset, length - (length % 2));
    const out = new Float32Array(view.byteLength / 2);
    for (let i = 0; i < out.length; i++) out[i] = view.getInt16(i * 2, true) / 32768;
    return out;
  }

  // {rate, channels, seconds, samples (mono floats)} of a 16-bit PCM WAV file, or null.
  function parse(bytes) {
    if (bytes.length < 12) return null;
    const tag = (at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
    if (tag(0) !== "RIFF" || tag(8) !== "WAVE") return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let rate = 0, channels = 0, bits = 0, at = 12;
    while (at + 8 <= bytes.length) {
      const id = tag(at), size = view.getUint32(at + 4, true), body = at + 8;
      if (id === "fmt " && size >= 16) {
        channels = view.getUint16(body + 2, true);
        rate = view.getUint32(body + 4, true);
        bits = view.getUint16(body + 14, true);
      } else if (id === "data") {
        if (bits !== 16 || channels < 1 || rate < 1) return null;
        const length = Math.min(size, bytes.length - body);
        const all = pcm16(bytes, body, length);
        const frames = Math.floor(all.length / channels);
        const mono = new Float32Array(frames);
        for (let f = 0; f < frames; f++) {
          let sum = 0;
          for (let c = 0; c < channels; c++) sum += all[f * channels + c];
          mono[f] = sum / channels;
        }
        return { rate, channels, seconds: frames / rate, samples: mono };
      }
      at = body + size + (size % 2);
    }
    return null;
  }

  // A mono 16-bit PCM WAV file of `samples` (floats in [-1, 1]).
  function encode(samples, rate) {
    const bytes = new Uint8Array(44 + samples.length * 2);
    const view = new DataView(bytes.buffer);
    const put = (at, text) => { for (let i = 0; i < 4; i++) bytes[at + i] = text.charCodeAt(i); };
    put(0, "RIFF"); view.setUint32(4, 36 + samples.length * 2, true); put(8, "WAVE");
    put(12, "fmt "); view.setUint32(16, 16, true); view.setUint16(20, 1, true);
    view.setUint16(22, 1, true); view.setUint32(24, rate, true); view.setUint32(28, rate * 2, true);
    view.setUint16(32, 2, true); view.setUint16(34, 16, true);
    put(36, "data"); view.setUint32(40, samples.length * 2, true);
    for (let i = 0; i < samples.length; i++) {
      const s = Math.max(-1, Math.min(1, samples[i]));
      view.setInt16(44 + i * 2, Math.round(s * 32767), true);
    }
    return bytes;
  }

  // A sine tone with short fades, as base64 WAV.
  function tone(frequency, seconds, rate = 48000, amplitude = 0.5) {
    const n = Math.round(seconds * rate), fade = Math.round(0.01 * rate);
    const samples = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      const edge = Math.min(1, i / fade, (n - 1 - i) / fade);
      samples[i] = amplitude * edge * Math.sin((2 * Math.PI * frequency * i) / rate);
    }
    return bytesToBase64(encode(samples, rate));
  }

  // Root mean square level of floats, as 0..1 on a 60 dB scale.
  function level(samples) {
    if (!samples || samples.length === 0) return 0;
    let sum = 0;
    for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
    const rms = Math.sqrt(sum / samples.length);
    if (rms <= 0) return 0;
    return Math.max(0, Math.min(1, 1 + (20 * Math.log10(rms)) / 60));
  }

  return { base64ToBytes, bytesToBase64, pcm16, parse, encode, tone, level };
})();
