#!/usr/bin/env python3
"""Tiny encoder checkpoints in the published weight layouts, with random
weights, and their outputs from a plain PyTorch forward written from the
published architectures (BERT, nomic-bert, MPNet, DistilBERT, RoBERTa and the
BERT cross-encoder with its pooler).

Each model directory gets config.json, model.safetensors, a small word-level
tokenizer.json and reference.json (inputs and outputs). Run with Debian's
python3-torch:

    /usr/bin/python3 tests/data/encoders/make_reference.py

The outputs are deterministic for a given torch version (seeded generator).
"""
import json
import math
import os
import struct

import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
H, HEADS, LAYERS, INTER = 32, 4, 2, 64
D = H // HEADS
VOCAB = 64

gen = torch.Generator().manual_seed(20261217)


def rnd(*shape, scale=0.2):
    return torch.randn(*shape, generator=gen) * scale


def ln_params():
    return 1.0 + rnd(H, scale=0.1), rnd(H, scale=0.1)


# ---- files -------------------------------------------------------------------

def write_safetensors(path, tensors):
    """tensors: list of (name, tensor); float tensors as F32, int64 as I64."""
    header, blobs, offset = {}, [], 0
    for name, t in tensors:
        t = t.contiguous()
        if t.dtype == torch.int64:
            dtype, data = "I64", struct.pack("<%dq" % t.numel(), *t.flatten().tolist())
        else:
            t = t.to(torch.float32)
            dtype, data = "F32", struct.pack("<%df" % t.numel(), *t.flatten().tolist())
        header[name] = {"dtype": dtype, "shape": list(t.shape),
                        "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def vocab_words(special):
    words = list(special)
    while len(words) < VOCAB:
        words.append("w%d" % len(words))
    return words


def write_tokenizer(path, words, unk, cls, sep, roberta):
    vocab = {w: i for i, w in enumerate(words)}
    if roberta:
        post = {"type": "RobertaProcessing", "sep": [sep, vocab[sep]], "cls": [cls, vocab[cls]],
                "trim_offsets": True, "add_prefix_space": False}
    else:
        post = {"type": "BertProcessing", "sep": [sep, vocab[sep]], "cls": [cls, vocab[cls]]}
    added = [{"id": vocab[w], "content": w, "single_word": False, "lstrip": False,
              "rstrip": False, "normalized": False, "special": True}
             for w in words[:4]]
    tok = {
        "version": "1.0", "truncation": None,
        # A padding section the loader must replace with its own.
        "padding": {"strategy": {"Fixed": 24}, "direction": "Left", "pad_to_multiple_of": None,
                    "pad_id": 5, "pad_type_id": 0, "pad_token": words[5]},
        "added_tokens": added, "normalizer": None,
        "pre_tokenizer": {"type": "WhitespaceSplit"},
        "post_processor": post, "decoder": None,
        "model": {"type": "WordLevel", "vocab": vocab, "unk_token": unk},
    }
    with open(path, "w") as f:
        json.dump(tok, f, indent=1)


def ids_of(text, words):
    vocab = {w: i for i, w in enumerate(words)}
    return [vocab[w] for w in text.split()]


def batch(seqs, types=None):
    s = max(len(x) for x in seqs)
    ids = torch.zeros(len(seqs), s, dtype=torch.long)
    mask = torch.zeros(len(seqs), s)
    tt = torch.zeros(len(seqs), s, dtype=torch.long)
    for i, x in enumerate(seqs):
        ids[i, :len(x)] = torch.tensor(x)
        mask[i, :len(x)] = 1.0
        if types is not None:
            tt[i, :len(x)] = torch.tensor(types[i])
    return ids, mask, tt


# ---- published architectures ------------------------------------------------

def attention(x, mask, q, k, v, o, bias=None, rotary=None):
    b, s, _ = x.shape

    def heads(t):
        return t.view(b, s, HEADS, D).transpose(1, 2)
    qh, kh, vh = heads(q(x)), heads(k(x)), heads(v(x))
    if rotary is not None:
        qh, kh = rotary(qh), rotary(kh)
    scores = qh @ kh.transpose(-1, -2) / math.sqrt(D)
    if bias is not None:
        scores = scores + bias
    scores = scores + (1.0 - mask)[:, None, None, :] * torch.finfo(torch.float32).min
    ctx = (scores.softmax(-1) @ vh).transpose(1, 2).reshape(b, s, H)
    return o(ctx)


def lin(w, b=None):
    return lambda x: F.linear(x, w, b)


def bert_params(prefix, n_types, with_pooler):
    p = {}
    p[prefix + "embeddings.word_embeddings.weight"] = rnd(VOCAB, H, scale=0.5)
    p[prefix + "embeddings.position_embeddings.weight"] = rnd(POS, H, scale=0.5)
    p[prefix + "embeddings.token_type_embeddings.weight"] = rnd(n_types, H, scale=0.5)
    p[prefix + "embeddings.LayerNorm.weight"], p[prefix + "embeddings.LayerNorm.bias"] = ln_params()
    for i in range(LAYERS):
        L = prefix + "encoder.layer.%d." % i
        for n in ("attention.self.query", "attention.self.key", "attention.self.value",
                  "attention.output.dense"):
            p[L + n + ".weight"], p[L + n + ".bias"] = rnd(H, H), rnd(H, scale=0.05)
        p[L + "attention.output.LayerNorm.weight"], p[L + "attention.output.LayerNorm.bias"] = ln_params()
        p[L + "intermediate.dense.weight"], p[L + "intermediate.dense.bias"] = rnd(INTER, H), rnd(INTER, scale=0.05)
        p[L + "output.dense.weight"], p[L + "output.dense.bias"] = rnd(H, INTER), rnd(H, scale=0.05)
        p[L + "output.LayerNorm.weight"], p[L + "output.LayerNorm.bias"] = ln_params()
    if with_pooler:
        p[prefix + "pooler.dense.weight"], p[prefix + "pooler.dense.bias"] = rnd(H, H), rnd(H, scale=0.05)
    return p


def bert_forward(p, prefix, ids, mask, tt, offset, eps):
    s = ids.shape[1]
    pos = torch.arange(s) + offset
    x = (p[prefix + "embeddings.word_embeddings.weight"][ids]
         + p[prefix + "embeddings.position_embeddings.weight"][pos][None]
         + p[prefix + "embeddings.token_type_embeddings.weight"][tt])
    x = F.layer_norm(x, (H,), p[prefix + "embeddings.LayerNorm.weight"],
                     p[prefix + "embeddings.LayerNorm.bias"], eps)
    for i in range(LAYERS):
        L = prefix + "encoder.layer.%d." % i

        def g(n):
            return lin(p[L + n + ".weight"], p[L + n + ".bias"])
        a = attention(x, mask, g("attention.self.query"), g("attention.self.key"),
                      g("attention.self.value"), g("attention.output.dense"))
        x = F.layer_norm(x + a, (H,), p[L + "attention.output.LayerNorm.weight"],
                         p[L + "attention.output.LayerNorm.bias"], eps)
        f = g("output.dense")(F.gelu(g("intermediate.dense")(x)))
        x = F.layer_norm(x + f, (H,), p[L + "output.LayerNorm.weight"],
                         p[L + "output.LayerNorm.bias"], eps)
    return x


def nomic_params():
    p = {"embeddings.word_embeddings.weight": rnd(VOCAB, H, scale=0.5),
         "embeddings.token_type_embeddings.weight": rnd(2, H, scale=0.5)}
    p["emb_ln.weight"], p["emb_ln.bias"] = ln_params()
    for i in range(LAYERS):
        L = "encoder.layers.%d." % i
        p[L + "attn.Wqkv.weight"] = rnd(3 * H, H)
        p[L + "attn.out_proj.weight"] = rnd(H, H)
        p[L + "mlp.fc11.weight"] = rnd(INTER, H)
        p[L + "mlp.fc12.weight"] = rnd(INTER, H)
        p[L + "mlp.fc2.weight"] = rnd(H, INTER)
        p[L + "norm1.weight"], p[L + "norm1.bias"] = ln_params()
        p[L + "norm2.weight"], p[L + "norm2.bias"] = ln_params()
    return p


def nomic_forward(p, ids, mask, tt, base, eps):
    s = ids.shape[1]
    inv = 1.0 / (base ** (torch.arange(0, D, 2, dtype=torch.float32) / D))
    ang = torch.arange(s, dtype=torch.float32)[:, None] * inv[None, :]
    cos, sin = ang.cos(), ang.sin()

    def rotary(t):  # non-interleaved: element i pairs with i + D/2
        x1, x2 = t[..., :D // 2], t[..., D // 2:]
        return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], dim=-1)
    x = p["embeddings.word_embeddings.weight"][ids] + p["embeddings.token_type_embeddings.weight"][tt]
    x = F.layer_norm(x, (H,), p["emb_ln.weight"], p["emb_ln.bias"], eps)
    for i in range(LAYERS):
        L = "encoder.layers.%d." % i
        w = p[L + "attn.Wqkv.weight"]
        a = attention(x, mask, lin(w[:H]), lin(w[H:2 * H]), lin(w[2 * H:]),
                      lin(p[L + "attn.out_proj.weight"]), rotary=rotary)
        x = F.layer_norm(x + a, (H,), p[L + "norm1.weight"], p[L + "norm1.bias"], eps)
        y = F.linear(x, p[L + "mlp.fc11.weight"])
        gate = F.linear(x, p[L + "mlp.fc12.weight"])
        f = F.linear(y * F.silu(gate), p[L + "mlp.fc2.weight"])
        x = F.layer_norm(x + f, (H,), p[L + "norm2.weight"], p[L + "norm2.bias"], eps)
    return x


