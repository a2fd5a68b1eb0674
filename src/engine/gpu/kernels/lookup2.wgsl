// Gathers embedding rows: output[b, s, h] = table[ids[b, s], h]. The table is
// f32, packed BF16 (two values per word, the even element in the low half)
// or GGUF blocks as the projections read them (Q8_0 34-byte blocks, Q4_K
// 144-byte blocks, Q6_K blocks padded to 212 bytes), dequantized here, so a
// quantized token table and the head tied to it share one copy.
// A table held as row ranges is gathered one range per pass: a pass writes
// the tokens whose ids fall in its rows [row_start, row_start + vocab_size)
// and leaves the others; the last pass writes a zero row for an id past the
// whole table.
struct LookupUniforms {
    output_size: u32,
    output_batch_stride: u32,
    output_seq_stride: u32,
    input_seq_len: u32,
    vocab_size: u32,
    hidden_size: u32,
    kind: u32,  // 0 F32, 1 BF16, 2 Q8_0, 3 Q4_K, 4 Q6_K
    row_start: u32,
    last_part: u32,
    _padding0: u32,
    _padding1: u32,
    _padding2: u32,
};

@group(0) @binding(0) var<uniform> uniforms: LookupUniforms;
@group(0) @binding(1) var<storage, read> embedding_table: array<u32>;
@group(0) @binding(2) var<storage, read> input_ids: array<u32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;

fn table_byte(o: u32) -> u32 {
    return (embedding_table[o >> 2u] >> (8u * (o & 3u))) & 0xFFu;
}

// The f16 at byte o (o even) widened.
fn table_half(o: u32) -> f32 {
    let w = embedding_table[o >> 2u];
    if ((o & 2u) == 0u) {
        return unpack2x16float(w).x;
    }
    return unpack2x16float(w >> 16u).x;
}

fn sext8(v: u32) -> f32 {
    return f32(bitcast<i32>(v << 24u) >> 24u);
}

// Element h of row t of a Q8_0 table.
fn q80_value(t: u32, h: u32) -> f32 {
    let o = (t * (uniforms.hidden_size / 32u) + h / 32u) * 34u;
    return table_half(o) * sext8(table_byte(o + 2u + h % 32u));
}

// Scale (x) and minimum (y) of sub-block j of the Q4_K block at byte o.
fn q4k_scale_min(o: u32, j: u32) -> vec2<f32> {
    let s = o + 4u;
    if (j < 4u) {
        return vec2<f32>(f32(table_byte(s + j) & 63u), f32(table_byte(s + j + 4u) & 63u));
    }
    let hi = table_byte(s + j + 4u);
    let sc = (hi & 0xFu) | ((table_byte(s + j - 4u) >> 6u) << 4u);
    let mn = (hi >> 4u) | ((table_byte(s + j) >> 6u) << 4u);
    return vec2<f32>(f32(sc), f32(mn));
}

fn q4k_value(t: u32, h: u32) -> f32 {
    let o = (t * (uniforms.hidden_size / 256u) + h / 256u) * 144u;
    let e = h % 256u;
    let c = e / 64u;
    let l = e % 32u;
    let high = (e % 64u) >= 32u;
    let q = table_byte(o + 16u + 32u * c + l);
    var sub = 2u * c;
    var nib = q & 0xFu;
    if (high) {
        sub = sub + 1u;
        nib = q >> 4u;
    }
    let sm = q4k_scale_min(o, sub);
    return table_half(o) * sm.x * f32(nib) - table_half(o + 2u) * sm.y;
}

fn q6k_value(t: u32, h: u32) -> f32 {
    let o = (t * (uniforms.hidden_size / 256u) + h / 256u) * 212u;
    let e = h % 256u;
    let n = e / 128u;
    let r = e % 128u;
    let k = r / 32u;
    let l = r % 32u;
    let ql = table_byte(o + 64u * n + l + 32u * (k % 2u));
    var low = ql & 0xFu;
    if (k >= 2u) {
        low = ql >> 4u;
    }
    let qh = (table_byte(o + 128u + 32u * n + l) >> (2u * k)) & 3u;
    let q = f32(low | (qh << 4u)) - 32.0;
    let sc = sext8(table_byte(o + 192u + 8u * n + l / 16u + 2u * k));
    return table_half(o + 208u) * sc * q;
}

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let i = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (i >= uniforms.output_size) {
        return;
    }
    let b = i / uniforms.output_batch_stride;
    let r = i % uniforms.output_batch_stride;
    let s = r / uniforms.output_seq_stride;
    let h = r % uniforms.output_seq_stride;
    let id = input_ids[b * uniforms.input_seq_len + s];
    if (id < uniforms.row_start) {
        return;
    }
    let t = id - uniforms.row_start;
    if (t >= uniforms.vocab_size) {
        if (uniforms.last_part == 1u) {
            output[i] = 0.0;
        }
        return;
    }
    switch uniforms.kind {
        case 1u: {
            let e = t * uniforms.hidden_size + h;
            let word = embedding_table[e / 2u];
            if ((e & 1u) == 1u) {
                output[i] = bitcast<f32>(word & 0xffff0000u);
            } else {
                output[i] = bitcast<f32>(word << 16u);
            }
        }
        case 2u: {
            output[i] = q80_value(t, h);
        }
        case 3u: {
            output[i] = q4k_value(t, h);
        }
        case 4u: {
            output[i] = q6k_value(t, h);
        }
        default: {
            output[i] = bitcast<f32>(embedding_table[t * uniforms.hidden_size + h]);
        }
    }
}
