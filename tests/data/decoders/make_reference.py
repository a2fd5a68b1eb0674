#!/usr/bin/env python3
"""Reference forwards of tiny decoder checkpoints in the published layouts.

Each model is written from its published architecture in plain PyTorch
(float64), not from the library's code: Llama, Qwen2 and Mistral as in the
Hugging Face Llama/Qwen2/Mistral definitions (RMSNorm, rotate_half rotary
positions, grouped key/value heads, SwiGLU), Phi-3 with its fused qkv_proj and
gate_up_proj, GPT-2 with Conv1D weights ([in, out], x @ W + b), learned
positions, LayerNorm and gelu_new.

The weights are not stored: every tensor is generated from its name by the
small integer hash below, which the C++ tests repeat to write the same
checkpoint themselves. Each <family>.json holds the config.json text, the
tensor list (name, shape, seed, scale, offset), the prompt, the logits at
every prompt position, and 20 greedy tokens (argmax of a full causal pass over
the growing sequence).

Run with: python3 make_reference.py   (writes the JSON files beside itself)
"""
import json
import math
import os

import torch

torch.set_default_dtype(torch.float64)

M32 = 0xFFFFFFFF


def fnv1a(name):
    h = 0x811C9DC5
    for b in name.encode():
        h ^= b
        h = (h * 0x01000193) & M32
    return h


def det_values(seed, n, scale, offset):
    """Exact float32 values in [offset - scale, offset + scale)."""
    out = []
    for i in range(n):
        x = (i * 0x9E3779B1 + seed * 0x85EBCA77) & M32
        x ^= x >> 15
        x = (x * 0x2C1B3C6D) & M32
        x ^= x >> 12
        x = (x * 0x297A2D39) & M32
        x ^= x >> 15
        u = (x >> 8) / float(1 << 24)
        out.append((2.0 * u - 1.0) * scale)
    t = torch.tensor(out, dtype=torch.float32)
    if offset != 0.0:
        t = t + torch.tensor(offset, dtype=torch.float32)
    return t


class Weights:
    def __init__(self):
        self.specs = []
        self.t = {}

    def add(self, name, shape, scale=0.25, offset=0.0):
        n = 1
        for s in shape:
            n *= s
        seed = fnv1a(name)
        self.specs.append({"name": name, "shape": list(shape), "seed": seed, "scale": scale, "offset": offset})
        self.t[name] = det_values(seed, n, scale, offset).reshape(shape).to(torch.float64)

    def __getitem__(self, name):
        return self.t[name]


# ---- Llama-style (Llama, Qwen2, Mistral, Phi-3) -------------------------------------