def mpnet_params(buckets):
    p = {"embeddings.word_embeddings.weight": rnd(VOCAB, H, scale=0.5),
         "embeddings.position_embeddings.weight": rnd(POS, H, scale=0.5)}
    p["embeddings.LayerNorm.weight"], p["embeddings.LayerNorm.bias"] = ln_params()
    p["encoder.relative_attention_bias.weight"] = rnd(buckets, HEADS, scale=1.0)
    for i in range(LAYERS):
        L = "encoder.layer.%d." % i
        for n in ("q", "k", "v", "o"):
            p[L + "attention.attn.%s.weight" % n], p[L + "attention.attn.%s.bias" % n] = rnd(H, H), rnd(H, scale=0.05)
        p[L + "attention.LayerNorm.weight"], p[L + "attention.LayerNorm.bias"] = ln_params()
        p[L + "intermediate.dense.weight"], p[L + "intermediate.dense.bias"] = rnd(INTER, H), rnd(INTER, scale=0.05)
        p[L + "output.dense.weight"], p[L + "output.dense.bias"] = rnd(H, INTER), rnd(H, scale=0.05)
        p[L + "output.LayerNorm.weight"], p[L + "output.LayerNorm.bias"] = ln_params()
    p["pooler.dense.weight"], p["pooler.dense.bias"] = rnd(H, H), rnd(H, scale=0.05)
    return p


