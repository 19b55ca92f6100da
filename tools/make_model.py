#!/usr/bin/python3
"""Writes a synthetic speech model directory that the engine loads like a published one.

    /usr/bin/python3 tools/make_model.py OUT_DIR [--size small|bench]

Layout (as in the model repositories):
    onnx/duration_predictor.onnx, onnx/text_encoder.onnx, onnx/vector_estimator.onnx,
    onnx/vocoder.onnx, onnx/tts.json, onnx/unicode_indexer.json,
    voice_styles/F1..F5.json, voice_styles/M1..M5.json

The networks keep the engine's contract (input and output names, element types, shapes with a
dynamic batch and dynamic lengths) and behave plausibly:
  * the duration predictor gives about 0.06 s per character, so longer text gives longer audio
    and each voice speaks at its own pace;
  * the vector estimator moves the latent towards a target that depends on the text, the voice
    and the frame position, by 98 % of the remaining distance divided by the steps left, so the
    last step lands next to the target: a run that mis-numbers the steps ends far from it (or at
    infinity), while two runs from different noise differ only slightly;
  * the vocoder turns every latent frame into chunk-size samples of harmonics shaped by the
    latent, so the audio is never silent and its length is exactly frames x chunk size.

"small" (the default) is the committed test model (well under 1 MB). "bench" has the widths and
depths of a production acoustic model (about 26 million random weights: convolution stacks of
width 512 and cross-attention from latent frames to text) for performance measurements.

Output is deterministic: fixed seeds, fixed float formatting. Needs Debian's python3-onnx and
python3-numpy.
"""

import argparse
import json
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
SAMPLE_RATE = 44100
BASE_CHUNK_SIZE = 512
CHUNK_COMPRESS_FACTOR = 6
LATENT_DIM = 24
LATENT_CHANNELS = LATENT_DIM * CHUNK_COMPRESS_FACTOR
VOICES = ["F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"]

SIZES = {
    # text embedding width, style_ttl [rows, width], style_dp [rows, width], hidden width,
    # convolution depth of encoder / estimator / vocoder / duration predictor
    "small": dict(emb=64, ttl=(16, 64), dp=(8, 16), hidden=0, enc_layers=1, est_layers=0,
                  voc_layers=0, dp_layers=0),
    "bench": dict(emb=256, ttl=(50, 256), dp=(8, 16), hidden=512, enc_layers=6, est_layers=8,
                  voc_layers=4, dp_layers=3),
}


# ---------------------------------------------------------------------------------------------
# Character table


def supported_code_points():
    """Latin, the combining marks NFKD produces, Hangul jamo and common punctuation.

    Everything else (Greek, Cyrillic, CJK, currency signs such as U+20AC, ...) stays unsupported,
    so that validation has something to report.
    """
    points = list(range(0x20, 0x7F))  # printable ASCII, which also covers the language tags
    points += range(0xA1, 0x180)  # Latin-1 supplement and Latin Extended-A
    points += range(0x300, 0x370)  # combining diacritical marks (NFKD of accented letters)
    points += range(0x1100, 0x1200)  # Hangul conjoining jamo (NFKD of Hangul syllables)
    points += range(0x2010, 0x2028)  # dashes, quotation marks, bullets, ellipsis
    points += [0x2030, 0x2039, 0x203A]
    points += range(0x3001, 0x3012)  # ideographic comma, full stop and corner brackets
    for excluded in (0xAD, 0xD7, 0xF7):  # soft hyphen, multiplication and division signs
        points.remove(excluded)
    return points


def make_indexer():
    points = supported_code_points()
    table = [-1] * (max(points) + 1)
    for i, cp in enumerate(points):
        table[cp] = i + 1  # id 0 is the padding of the batch rows
    return table, len(points) + 1


# ---------------------------------------------------------------------------------------------
# Graph building


