// Writes reference records for one tokenizer.json with the Hugging Face
// tokenizers library (its Node binding), in the layout of
// tests/data/tokenizer/golden. Not part of the build or CI; the library is
// installed in a scratch directory outside the repository:
//
//   mkdir /tmp/tokgen && cd /tmp/tokgen && npm init -y && npm install @anush008/tokenizers@0.6.0
//   NODE_PATH=/tmp/tokgen/node_modules node tests/data/tokenizer/make_golden_records.js \
//       tests/data/tokenizer/golden NAME PAD_ID PAD_TOKEN
//
// It reads GOLDEN_DIR/tokenizers/NAME/tokenizer.json, GOLDEN_DIR/texts.jsonl
// and GOLDEN_DIR/cases.json, and writes GOLDEN_DIR/records/NAME.jsonl and
// GOLDEN_DIR/records/NAME.options.jsonl. Run on the copied tokenizers it
// rewrites their records byte for byte.
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('@anush008/tokenizers');

const [golden, name, padIdArg, padToken] = process.argv.slice(2);
if (!golden || !name || padIdArg === undefined || padToken === undefined) {
  console.error('usage: make_golden_records.js GOLDEN_DIR NAME PAD_ID PAD_TOKEN');
  process.exit(2);
}
const padId = Number(padIdArg);
const file = path.join(golden, 'tokenizers', name, 'tokenizer.json');
const texts = fs.readFileSync(path.join(golden, 'texts.jsonl'), 'utf8')
  .split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
const byId = new Map(texts.map((t) => [t.id, t.text]));
const cases = JSON.parse(fs.readFileSync(path.join(golden, 'cases.json'), 'utf8')).cases;

// One JSON line; U+0085, U+2028 and U+2029 escaped so the file splits on '\n'.
function line(obj) {
  return JSON.stringify(obj).replace(/[\u0085\u2028\u2029]/g,
    (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')) + '\n';
}

function fields(e) {
  return {
    ids: e.getIds(), tokens: e.getTokens(), offsets: e.getOffsets(), type_ids: e.getTypeIds(),
    attention_mask: e.getAttentionMask(), special_tokens_mask: e.getSpecialTokensMask(),
    sequence_ids: e.getSequenceIds().map((s) => (s === undefined ? null : s)),
  };
}

function truncationOf(t) {
  if (!t) return null;
  return { max_length: t.max_length, strategy: t.strategy || 'LongestFirst', direction: t.direction || 'right',
    stride: t.stride || 0 };
}

function paddingOf(p) {
  if (!p) return null;
  return { strategy: p.max_length !== undefined ? 'Fixed' : 'BatchLongest',
    max_length: p.max_length !== undefined ? p.max_length : null, direction: p.direction || 'right',
    pad_id: padId, pad_token: padToken, pad_type_id: 0 };
}

async function main() {
  let plain = '';
  const tok = Tokenizer.fromFile(file);
  for (const t of texts) {
    for (const add of [true, false]) {
      const e = await tok.encode(t.text, null, { addSpecialTokens: add });
      const ids = e.getIds();
      plain += line({ tokenizer: name, text_id: t.id, text: t.text, add_special_tokens: add, ids,
        tokens: e.getTokens(), offsets: e.getOffsets(), decoded: await tok.decode(ids, true) });
    }
  }
  let options = '';
  for (const c of cases) {
    const tk = Tokenizer.fromFile(file);
    const trunc = truncationOf(c.truncation);
    const pad = paddingOf(c.padding);
    const rec = { tokenizer: name, case: c.id, kind: c.kind, add_special_tokens: c.add_special_tokens,
      options: { truncation: trunc, padding: pad } };
    try {
      if (trunc) tk.setTruncation(trunc.max_length, { strategy: trunc.strategy, direction: trunc.direction,
        stride: trunc.stride });
      if (pad) {
        const o = { direction: pad.direction, padId: pad.pad_id, padToken: pad.pad_token, padTypeId: 0 };
        if (pad.max_length !== null) o.maxLength = pad.max_length;
        tk.setPadding(o);
      }
    } catch (err) {
      rec.error = String(err.message || err);
      options += line(rec);
      continue;
    }
    const opts = { addSpecialTokens: c.add_special_tokens };
    if (c.kind === 'batch') {
      rec.text_ids = c.texts;
      rec.texts = c.texts.map((id) => byId.get(id));
      try {
        const encs = await tk.encodeBatch(rec.texts, opts);
        rec.encodings = encs.map(fields);
        rec.decoded = [];
        for (const e of encs) rec.decoded.push(await tk.decode(e.getIds(), true));
      } catch (err) {
        rec.error = String(err.message || err);
      }
    } else {
      rec.text_id = c.text;
      rec.text = byId.get(c.text);
      if (c.kind === 'pair') {
        rec.text_pair_id = c.text_pair;
        rec.text_pair = byId.get(c.text_pair);
      }
      try {
        const e = await tk.encode(rec.text, c.kind === 'pair' ? rec.text_pair : null, opts);
        Object.assign(rec, fields(e));
        rec.n_overflowing = e.getOverflowing().length;
        if (c.keep_overflow) rec.overflowing = e.getOverflowing().map(fields);
        rec.decoded = await tk.decode(e.getIds(), true);
      } catch (err) {
        rec.error = String(err.message || err);
      }
    }
    options += line(rec);
  }
  fs.writeFileSync(path.join(golden, 'records', name + '.jsonl'), plain);
  fs.writeFileSync(path.join(golden, 'records', name + '.options.jsonl'), options);
  console.log(`${name}: ${texts.length * 2} records, ${cases.length} option records`);
}

main().catch((e) => { console.error(e); process.exit(1); });
