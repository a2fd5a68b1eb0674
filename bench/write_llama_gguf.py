#!/usr/bin/env python3
"""Writes a GGUF v3 file of a Llama-3.2-1B-shaped model with random weights.

Shapes: vocabulary 128256, hidden 2048, 16 layers, 32 query heads and 8
key/value heads of 64, SwiGLU 8192, tied LM head (the token embedding serves
as output), RMS norms of ones. Every matrix has the chosen type: a block type
(Q4_K, Q8_0 or Q6_K) with random quants and fixed sane scales, or BF16 / F16
with random values of magnitude 2^-7 to 2^-3 (the source llama.cpp's quantizer
turns into a Q4_K_M file); the cost of the products does not depend on the
values. The tokenizer is left out ("none"), so tools that need one generate
token ids from the vocabulary size.

usage: write_llama_gguf.py OUT.gguf Q4_K|Q8_0|Q6_K|BF16|F16
"""
import os
import struct
import sys

VOCAB, HIDDEN, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN = 128256, 2048, 16, 32, 8, 64, 8192

# (ggml type id, values per block, bytes per block, byte offsets of f16 scales)
TYPES = {
    "Q8_0": (8, 32, 34, (0,)),
    "Q4_K": (12, 256, 144, (0, 2)),
    "Q6_K": (14, 256, 210, (208,)),
}
# 16-bit float types: (ggml type id, a table that gives a random value's high
# byte a fixed exponent range and keeps its sign and low bits random)
HALF = {
    "F16": (1, bytes((b & 0x83) | ((8 + ((b >> 2) & 3)) << 2) for b in range(256))),
    "BF16": (30, bytes((b & 0x80) | 0x3C | (b & 1) for b in range(256))),
}
F32 = 0
ALIGN = 32


def f16_bits(x):
    return struct.unpack("<H", struct.pack("<e", x))[0]


def gguf_string(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def kv(key, kind, value):
    out = gguf_string(key)
    if kind == "u32":
        out += struct.pack("<II", 4, value)
    elif kind == "f32":
        out += struct.pack("<If", 6, value)
    elif kind == "str":
        out += struct.pack("<I", 8) + gguf_string(value)
    return out


def tensors(qtype):
    """(name, dims ne0-first, type) in file order."""
    t = [("token_embd.weight", (HIDDEN, VOCAB), qtype)]
    for i in range(LAYERS):
        p = "blk.%d." % i
        t += [
            (p + "attn_norm.weight", (HIDDEN,), "F32"),
            (p + "attn_q.weight", (HIDDEN, HEADS * HEAD_DIM), qtype),
            (p + "attn_k.weight", (HIDDEN, KV_HEADS * HEAD_DIM), qtype),
            (p + "attn_v.weight", (HIDDEN, KV_HEADS * HEAD_DIM), qtype),
            (p + "attn_output.weight", (HEADS * HEAD_DIM, HIDDEN), qtype),
            (p + "ffn_norm.weight", (HIDDEN,), "F32"),
            (p + "ffn_gate.weight", (HIDDEN, FFN), qtype),
            (p + "ffn_up.weight", (HIDDEN, FFN), qtype),
            (p + "ffn_down.weight", (FFN, HIDDEN), qtype),
        ]
    t.append(("output_norm.weight", (HIDDEN,), "F32"))
    return t


def nbytes(dims, ttype):
    n = 1
    for d in dims:
        n *= d
    if ttype == "F32":
        return 4 * n
    if ttype in HALF:
        return 2 * n
    _, per, size, _ = TYPES[ttype]
    return n // per * size


def tensor_data(dims, ttype):
    if ttype == "F32":
        return struct.pack("<f", 1.0) * (nbytes(dims, ttype) // 4)
    if ttype in HALF:
        data = bytearray(os.urandom(nbytes(dims, ttype)))
        data[1::2] = data[1::2].translate(HALF[ttype][1])
        return data
    _, _, size, scale_offsets = TYPES[ttype]
    data = bytearray(os.urandom(nbytes(dims, ttype)))
    count = len(data) // size
    for i, off in enumerate(scale_offsets):
        bits = f16_bits(0.002 if i == 0 else 0.001)
        data[off::size] = bytes([bits & 0xFF]) * count
        data[off + 1::size] = bytes([bits >> 8]) * count
    return data


def main():
    if len(sys.argv) != 3 or (sys.argv[2] not in TYPES and sys.argv[2] not in HALF):
        sys.exit(__doc__)
    out, qtype = sys.argv[1], sys.argv[2]
    meta = [
        kv("general.architecture", "str", "llama"),
        kv("general.name", "str", "random-llama-1b-shape"),
        kv("llama.context_length", "u32", 2048),
        kv("llama.embedding_length", "u32", HIDDEN),
        kv("llama.block_count", "u32", LAYERS),
        kv("llama.feed_forward_length", "u32", FFN),
        kv("llama.attention.head_count", "u32", HEADS),
        kv("llama.attention.head_count_kv", "u32", KV_HEADS),
        kv("llama.rope.dimension_count", "u32", HEAD_DIM),
        kv("llama.attention.layer_norm_rms_epsilon", "f32", 1e-5),
        kv("llama.rope.freq_base", "f32", 500000.0),
        kv("llama.vocab_size", "u32", VOCAB),
        kv("tokenizer.ggml.model", "str", "none"),
    ]
    ts = tensors(qtype)
    infos, offset = b"", 0
    for name, dims, ttype in ts:
        tid = F32 if ttype == "F32" else HALF[ttype][0] if ttype in HALF else TYPES[ttype][0]
        infos += gguf_string(name) + struct.pack("<I", len(dims))
        infos += b"".join(struct.pack("<Q", d) for d in dims)
        infos += struct.pack("<IQ", tid, offset)
        offset += (nbytes(dims, ttype) + ALIGN - 1) // ALIGN * ALIGN
    header = b"GGUF" + struct.pack("<IQQ", 3, len(ts), len(meta)) + b"".join(meta) + infos
    tmp = out + ".part"
    with open(tmp, "wb") as f:
        f.write(header)
        f.write(b"\0" * ((-len(header)) % ALIGN))
        for name, dims, ttype in ts:
            data = tensor_data(dims, ttype)
            f.write(data)
            f.write(b"\0" * ((-len(data)) % ALIGN))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