def mpnet_bucket(rel, num_buckets, max_distance):
    ret = 0
    n = -rel
    num_buckets //= 2
    ret += (n < 0).to(torch.long) * num_buckets
    n = torch.abs(n)
    max_exact = num_buckets // 2
    is_small = n < max_exact
    large = max_exact + (torch.log(n.float() / max_exact) / math.log(max_distance / max_exact)
                         * (num_buckets - max_exact)).to(torch.long)
    large = torch.min(large, torch.full_like(large, num_buckets - 1))
    return ret + torch.where(is_small, n, large)


def mpnet_forward(p, ids, mask, buckets, eps):
    b, s = ids.shape
    # Positions count from padding_idx + 1 = 2 for the real tokens.
    pos = torch.arange(s) + 2
    x = p["embeddings.word_embeddings.weight"][ids] + p["embeddings.position_embeddings.weight"][pos][None]
    x = F.layer_norm(x, (H,), p["embeddings.LayerNorm.weight"], p["embeddings.LayerNorm.bias"], eps)
    rel = torch.arange(s)[None, :] - torch.arange(s)[:, None]
    bucket = mpnet_bucket(rel, buckets, 128)
    bias = p["encoder.relative_attention_bias.weight"][bucket].permute(2, 0, 1)[None]
    for i in range(LAYERS):
        L = "encoder.layer.%d." % i

        def g(n):
            return lin(p[L + n + ".weight"], p[L + n + ".bias"])
        a = attention(x, mask, g("attention.attn.q"), g("attention.attn.k"), g("attention.attn.v"),
                      g("attention.attn.o"), bias=bias)
        x = F.layer_norm(x + a, (H,), p[L + "attention.LayerNorm.weight"], p[L + "attention.LayerNorm.bias"], eps)
        f = g("output.dense")(F.gelu(g("intermediate.dense")(x)))
        x = F.layer_norm(x + f, (H,), p[L + "output.LayerNorm.weight"], p[L + "output.LayerNorm.bias"], eps)
    return x


