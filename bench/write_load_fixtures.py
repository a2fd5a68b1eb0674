#!/usr/bin/env python3
"""Writes real-sized model folders with random weights for the load benchmark.

  write_load_fixtures.py llama OUT_DIR Q4_K_M|Q4_K|Q8_0|Q6_K|F16
      OUT_DIR/model.gguf: a Llama-3.2-1B-shaped GGUF (write_llama_gguf.py's
      shapes and tensors) that also carries a byte-level BPE vocabulary of
      128256 entries in its metadata, so that a peer that reads its tokenizer
      from the file has as much to load as we have; OUT_DIR/tokenizer.json
      holds the same vocabulary. Q4_K_M mixes the types as the usual recipe
      does: Q6_K for the token embedding (which the tied head shares) and
      for attn_v / ffn_down of the first and last eighth of the layers and
      every third layer between, Q4_K elsewhere.

  write_load_fixtures.py qwen OUT_DIR BF16|F32
      OUT_DIR/model.safetensors, config.json and tokenizer.json of a
      Qwen2.5-0.5B-shaped checkpoint (hidden 896, 24 layers, 14 query and 2
      key/value heads of 64, SwiGLU 4864, query/key/value biases, vocabulary
      151936, tied LM head) with a byte-level BPE vocabulary of 151643 entries
      plus the chat tokens.

  write_load_fixtures.py minilm|roberta OUT_DIR F32|BF16
      An all-MiniLM-L6-v2-sized embedder or a twitter-roberta-base-sized
      classifier (random weights, the names and configuration keys of the
      tiny test checkpoint of that layout in tests/data/encoders grown to
      the published sizes; the tiny word-level tokenizer).

The vocabularies are made up (random merges of byte strings); only their
sizes follow the real models. Files are written once: an existing complete
folder is left alone.
"""
import json
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import write_llama_gguf as wlg  # noqa: E402