def rms_norm(x, w, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rotate_half(x):
    h = x.shape[-1] // 2
    return torch.cat((-x[..., h:], x[..., :h]), dim=-1)


def rope_tables(head_dim, seq, theta, factors=None):
    inv = 1.0 / (theta ** (torch.arange(0, head_dim, 2, dtype=torch.float64) / head_dim))
    if factors is not None:
        inv = inv / torch.tensor(factors, dtype=torch.float64)
    pos = torch.arange(seq, dtype=torch.float64)
    freqs = torch.outer(pos, inv)
    emb = torch.cat((freqs, freqs), dim=-1)
    return emb.cos(), emb.sin()


def llama_style_forward(cfg, w, ids, fused=False, factors=None):
    H = cfg["hidden_size"]
    nh = cfg["num_attention_heads"]
    kvh = cfg["num_key_value_heads"]
    D = H // nh
    inter = cfg["intermediate_size"]
    eps = cfg["rms_norm_eps"]
    T = len(ids)
    x = w["model.embed_tokens.weight"][ids]
    cos, sin = rope_tables(D, T, cfg["rope_theta"], factors)
    mask = torch.full((T, T), float("-inf")).triu(1)
    for i in range(cfg["num_hidden_layers"]):
        p = f"model.layers.{i}."
        h = rms_norm(x, w[p + "input_layernorm.weight"], eps)
        if fused:
            qkv = h @ w[p + "self_attn.qkv_proj.weight"].T
            q, k, v = qkv.split([nh * D, kvh * D, kvh * D], dim=-1)
        else:
            q = h @ w[p + "self_attn.q_proj.weight"].T
            k = h @ w[p + "self_attn.k_proj.weight"].T
            v = h @ w[p + "self_attn.v_proj.weight"].T
            if (p + "self_attn.q_proj.bias") in w.t:
                q = q + w[p + "self_attn.q_proj.bias"]
                k = k + w[p + "self_attn.k_proj.bias"]
                v = v + w[p + "self_attn.v_proj.bias"]
        q = q.view(T, nh, D).transpose(0, 1)
        k = k.view(T, kvh, D).transpose(0, 1)
        v = v.view(T, kvh, D).transpose(0, 1)
        q = q * cos + rotate_half(q) * sin
        k = k * cos + rotate_half(k) * sin
        rep = nh // kvh
        k = k.repeat_interleave(rep, dim=0)
        v = v.repeat_interleave(rep, dim=0)
        att = (q @ k.transpose(-1, -2)) / math.sqrt(D) + mask
        att = torch.softmax(att, dim=-1)
        o = (att @ v).transpose(0, 1).reshape(T, nh * D)
        x = x + o @ w[p + "self_attn.o_proj.weight"].T
        h = rms_norm(x, w[p + "post_attention_layernorm.weight"], eps)
        if fused:
            gu = h @ w[p + "mlp.gate_up_proj.weight"].T
            gate, up = gu.split([inter, inter], dim=-1)
        else:
            gate = h @ w[p + "mlp.gate_proj.weight"].T
            up = h @ w[p + "mlp.up_proj.weight"].T
        x = x + (torch.nn.functional.silu(gate) * up) @ w[p + "mlp.down_proj.weight"].T
    x = rms_norm(x, w["model.norm.weight"], eps)
    head = w["model.embed_tokens.weight"] if cfg["tie_word_embeddings"] else w["lm_head.weight"]
    return x @ head.T


def llama_style_weights(cfg, fused=False, qkv_bias=False, scale=0.25):
    H = cfg["hidden_size"]
    nh = cfg["num_attention_heads"]
    kvh = cfg["num_key_value_heads"]
    D = H // nh
    inter = cfg["intermediate_size"]
    V = cfg["vocab_size"]
    w = Weights()
    w.add("model.embed_tokens.weight", [V, H], 0.5)
    for i in range(cfg["num_hidden_layers"]):
        p = f"model.layers.{i}."
        w.add(p + "input_layernorm.weight", [H], 0.125, 1.0)
        if fused:
            w.add(p + "self_attn.qkv_proj.weight", [(nh + 2 * kvh) * D, H], scale)
        else:
            w.add(p + "self_attn.q_proj.weight", [nh * D, H], scale)
            w.add(p + "self_attn.k_proj.weight", [kvh * D, H], scale)
            w.add(p + "self_attn.v_proj.weight", [kvh * D, H], scale)
            if qkv_bias:
                w.add(p + "self_attn.q_proj.bias", [nh * D], 0.125)
                w.add(p + "self_attn.k_proj.bias", [kvh * D], 0.125)
                w.add(p + "self_attn.v_proj.bias", [kvh * D], 0.125)
        w.add(p + "self_attn.o_proj.weight", [H, nh * D], scale)
        w.add(p + "post_attention_layernorm.weight", [H], 0.125, 1.0)
        if fused:
            w.add(p + "mlp.gate_up_proj.weight", [2 * inter, H], scale)
        else:
            w.add(p + "mlp.gate_proj.weight", [inter, H], scale)
            w.add(p + "mlp.up_proj.weight", [inter, H], scale)
        w.add(p + "mlp.down_proj.weight", [H, inter], scale)
    w.add("model.norm.weight", [H], 0.125, 1.0)
    if not cfg["tie_word_embeddings"]:
        w.add("lm_head.weight", [V, H], 0.5)
    return w


# ---- GPT-2 ---------------------------------------------------------------------------

def gelu_new(x):
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x.pow(3))))


def layer_norm(x, g, b, eps):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + eps) * g + b


def gpt2_weights(cfg):
    E = cfg["n_embd"]
    w = Weights()
    w.add("wte.weight", [cfg["vocab_size"], E], 0.5)
    w.add("wpe.weight", [cfg["n_ctx"], E], 0.25)
    for i in range(cfg["n_layer"]):
        p = f"h.{i}."
        w.add(p + "ln_1.weight", [E], 0.125, 1.0)
        w.add(p + "ln_1.bias", [E], 0.125)
        w.add(p + "attn.c_attn.weight", [E, 3 * E])
        w.add(p + "attn.c_attn.bias", [3 * E], 0.125)
        w.add(p + "attn.c_proj.weight", [E, E])
        w.add(p + "attn.c_proj.bias", [E], 0.125)
        w.add(p + "ln_2.weight", [E], 0.125, 1.0)
        w.add(p + "ln_2.bias", [E], 0.125)
        w.add(p + "mlp.c_fc.weight", [E, 4 * E])
        w.add(p + "mlp.c_fc.bias", [4 * E], 0.125)
        w.add(p + "mlp.c_proj.weight", [4 * E, E])
        w.add(p + "mlp.c_proj.bias", [E], 0.125)
    w.add("ln_f.weight", [E], 0.125, 1.0)
    w.add("ln_f.bias", [E], 0.125)
    return w