def distilbert_params(labels):
    P = "distilbert."
    p = {P + "embeddings.word_embeddings.weight": rnd(VOCAB, H, scale=0.5),
         P + "embeddings.position_embeddings.weight": rnd(POS, H, scale=0.5)}
    p[P + "embeddings.LayerNorm.weight"], p[P + "embeddings.LayerNorm.bias"] = ln_params()
    for i in range(LAYERS):
        L = P + "transformer.layer.%d." % i
        for n in ("q_lin", "k_lin", "v_lin", "out_lin"):
            p[L + "attention.%s.weight" % n], p[L + "attention.%s.bias" % n] = rnd(H, H), rnd(H, scale=0.05)
        p[L + "sa_layer_norm.weight"], p[L + "sa_layer_norm.bias"] = ln_params()
        p[L + "ffn.lin1.weight"], p[L + "ffn.lin1.bias"] = rnd(INTER, H), rnd(INTER, scale=0.05)
        p[L + "ffn.lin2.weight"], p[L + "ffn.lin2.bias"] = rnd(H, INTER), rnd(H, scale=0.05)
        p[L + "output_layer_norm.weight"], p[L + "output_layer_norm.bias"] = ln_params()
    p["pre_classifier.weight"], p["pre_classifier.bias"] = rnd(H, H), rnd(H, scale=0.05)
    p["classifier.weight"], p["classifier.bias"] = rnd(labels, H), rnd(labels, scale=0.05)
    return p


def distilbert_forward(p, ids, mask):
    P, eps = "distilbert.", 1e-12
    s = ids.shape[1]
    x = p[P + "embeddings.word_embeddings.weight"][ids] + p[P + "embeddings.position_embeddings.weight"][:s][None]
    x = F.layer_norm(x, (H,), p[P + "embeddings.LayerNorm.weight"], p[P + "embeddings.LayerNorm.bias"], eps)
    for i in range(LAYERS):
        L = P + "transformer.layer.%d." % i

        def g(n):
            return lin(p[L + n + ".weight"], p[L + n + ".bias"])
        a = attention(x, mask, g("attention.q_lin"), g("attention.k_lin"), g("attention.v_lin"),
                      g("attention.out_lin"))
        x = F.layer_norm(a + x, (H,), p[L + "sa_layer_norm.weight"], p[L + "sa_layer_norm.bias"], eps)
        f = g("ffn.lin2")(F.gelu(g("ffn.lin1")(x)))
        x = F.layer_norm(f + x, (H,), p[L + "output_layer_norm.weight"], p[L + "output_layer_norm.bias"], eps)
    pooled = F.relu(F.linear(x[:, 0], p["pre_classifier.weight"], p["pre_classifier.bias"]))
    return x, F.linear(pooled, p["classifier.weight"], p["classifier.bias"])


# ---- pooling as sentence-transformers does it ---------------------------------

def poolings(x, mask):
    m = mask[..., None]
    mean = (x * m).sum(1) / m.sum(1).clamp(min=1e-9)
    mx = torch.where(m > 0, x, torch.full_like(x, -1e9)).max(1).values
    cls = x[:, 0]
    last_idx = mask.sum(1).long() - 1
    last = x[torch.arange(x.shape[0]), last_idx]
    out = {}
    for name, v in (("mean", mean), ("max", mx), ("cls", cls), ("last_token", last)):
        out[name] = v
        out[name + "_normalized"] = F.normalize(v, p=2, dim=1)
    return out