def byte_alphabet():
    """The byte-level BPE alphabet: 256 printable characters, one per byte."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    chars, n = [], 0
    for b in range(256):
        if b in keep:
            chars.append(chr(b))
        else:
            chars.append(chr(256 + n))
            n += 1
    return chars


def make_bpe(size, seed):
    """(tokens in id order, merges as (left, right)) of a BPE vocabulary of `size`."""
    rng = random.Random(seed)
    tokens = byte_alphabet()
    seen = set(tokens)
    merges = []
    # Frequent short pieces first, as real merge lists go.
    while len(tokens) < size:
        hi = len(tokens)
        a = tokens[min(int(rng.paretovariate(1.2)) - 1, hi - 1) if rng.random() < 0.5 else rng.randrange(hi)]
        b = tokens[rng.randrange(min(hi, 4096))]
        t = a + b
        if len(t) > 16 or t in seen:
            continue
        seen.add(t)
        tokens.append(t)
        merges.append((a, b))
    return tokens, merges


def tokenizer_json(tokens, merges, added):
    """tokenizer.json text: byte-level BPE with `added` special tokens after the vocabulary."""
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}
    split = {
        "type": "Split",
        "pattern": {"Regex": "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"},
        "behavior": "Isolated",
        "invert": False,
    }
    return json.dumps({
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": len(tokens) + i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for i, t in enumerate(added)
        ],
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [split, byte_level]},
        "post_processor": byte_level,
        "decoder": byte_level,
        "model": {
            "type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
            "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
            "vocab": {t: i for i, t in enumerate(tokens)},
            "merges": [[a, b] for a, b in merges],
        },
    }, ensure_ascii=False)


# ---- GGUF ------------------------------------------------------------------

def gguf_array(key, item_type, items):
    out = wlg.gguf_string(key) + struct.pack("<IIQ", 9, item_type, len(items))
    if item_type == 8:
        out += b"".join(wlg.gguf_string(s) for s in items)
    elif item_type == 5:
        out += b"".join(struct.pack("<i", v) for v in items)
    return out


def more_bits(i, layers):
    return i < layers // 8 or i >= 7 * layers // 8 or (i - layers // 8) % 3 == 2


def llama_tensors(kind):
    if kind == "Q4_K_M":
        out = []
        for name, dims, t in wlg.tensors("Q4_K"):
            if t != "F32":
                layer = int(name.split(".")[1]) if name.startswith("blk.") else None
                if name == "token_embd.weight":
                    t = "Q6_K"
                elif layer is not None and (".attn_v." in name or ".ffn_down." in name) and more_bits(layer, wlg.LAYERS):
                    t = "Q6_K"
            out.append((name, dims, t))
        return out
    return wlg.tensors(kind)


def f16_data(dims):
    n = 1
    for d in dims:
        n *= d
    # Small random values: random bits with the exponent field cleared a bit.
    data = bytearray(os.urandom(2 * n))
    data[1::2] = bytes(b & 0x23 for b in data[1::2])
    return data


def write_llama(out_dir, kind):
    path = os.path.join(out_dir, "model.gguf")
    tok_path = os.path.join(out_dir, "tokenizer.json")
    if os.path.exists(path) and os.path.exists(tok_path):
        return
    os.makedirs(out_dir, exist_ok=True)
    specials = ["<|begin_of_text|>", "<|end_of_text|>"] + ["<|reserved_special_token_%d|>" % i for i in range(254)]
    tokens, merges = make_bpe(wlg.VOCAB - len(specials), 3)
    all_tokens = tokens + specials
    bos, eos = len(tokens), len(tokens) + 1
    meta = [
        wlg.kv("general.architecture", "str", "llama"),
        wlg.kv("general.name", "str", "random-llama-1b-shape"),
        wlg.kv("llama.context_length", "u32", 131072),
        wlg.kv("llama.embedding_length", "u32", wlg.HIDDEN),
        wlg.kv("llama.block_count", "u32", wlg.LAYERS),
        wlg.kv("llama.feed_forward_length", "u32", wlg.FFN),
        wlg.kv("llama.attention.head_count", "u32", wlg.HEADS),
        wlg.kv("llama.attention.head_count_kv", "u32", wlg.KV_HEADS),
        wlg.kv("llama.rope.dimension_count", "u32", wlg.HEAD_DIM),
        wlg.kv("llama.attention.layer_norm_rms_epsilon", "f32", 1e-5),
        wlg.kv("llama.rope.freq_base", "f32", 500000.0),
        wlg.kv("llama.vocab_size", "u32", wlg.VOCAB),
        wlg.kv("tokenizer.ggml.model", "str", "gpt2"),
        wlg.kv("tokenizer.ggml.pre", "str", "llama-bpe"),
        gguf_array("tokenizer.ggml.tokens", 8, all_tokens),
        gguf_array("tokenizer.ggml.token_type", 5, [1] * len(tokens) + [3] * len(specials)),
        gguf_array("tokenizer.ggml.merges", 8, ["%s %s" % m for m in merges]),
        wlg.kv("tokenizer.ggml.bos_token_id", "u32", bos),
        wlg.kv("tokenizer.ggml.eos_token_id", "u32", eos),
    ]
    type_ids = dict((k, v[0]) for k, v in wlg.TYPES.items())
    type_ids.update({"F32": 0, "F16": 1})
    ts = llama_tensors(kind)

    def size_of(dims, t):
        n = 1
        for d in dims:
            n *= d
        return 2 * n if t == "F16" else wlg.nbytes(dims, t)

    infos, offset = b"", 0
    for name, dims, t in ts:
        infos += wlg.gguf_string(name) + struct.pack("<I", len(dims))
        infos += b"".join(struct.pack("<Q", d) for d in dims)
        infos += struct.pack("<IQ", type_ids[t], offset)
        offset += (size_of(dims, t) + wlg.ALIGN - 1) // wlg.ALIGN * wlg.ALIGN
    header = b"GGUF" + struct.pack("<IQQ", 3, len(ts), len(meta)) + b"".join(meta) + infos
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(header)
        f.write(b"\0" * ((-len(header)) % wlg.ALIGN))
        for name, dims, t in ts:
            data = f16_data(dims) if t == "F16" else wlg.tensor_data(dims, t)
            f.write(data)
            f.write(b"\0" * ((-len(data)) % wlg.ALIGN))
    with open(tok_path, "w", encoding="utf-8") as f:
        f.write(tokenizer_json(tokens, merges, specials))
    os.replace(tmp, path)


# ---- safetensors -------------------------------------------------------------

Q_HIDDEN, Q_LAYERS, Q_HEADS, Q_KV_HEADS, Q_HEAD_DIM, Q_FFN, Q_VOCAB = 896, 24, 14, 2, 64, 4864, 151936


def qwen_tensors():
    kv = Q_KV_HEADS * Q_HEAD_DIM
    t = [("model.embed_tokens.weight", (Q_VOCAB, Q_HIDDEN))]
    for i in range(Q_LAYERS):
        p = "model.layers.%d." % i
        t += [
            (p + "input_layernorm.weight", (Q_HIDDEN,)),
            (p + "self_attn.q_proj.weight", (Q_HIDDEN, Q_HIDDEN)),
            (p + "self_attn.q_proj.bias", (Q_HIDDEN,)),
            (p + "self_attn.k_proj.weight", (kv, Q_HIDDEN)),
            (p + "self_attn.k_proj.bias", (kv,)),
            (p + "self_attn.v_proj.weight", (kv, Q_HIDDEN)),
            (p + "self_attn.v_proj.bias", (kv,)),
            (p + "self_attn.o_proj.weight", (Q_HIDDEN, Q_HIDDEN)),
            (p + "post_attention_layernorm.weight", (Q_HIDDEN,)),
            (p + "mlp.gate_proj.weight", (Q_FFN, Q_HIDDEN)),
            (p + "mlp.up_proj.weight", (Q_FFN, Q_HIDDEN)),
            (p + "mlp.down_proj.weight", (Q_HIDDEN, Q_FFN)),
        ]
    t.append(("model.norm.weight", (Q_HIDDEN,)))
    return t


def random_dense(n, dtype, norm):
    if dtype == "F32":
        if norm:
            return struct.pack("<f", 1.0) * n
        raw = bytearray(os.urandom(4 * n))
        raw[3::4] = bytes((b & 0x80) | 0x3C for b in raw[3::4])  # |x| in [2^-7, 2^-6)
        return raw
    if norm:
        return struct.pack("<H", 0x3F80) * n
    raw = bytearray(os.urandom(2 * n))
    raw[1::2] = bytes((b & 0x80) | 0x3C for b in raw[1::2])
    return raw


def write_qwen(out_dir, dtype):
    path = os.path.join(out_dir, "model.safetensors")
    if all(os.path.exists(os.path.join(out_dir, f)) for f in ("model.safetensors", "config.json", "tokenizer.json")):
        return
    os.makedirs(out_dir, exist_ok=True)
    elt = 4 if dtype == "F32" else 2
    header, offset = {}, 0
    ts = qwen_tensors()
    for name, dims in ts:
        n = 1
        for d in dims:
            n *= d
        header[name] = {"dtype": dtype, "shape": list(dims), "data_offsets": [offset, offset + n * elt]}
        offset += n * elt
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((-len(text)) % 8)
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for name, dims in ts:
            n = 1
            for d in dims:
                n *= d
            f.write(random_dense(n, dtype, name.endswith("norm.weight")))
    config = {
        "architectures": ["Qwen2ForCausalLM"], "model_type": "qwen2", "hidden_size": Q_HIDDEN,
        "intermediate_size": Q_FFN, "num_hidden_layers": Q_LAYERS, "num_attention_heads": Q_HEADS,
        "num_key_value_heads": Q_KV_HEADS, "max_position_embeddings": 32768, "rms_norm_eps": 1e-6,
        "rope_theta": 1000000.0, "vocab_size": Q_VOCAB, "tie_word_embeddings": True,
        "bos_token_id": 151643, "eos_token_id": 151645, "hidden_act": "silu",
        "torch_dtype": "bfloat16" if dtype == "BF16" else "float32", "sliding_window": 32768,
        "use_sliding_window": False,
    }
    with open(os.path.join(out_dir, "config.json"), "w") as f:
        json.dump(config, f)
    specials = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
    tokens, merges = make_bpe(151643, 5)
    with open(os.path.join(out_dir, "tokenizer.json"), "w", encoding="utf-8") as f:
        f.write(tokenizer_json(tokens, merges, specials))
    os.replace(tmp, path)


# ---- encoders ----------------------------------------------------------------

# name -> (tiny test checkpoint, hidden, layers, intermediate, vocabulary,
# positions, heads): all-MiniLM-L6-v2 and twitter-roberta-base-sentiment
# sizes.
ENCODERS = {
    "minilm": ("minilm", 384, 6, 1536, 30522, 512, 12),
    "roberta": ("roberta_classifier", 768, 12, 3072, 50265, 514, 12),
}


def write_encoder(out_dir, which, dtype):
    """A real-sized encoder grown from the tiny test checkpoint of its layout."""
    if all(os.path.exists(os.path.join(out_dir, f)) for f in ("model.safetensors", "config.json", "tokenizer.json")):
        return
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src, hidden, layers, inter, vocab, positions, heads = ENCODERS[which]
    tiny = os.path.join(repo, "tests", "data", "encoders", src)
    with open(os.path.join(tiny, "model.safetensors"), "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
    with open(os.path.join(tiny, "config.json")) as f:
        config = json.load(f)
    t_hidden, t_inter, t_vocab, t_pos = config["hidden_size"], config["intermediate_size"], config["vocab_size"], config["max_position_embeddings"]

    def dims(name, shape):
        out = []
        for d in shape:
            if "word_embeddings" in name and d == t_vocab:
                out.append(vocab)
            elif ("position" in name) and d == t_pos:
                out.append(positions)
            elif ("intermediate" in name or ".output.dense" in name and "attention" not in name) and d == t_inter:
                out.append(inter)
            elif d == t_hidden:
                out.append(hidden)
            else:
                out.append(d)
        return out

    tensors = []
    for name, info in header.items():
        if name == "__metadata__":
            continue
        if ".layer.0." in name:
            for i in range(layers):
                tensors.append((name.replace(".layer.0.", ".layer.%d." % i), info["dtype"], dims(name, info["shape"])))
        elif ".layer." not in name:
            tensors.append((name, info["dtype"], dims(name, info["shape"])))
    out_header, offset, blobs = {}, 0, []
    for name, dt, shape in tensors:
        count = 1
        for d in shape:
            count *= d
        if dt == "I64":
            data = b"".join(struct.pack("<q", i) for i in range(count))
        else:
            dt = dtype
            data = random_dense(count, dtype, "LayerNorm.weight" in name)
        out_header[name] = {"dtype": dt, "shape": shape, "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(out_header, separators=(",", ":")).encode()
    text += b" " * ((-len(text)) % 8)
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "model.safetensors")
    with open(path + ".part", "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for b in blobs:
            f.write(b)
    config.update({"hidden_size": hidden, "num_hidden_layers": layers, "intermediate_size": inter,
                   "vocab_size": vocab, "max_position_embeddings": positions, "num_attention_heads": heads,
                   "torch_dtype": "bfloat16" if dtype == "BF16" else "float32"})
    with open(os.path.join(out_dir, "config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(tiny, "tokenizer.json"), encoding="utf-8") as f, \
            open(os.path.join(out_dir, "tokenizer.json"), "w", encoding="utf-8") as g:
        g.write(f.read())
    os.replace(path + ".part", path)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    what, out_dir, kind = sys.argv[1:]
    if what in ENCODERS and kind in ("F32", "BF16"):
        write_encoder(out_dir, what, kind)
        return
    if what == "llama" and kind in ("Q4_K_M", "Q4_K", "Q8_0", "Q6_K", "F16"):
        write_llama(out_dir, kind)
    elif what == "qwen" and kind in ("BF16", "F32"):
        write_qwen(out_dir, kind)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