def gpt2_forward(cfg, w, ids):
    E = cfg["n_embd"]
    nh = cfg["n_head"]
    D = E // nh
    eps = cfg["layer_norm_epsilon"]
    T = len(ids)
    x = w["wte.weight"][ids] + w["wpe.weight"][:T]
    mask = torch.full((T, T), float("-inf")).triu(1)
    for i in range(cfg["n_layer"]):
        p = f"h.{i}."
        h = layer_norm(x, w[p + "ln_1.weight"], w[p + "ln_1.bias"], eps)
        qkv = h @ w[p + "attn.c_attn.weight"] + w[p + "attn.c_attn.bias"]
        q, k, v = qkv.split(E, dim=-1)
        q = q.view(T, nh, D).transpose(0, 1)
        k = k.view(T, nh, D).transpose(0, 1)
        v = v.view(T, nh, D).transpose(0, 1)
        att = torch.softmax((q @ k.transpose(-1, -2)) / math.sqrt(D) + mask, dim=-1)
        o = (att @ v).transpose(0, 1).reshape(T, E)
        x = x + o @ w[p + "attn.c_proj.weight"] + w[p + "attn.c_proj.bias"]
        h = layer_norm(x, w[p + "ln_2.weight"], w[p + "ln_2.bias"], eps)
        x = x + gelu_new(h @ w[p + "mlp.c_fc.weight"] + w[p + "mlp.c_fc.bias"]) @ w[p + "mlp.c_proj.weight"] + w[p + "mlp.c_proj.bias"]
    x = layer_norm(x, w["ln_f.weight"], w["ln_f.bias"], eps)
    return x @ w["wte.weight"].T


# ---- the families ---------------------------------------------------------------------

PROMPT = [1, 17, 42, 5, 33, 60, 8]
GREEDY_STEPS = 20


def llama_cfg(**kw):
    cfg = {
        "architectures": ["LlamaForCausalLM"],
        "model_type": "llama",
        "hidden_size": 32,
        "intermediate_size": 48,
        "num_hidden_layers": 2,
        "num_attention_heads": 4,
        "num_key_value_heads": 2,
        "vocab_size": 64,
        "max_position_embeddings": 64,
        "rms_norm_eps": 1e-5,
        "rope_theta": 10000.0,
        "rope_scaling": None,
        "hidden_act": "silu",
        "tie_word_embeddings": False,
        "bos_token_id": 1,
        "eos_token_id": 2,
        "torch_dtype": "float32",
    }
    cfg.update(kw)
    return cfg


def run(forward):
    logits = forward(PROMPT)
    seq = list(PROMPT)
    greedy = []
    for _ in range(GREEDY_STEPS):
        nxt = int(forward(seq)[-1].argmax())
        greedy.append(nxt)
        seq.append(nxt)
    return logits, greedy


def emit(name, cfg, w, forward, extra=None):
    logits, greedy = run(forward)
    doc = {
        "family": name,
        "config": cfg,
        "tensors": w.specs,
        "prompt": PROMPT,
        "logits": [[float(v) for v in row] for row in logits.to(torch.float32)],
        "greedy": greedy,
    }
    if extra:
        doc.update(extra)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".json"), "w") as f:
        json.dump(doc, f, indent=1)
        f.write("\n")


def main():
    cfg = llama_cfg()
    w = llama_style_weights(cfg)
    factors = [1.0, 2.0, 4.0, 8.0]
    freq_logits, freq_greedy = run(lambda ids: llama_style_forward(cfg, w, ids, factors=factors))
    emit("llama", cfg, w, lambda ids: llama_style_forward(cfg, w, ids),
         {"rope_freqs": factors,
          "rope_freqs_logits": [[float(v) for v in row] for row in freq_logits.to(torch.float32)],
          "rope_freqs_greedy": freq_greedy})

    # Rows of whole 256-value blocks, for the block-quantized GGUF variants.
    cfg = llama_cfg(hidden_size=256, intermediate_size=512, num_attention_heads=4, num_key_value_heads=2)
    w = llama_style_weights(cfg, scale=0.0625)
    emit("llama_blocks", cfg, w, lambda ids: llama_style_forward(cfg, w, ids))

    cfg = llama_cfg(architectures=["Qwen2ForCausalLM"], model_type="qwen2", tie_word_embeddings=True,
                    rope_theta=1000000.0, rms_norm_eps=1e-6, eos_token_id=3, use_sliding_window=False)
    w = llama_style_weights(cfg, qkv_bias=True)
    emit("qwen2", cfg, w, lambda ids: llama_style_forward(cfg, w, ids))

    cfg = llama_cfg(architectures=["MistralForCausalLM"], model_type="mistral", rope_theta=1000000.0,
                    sliding_window=4096)
    del cfg["rope_scaling"]
    w = llama_style_weights(cfg)
    emit("mistral", cfg, w, lambda ids: llama_style_forward(cfg, w, ids))

    cfg = llama_cfg(architectures=["Phi3ForCausalLM"], model_type="phi3", eos_token_id=4, pad_token_id=0,
                    original_max_position_embeddings=64, hidden_act="silu")
    w = llama_style_weights(cfg, fused=True)
    emit("phi3", cfg, w, lambda ids: llama_style_forward(cfg, w, ids, fused=True))

    cfg = {"architectures": ["GPT2LMHeadModel"], "model_type": "gpt2", "n_embd": 32, "n_layer": 2, "n_head": 4,
           "n_ctx": 64, "n_positions": 64, "vocab_size": 64, "layer_norm_epsilon": 1e-5,
           "activation_function": "gelu_new", "bos_token_id": 50256, "eos_token_id": 50256}
    w = gpt2_weights(cfg)
    emit("gpt2", cfg, w, lambda ids: gpt2_forward(cfg, w, ids))


if __name__ == "__main__":
    main()