def tolist(t):
    return [float(v) for v in t.flatten().tolist()]


def save(name, config, params, tokenizer_args, extra_tensors, ref):
    d = os.path.join(HERE, name)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    write_safetensors(os.path.join(d, "model.safetensors"), list(params.items()) + extra_tensors)
    write_tokenizer(os.path.join(d, "tokenizer.json"), *tokenizer_args)
    with open(os.path.join(d, "reference.json"), "w") as f:
        json.dump(ref, f)


def hidden_ref(x, mask, seqs):
    return {"batch": x.shape[0], "seq": x.shape[1], "hidden": H,
            "mask": tolist(mask), "hidden_states": tolist(x)}


BERT_WORDS = vocab_words(["[PAD]", "[UNK]", "[CLS]", "[SEP]"])
ROBERTA_WORDS = vocab_words(["<s>", "<pad>", "</s>", "<unk>"])
TEXTS = ["w10 w11 w12 w13 w14 w15", "w20 w21", "w30 w31 w40 w50"]
POS = 40


def encode_bert(text):
    return [2] + ids_of(text, BERT_WORDS) + [3]


def main():
    global POS
    with torch.no_grad():
        seqs = [encode_bert(t) for t in TEXTS]
        ids, mask, tt = batch(seqs)

        # all-MiniLM-L6-v2 layout: unprefixed names, pooler, int64 position_ids buffer.
        POS = 40
        p = bert_params("", 2, True)
        x = bert_forward(p, "", ids, mask, tt, 0, 1e-12)
        cfg = {"_name_or_path": "nreimers/MiniLM-L6-H384-uncased", "architectures": ["BertModel"],
               "attention_probs_dropout_prob": 0.1, "gradient_checkpointing": False, "hidden_act": "gelu",
               "hidden_dropout_prob": 0.1, "hidden_size": H, "initializer_range": 0.02,
               "intermediate_size": INTER, "layer_norm_eps": 1e-12, "max_position_embeddings": POS,
               "model_type": "bert", "num_attention_heads": HEADS, "num_hidden_layers": LAYERS,
               "pad_token_id": 0, "position_embedding_type": "absolute", "transformers_version": "4.8.2",
               "type_vocab_size": 2, "use_cache": True, "vocab_size": VOCAB}
        ref = {"texts": TEXTS, "ids": tolist(ids), **hidden_ref(x, mask, seqs),
               "pooled": {k: tolist(v) for k, v in poolings(x, mask).items()}}
        save("minilm", cfg, p, (BERT_WORDS, "[UNK]", "[CLS]", "[SEP]", False),
             [("embeddings.position_ids", torch.arange(POS, dtype=torch.int64)[None])], ref)

        # nomic-embed-text-v1.5 layout: fused Wqkv, gated MLP, rotary, no biases.
        p = nomic_params()
        x = nomic_forward(p, ids, mask, tt, 1000.0, 1e-12)
        cfg = {"_name_or_path": "nomic-ai/nomic-embed-text-v1.5", "activation_function": "swiglu",
               "architectures": ["NomicBertModel"], "attn_pdrop": 0.0, "bos_token_id": None, "causal": False,
               "dense_seq_output": True, "embd_pdrop": 0.0, "eos_token_id": None, "fused_bias_fc": True,
               "fused_dropout_add_ln": True, "initializer_range": 0.02, "layer_norm_epsilon": 1e-12,
               "max_trained_positions": 2048, "mlp_fc1_bias": False, "mlp_fc2_bias": False,
               "model_type": "nomic_bert", "n_embd": H, "n_head": HEADS, "n_inner": INTER,
               "n_layer": LAYERS, "n_positions": 64, "pad_vocab_size_multiple": 64,
               "parallel_block": False, "parallel_block_tied_norm": False, "prenorm": False,
               "qkv_proj_bias": False, "reorder_and_upcast_attn": False, "resid_pdrop": 0.0,
               "rotary_emb_base": 1000, "rotary_emb_fraction": 1.0, "rotary_emb_interleaved": False,
               "rotary_emb_scale_base": None, "rotary_scaling_factor": None,
               "scale_attn_by_inverse_layer_idx": False, "scale_attn_weights": True,
               "summary_activation": None, "summary_first_dropout": 0.0, "summary_proj_to_labels": True,
               "summary_type": "cls_index", "summary_use_proj": True, "torch_dtype": "float32",
               "transformers_version": "4.37.2", "type_vocab_size": 2, "use_cache": True,
               "use_flash_attn": True, "use_rms_norm": False, "use_xentropy": True, "vocab_size": VOCAB}
        ref = {"texts": TEXTS, "ids": tolist(ids), **hidden_ref(x, mask, seqs),
               "pooled": {k: tolist(v) for k, v in poolings(x, mask).items()}}
        save("nomic", cfg, p, (BERT_WORDS, "[UNK]", "[CLS]", "[SEP]", False), [], ref)

        # all-mpnet-base-v2 layout: relative attention bias (16 buckets here,
        # read from the configuration), positions from 2.
        POS = 42
        buckets = 16
        p = mpnet_params(buckets)
        x = mpnet_forward(p, ids, mask, buckets, 1e-5)
        cfg = {"_name_or_path": "sentence-transformers/all-mpnet-base-v2", "architectures": ["MPNetForMaskedLM"],
               "attention_probs_dropout_prob": 0.1, "bos_token_id": 0, "eos_token_id": 2, "hidden_act": "gelu",
               "hidden_dropout_prob": 0.1, "hidden_size": H, "initializer_range": 0.02,
               "intermediate_size": INTER, "layer_norm_eps": 1e-05, "max_position_embeddings": POS,
               "model_type": "mpnet", "num_attention_heads": HEADS, "num_hidden_layers": LAYERS,
               "pad_token_id": 1, "relative_attention_num_buckets": buckets, "torch_dtype": "float32",
               "transformers_version": "4.8.2", "vocab_size": VOCAB}
        ref = {"texts": TEXTS, "ids": tolist(ids), **hidden_ref(x, mask, seqs),
               "pooled": {k: tolist(v) for k, v in poolings(x, mask).items()}}
        save("mpnet", cfg, p, (BERT_WORDS, "[UNK]", "[CLS]", "[SEP]", False), [], ref)

        # DistilBERT sequence classifier (sst-2 shape): pre_classifier + ReLU + classifier.
        POS = 40
        p = distilbert_params(2)
        x, logits = distilbert_forward(p, ids, mask)
        cfg = {"activation": "gelu", "architectures": ["DistilBertForSequenceClassification"],
               "attention_dropout": 0.1, "dim": H, "dropout": 0.1, "finetuning_task": "sst-2",
               "hidden_dim": INTER, "id2label": {"0": "NEGATIVE", "1": "POSITIVE"},
               "initializer_range": 0.02, "label2id": {"NEGATIVE": 0, "POSITIVE": 1},
               "max_position_embeddings": POS, "model_type": "distilbert", "n_heads": HEADS,
               "n_layers": LAYERS, "output_past": True, "pad_token_id": 0, "qa_dropout": 0.1,
               "seq_classif_dropout": 0.2, "sinusoidal_pos_embds": False, "tie_weights_": True,
               "vocab_size": VOCAB}
        ref = {"texts": TEXTS, "ids": tolist(ids), **hidden_ref(x, mask, seqs),
               "logits": tolist(logits), "num_labels": 2}
        save("distilbert_classifier", cfg, p, (BERT_WORDS, "[UNK]", "[CLS]", "[SEP]", False), [], ref)

        # RoBERTa sequence classifier (twitter-roberta sentiment shape): positions
        # from 2, one token type, classifier.dense + tanh + classifier.out_proj.
        POS = 42
        rseqs = [[0] + ids_of(t, ROBERTA_WORDS) + [2] for t in TEXTS]
        rids, rmask, rtt = batch(rseqs)
        p = bert_params("roberta.", 1, False)
        p["classifier.dense.weight"], p["classifier.dense.bias"] = rnd(H, H), rnd(H, scale=0.05)
        p["classifier.out_proj.weight"], p["classifier.out_proj.bias"] = rnd(3, H), rnd(3, scale=0.05)
        x = bert_forward(p, "roberta.", rids, rmask, rtt, 2, 1e-5)
        h = torch.tanh(F.linear(x[:, 0], p["classifier.dense.weight"], p["classifier.dense.bias"]))
        logits = F.linear(h, p["classifier.out_proj.weight"], p["classifier.out_proj.bias"])
        cfg = {"_name_or_path": "cardiffnlp/twitter-roberta-base-sentiment-latest",
               "architectures": ["RobertaForSequenceClassification"], "attention_probs_dropout_prob": 0.1,
               "bos_token_id": 0, "eos_token_id": 2, "gradient_checkpointing": False, "hidden_act": "gelu",
               "hidden_dropout_prob": 0.1, "hidden_size": H,
               "id2label": {"0": "negative", "1": "neutral", "2": "positive"}, "initializer_range": 0.02,
               "intermediate_size": INTER, "label2id": {"negative": 0, "neutral": 1, "positive": 2},
               "layer_norm_eps": 1e-05, "max_position_embeddings": POS, "model_type": "roberta",
               "num_attention_heads": HEADS, "num_hidden_layers": LAYERS, "pad_token_id": 1,
               "position_embedding_type": "absolute", "torch_dtype": "float32",
               "transformers_version": "4.13.0.dev0", "type_vocab_size": 1, "use_cache": True,
               "vocab_size": VOCAB}
        ref = {"texts": TEXTS, "ids": tolist(rids), **hidden_ref(x, rmask, rseqs),
               "logits": tolist(logits), "num_labels": 3}
        save("roberta_classifier", cfg, p, (ROBERTA_WORDS, "<unk>", "<s>", "</s>", True), [], ref)

        # ms-marco MiniLM cross-encoder: "bert." names, pooler + tanh, one label,
        # pairs with token types 0 and 1.
        POS = 40
        pairs = [["w10 w11", "w20 w21 w22 w23"], ["w30", "w31 w32"], ["w40 w41 w42", "w50"]]
        pseqs, ptypes = [], []
        for q, d in pairs:
            a, b = ids_of(q, BERT_WORDS), ids_of(d, BERT_WORDS)
            pseqs.append([2] + a + [3] + b + [3])
            ptypes.append([0] * (len(a) + 2) + [1] * (len(b) + 1))
        pids, pmask, ptt = batch(pseqs, ptypes)
        p = bert_params("bert.", 2, True)
        p["classifier.weight"], p["classifier.bias"] = rnd(1, H), rnd(1, scale=0.05)
        x = bert_forward(p, "bert.", pids, pmask, ptt, 0, 1e-12)
        pooled = torch.tanh(F.linear(x[:, 0], p["bert.pooler.dense.weight"], p["bert.pooler.dense.bias"]))
        scores = F.linear(pooled, p["classifier.weight"], p["classifier.bias"])[:, 0]
        cfg = {"_name_or_path": "cross-encoder/ms-marco-MiniLM-L-6-v2",
               "architectures": ["BertForSequenceClassification"], "attention_probs_dropout_prob": 0.1,
               "gradient_checkpointing": False, "hidden_act": "gelu", "hidden_dropout_prob": 0.1,
               "hidden_size": H, "id2label": {"0": "LABEL_0"}, "initializer_range": 0.02,
               "intermediate_size": INTER, "label2id": {"LABEL_0": 0}, "layer_norm_eps": 1e-12,
               "max_position_embeddings": POS, "model_type": "bert", "num_attention_heads": HEADS,
               "num_hidden_layers": LAYERS, "pad_token_id": 0, "position_embedding_type": "absolute",
               "sbert_ce_default_activation_function": "torch.nn.modules.linear.Identity",
               "transformers_version": "4.10.0", "type_vocab_size": 2, "use_cache": True,
               "vocab_size": VOCAB}
        ref = {"pairs": pairs, "ids": tolist(pids), "type_ids": tolist(ptt), **hidden_ref(x, pmask, pseqs),
               "scores": tolist(scores)}
        save("minilm_cross_encoder", cfg, p, (BERT_WORDS, "[UNK]", "[CLS]", "[SEP]", False),
             [("bert.embeddings.position_ids", torch.arange(POS, dtype=torch.int64)[None])], ref)


if __name__ == "__main__":
    main()