class Graph:
    def __init__(self, name, rng):
        self.name = name
        self.rng = rng
        self.nodes = []
        self.inits = []
        self.counter = 0

    def fresh(self, hint):
        self.counter += 1
        return f"{hint}_{self.counter}"

    def const(self, array, hint="c"):
        name = self.fresh(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def weight(self, shape, fan_in, hint="w", scale=1.0):
        w = self.rng.standard_normal(shape).astype(np.float32) * np.float32(scale / math.sqrt(fan_in))
        return self.const(w, hint)

    def op(self, op_type, inputs, hint=None, **attrs):
        out = self.fresh(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def op_to(self, op_type, inputs, output, **attrs):
        self.nodes.append(helper.make_node(op_type, inputs, [output], **attrs))
        return output

    def i64(self, values):
        return self.const(np.array(values, dtype=np.int64), "i")

    def f32(self, value):
        return self.const(np.array(value, dtype=np.float32), "f")

    # [B, C_in, N] -> [B, C_out, N], same length
    def conv(self, x, c_in, c_out, kernel):
        w = self.weight((c_out, c_in, kernel), c_in * kernel, "conv_w")
        b = self.const(np.zeros(c_out, dtype=np.float32), "conv_b")
        pad = kernel // 2
        return self.op("Conv", [x, w, b], kernel_shape=[kernel], pads=[pad, pad])

    # residual stack h + 0.5 * tanh(conv(h)), masked after each layer
    def conv_stack(self, h, width, layers, kernel, mask):
        for _ in range(layers):
            y = self.op("Tanh", [self.conv(h, width, width, kernel)])
            y = self.op("Mul", [y, self.f32(0.5)])
            h = self.op("Mul", [self.op("Add", [h, y]), mask])
        return h

    # masked mean over the last axis: [B, C, N], [B, 1, N] -> [B, C]
    def masked_mean(self, x, mask):
        total = self.op("ReduceSum", [self.op("Mul", [x, mask]), self.i64([2])], keepdims=0)
        count = self.op("ReduceSum", [mask, self.i64([2])], keepdims=0)
        count = self.op("Max", [count, self.f32(1.0)])
        return self.op("Div", [total, count])

    def build(self, inputs, outputs):
        graph = helper.make_graph(self.nodes, self.name, inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="tessra-make-model", producer_version="1")
        model.ir_version = IR_VERSION
        onnx.checker.check_model(model)
        return model


def tensor_in(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)


F32, I64 = TensorProto.FLOAT, TensorProto.INT64


# ---------------------------------------------------------------------------------------------
# The four networks


def duration_predictor(cfg, vocab, rng):
    g = Graph("duration_predictor", rng)
    rows, width = cfg["dp"]
    mask2 = g.op("Squeeze", ["text_mask", g.i64([1])])  # [B, T]
    if cfg["dp_layers"]:
        hidden = 256
        emb = g.op("Gather", [g.weight((vocab, hidden), 1, "dp_emb"), "text_ids"])  # [B, T, H]
        h = g.op("Mul", [g.op("Transpose", [emb], perm=[0, 2, 1]), "text_mask"])
        h = g.conv_stack(h, hidden, cfg["dp_layers"], 5, "text_mask")
        logit = g.op("Squeeze", [g.conv(h, hidden, 1, 1), g.i64([1])])  # [B, T]
    else:
        logit = g.op("Gather", [g.weight((vocab,), 1, "dp_emb"), "text_ids"])  # [B, T]
    per_char = g.op("Add", [g.f32(0.045), g.op("Mul", [g.f32(0.03), g.op("Sigmoid", [logit])])])
    seconds = g.op("ReduceSum", [g.op("Mul", [per_char, mask2]), g.i64([1])], keepdims=0)  # [B]
    # each voice has its own pace: style_dp's mean scales the duration by up to +-25 %
    pace = g.op("ReduceMean", ["style_dp"], axes=[1, 2], keepdims=0)
    pace = g.op("Add", [g.f32(1.0), g.op("Mul", [g.f32(0.25), g.op("Tanh", [pace])])])
    g.op_to("Mul", [g.op("Add", [seconds, g.f32(0.15)]), pace], "duration")
    return g.build(
        [tensor_in("text_ids", I64, ["batch", "text_len"]),
         tensor_in("style_dp", F32, ["batch", rows, width]),
         tensor_in("text_mask", F32, ["batch", 1, "text_len"])],
        [tensor_in("duration", F32, ["batch"])])


def text_encoder(cfg, vocab, rng):
    g = Graph("text_encoder", rng)
    rows, width = cfg["ttl"]
    emb_dim = cfg["emb"]
    hidden = cfg["hidden"] or emb_dim
    emb = g.op("Gather", [g.weight((vocab, hidden), 1, "enc_emb"), "text_ids"])  # [B, T, H]
    h = g.op("Mul", [g.op("Transpose", [emb], perm=[0, 2, 1]), "text_mask"])  # [B, H, T]
    h = g.conv_stack(h, hidden, cfg["enc_layers"], 5 if cfg["hidden"] else 3, "text_mask")
    if hidden != emb_dim:
        h = g.conv(h, hidden, emb_dim, 1)
    style = g.op("ReduceMean", ["style_ttl"], axes=[1], keepdims=0)  # [B, W]
    style = g.op("MatMul", [style, g.weight((width, emb_dim), width, "enc_style")])  # [B, E]
    style = g.op("Unsqueeze", [style, g.i64([2])])  # [B, E, 1]
    g.op_to("Mul", [g.op("Tanh", [g.op("Add", [h, style])]), "text_mask"], "text_emb")
    return g.build(
        [tensor_in("text_ids", I64, ["batch", "text_len"]),
         tensor_in("style_ttl", F32, ["batch", rows, width]),
         tensor_in("text_mask", F32, ["batch", 1, "text_len"])],
        [tensor_in("text_emb", F32, ["batch", emb_dim, "text_len"])])


def vector_estimator(cfg, rng):
    g = Graph("vector_estimator", rng)
    rows, width = cfg["ttl"]
    emb_dim = cfg["emb"]
    C = LATENT_CHANNELS
    pooled = g.masked_mean("text_emb", "text_mask")  # [B, E]
    cond = g.op("MatMul", [pooled, g.weight((emb_dim, C), emb_dim, "est_text", 2.0)])  # [B, C]
    style = g.op("ReduceMean", ["style_ttl"], axes=[1], keepdims=0)  # [B, W]
    cond = g.op("Add", [cond, g.op("MatMul", [style, g.weight((width, C), width, "est_style", 4.0)])])
    cond = g.op("Unsqueeze", [cond, g.i64([2])])  # [B, C, 1]
    # frame position: a slow sinusoid per channel, so the sound changes along the utterance
    length = g.op("Gather", [g.op("Shape", ["noisy_latent"]), g.i64(2)], axis=0)
    frames = g.op("Cast", [g.op("Range", [g.i64(0), length, g.i64(1)])], to=F32)  # [L]
    omega = g.const((0.05 + 0.3 * rng.random((C, 1))).astype(np.float32), "omega")
    phi = g.const((2 * math.pi * rng.random((C, 1))).astype(np.float32), "phi")
    phase = g.op("Add", [g.op("Mul", [omega, g.op("Unsqueeze", [frames, g.i64([0])])]), phi])
    target = g.op("Add", [cond, g.op("Mul", [g.f32(0.7), g.op("Sin", [phase])])])  # [B, C, L]
    if cfg["est_layers"]:
        target = estimator_trunk(g, cfg, target)
    target = g.op("Mul", [g.op("Tanh", [target]), "latent_mask"])
    # x + (target - x) * 0.98 / (total - current)
    steps_left = g.op("Sub", ["total_step", "current_step"])
    rate = g.op("Reshape", [g.op("Div", [g.f32(0.98), steps_left]), g.i64([-1, 1, 1])])
    move = g.op("Mul", [g.op("Sub", [target, "noisy_latent"]), rate])
    g.op_to("Mul", [g.op("Add", ["noisy_latent", move]), "latent_mask"], "denoised_latent")
    return g.build(
        [tensor_in("noisy_latent", F32, ["batch", C, "latent_len"]),
         tensor_in("text_emb", F32, ["batch", emb_dim, "text_len"]),
         tensor_in("style_ttl", F32, ["batch", rows, width]),
         tensor_in("text_mask", F32, ["batch", 1, "text_len"]),
         tensor_in("latent_mask", F32, ["batch", 1, "latent_len"]),
         tensor_in("current_step", F32, ["batch"]),
         tensor_in("total_step", F32, ["batch"])],
        [tensor_in("denoised_latent", F32, ["batch", C, "latent_len"])])


def estimator_trunk(g, cfg, target):
    """Production-width work on top of the plain target: latent and step in, cross-attention to
    the text, a residual convolution stack, back to latent channels."""
    C, H, E = LATENT_CHANNELS, cfg["hidden"], cfg["emb"]
    t = g.op("Div", ["current_step", "total_step"])  # [B]
    t = g.op("Reshape", [t, g.i64([-1, 1, 1])])
    h = g.conv(g.op("Add", ["noisy_latent", target]), C, H, 1)  # [B, H, L]
    h = g.op("Add", [h, g.op("Mul", [t, g.weight((H, 1), 1, "time", 0.1)])])
    # cross-attention from latent frames to text positions
    q = g.op("Transpose", [g.conv(h, H, H, 1)], perm=[0, 2, 1])  # [B, L, H]
    k = g.conv("text_emb", E, H, 1)  # [B, H, T]
    v = g.op("Transpose", [g.conv("text_emb", E, H, 1)], perm=[0, 2, 1])  # [B, T, H]
    scores = g.op("Mul", [g.op("MatMul", [q, k]), g.f32(1.0 / math.sqrt(H))])  # [B, L, T]
    bias = g.op("Mul", [g.op("Sub", ["text_mask", g.f32(1.0)]), g.f32(1e4)])  # [B, 1, T]
    attn = g.op("Softmax", [g.op("Add", [scores, bias])], axis=-1)
    ctx = g.op("Transpose", [g.op("MatMul", [attn, v])], perm=[0, 2, 1])  # [B, H, L]
    h = g.op("Mul", [g.op("Add", [h, ctx]), "latent_mask"])
    h = g.conv_stack(h, H, cfg["est_layers"], 5, "latent_mask")
    return g.op("Add", [target, g.op("Mul", [g.conv(h, H, C, 1), g.f32(0.1)])])


def vocoder(cfg, rng):
    g = Graph("vocoder", rng)
    C = LATENT_CHANNELS
    latent = "latent"
    if cfg["voc_layers"]:
        H = cfg["hidden"]
        h = g.conv(latent, C, H, 1)
        h = g.conv_stack(h, H, cfg["voc_layers"], 5, g.f32(1.0))
        latent = g.op("Add", [latent, g.op("Mul", [g.conv(h, H, C, 1), g.f32(0.1)])])
    # channel c = d * chunk_compress_factor + f: latent value d of base chunk f of the frame
    x = g.op("Reshape", [latent, g.i64([0, LATENT_DIM, CHUNK_COMPRESS_FACTOR, -1])])
    x = g.op("Transpose", [x], perm=[0, 3, 2, 1])  # [B, L, F, D]
    # harmonics with a whole number of periods per base chunk, so chunks join without clicks
    n = np.arange(BASE_CHUNK_SIZE, dtype=np.float64)
    basis = np.stack([np.sin(2 * math.pi * (d + 2) * n / BASE_CHUNK_SIZE) / (d + 1)
                      for d in range(LATENT_DIM)]).astype(np.float32)  # [D, base]
    y = g.op("MatMul", [x, g.const(basis, "harmonics")])  # [B, L, F, base]
    y = g.op("Mul", [g.op("Tanh", [y]), g.f32(0.4)])
    g.op_to("Reshape", [y, g.i64([0, -1])], "wav")
    return g.build([tensor_in("latent", F32, ["batch", C, "latent_len"])],
                   [tensor_in("wav", F32, ["batch", "wav_len"])])


# ---------------------------------------------------------------------------------------------
# Configuration and voices


def tts_config(cfg, vocab):
    return {
        "tts_version": "synthetic-1",
        "ae": {
            "sample_rate": SAMPLE_RATE,
            "base_chunk_size": BASE_CHUNK_SIZE,
            "n_fft": 2048,
            "hop_length": BASE_CHUNK_SIZE,
            "n_mels": 228,
        },
        "ttl": {
            "latent_dim": LATENT_DIM,
            "chunk_compress_factor": CHUNK_COMPRESS_FACTOR,
            "text_emb_dim": cfg["emb"],
            "style_ttl_shape": [cfg["ttl"][0], cfg["ttl"][1]],
            "vocab_size": vocab,
        },
        "dp": {"style_dp_shape": [cfg["dp"][0], cfg["dp"][1]]},
    }


def nest(flat, dims):
    """The flat values as nested lists of the given shape (row-major)."""
    if len(dims) == 1:
        return flat
    step = len(flat) // dims[0]
    return [nest(flat[i * step:(i + 1) * step], dims[1:]) for i in range(dims[0])]


def voice_style(cfg, index, voice):
    rng = np.random.default_rng(1000 + index)
    ttl_dims, dp_dims = [1, *cfg["ttl"]], [1, *cfg["dp"]]
    ttl = rng.standard_normal(ttl_dims) * 0.5 + rng.standard_normal(cfg["ttl"][1]) * 0.3
    pace = 0.35 if voice.startswith("M") else -0.25  # lower voices speak a little slower
    dp = rng.standard_normal(dp_dims) * 0.2 + pace + 0.05 * (index % 5)
    return {
        "style_ttl": {"dims": ttl_dims, "data": nest([round(float(v), 4) for v in ttl.ravel()], ttl_dims),
                      "type": "float32"},
        "style_dp": {"dims": dp_dims, "data": nest([round(float(v), 4) for v in dp.ravel()], dp_dims),
                     "type": "float32"},
        "metadata": {"name": voice, "source": "synthetic"},
    }


def write_json(path, value, compact=False):
    with open(path, "w", encoding="utf-8") as f:
        if compact:
            json.dump(value, f, separators=(",", ":"))
        else:
            json.dump(value, f, indent=2)
        f.write("\n")


def write_model(out_dir, size):
    cfg = SIZES[size]
    onnx_dir = os.path.join(out_dir, "onnx")
    styles_dir = os.path.join(out_dir, "voice_styles")
    os.makedirs(onnx_dir, exist_ok=True)
    os.makedirs(styles_dir, exist_ok=True)

    table, vocab = make_indexer()
    write_json(os.path.join(onnx_dir, "unicode_indexer.json"), table, compact=True)
    write_json(os.path.join(onnx_dir, "tts.json"), tts_config(cfg, vocab))

    seed = {"small": 7, "bench": 11}[size]
    networks = {
        "duration_predictor": duration_predictor(cfg, vocab, np.random.default_rng(seed)),
        "text_encoder": text_encoder(cfg, vocab, np.random.default_rng(seed + 1)),
        "vector_estimator": vector_estimator(cfg, np.random.default_rng(seed + 2)),
        "vocoder": vocoder(cfg, np.random.default_rng(seed + 3)),
    }
    params = 0
    for name, model in networks.items():
        params += sum(int(np.prod(t.dims)) for t in model.graph.initializer)
        with open(os.path.join(onnx_dir, name + ".onnx"), "wb") as f:
            f.write(model.SerializeToString())

    for i, voice in enumerate(VOICES):
        write_json(os.path.join(styles_dir, voice + ".json"), voice_style(cfg, i, voice), compact=True)
    return params


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("--size", choices=sorted(SIZES), default="small")
    args = parser.parse_args(argv)
    params = write_model(args.out_dir, args.size)
    print(f"wrote {args.size} model to {args.out_dir} ({params / 1e6:.1f}M parameters)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
