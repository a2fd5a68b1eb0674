// Encode throughput of the reference tokenizer on the corpus that
// bench/tokenizer_bench.cpp uses, for the speed ratio in the closing notes.
// Not part of the build or CI. Run it from a scratch directory outside the
// repository:
//
//   mkdir /tmp/tokcmp && cd /tmp/tokcmp && npm init -y && npm install @anush008/tokenizers
//   NODE_PATH=/tmp/tokcmp/node_modules node /path/to/vemrix/bench/tokenizer_compare.js
//
// Optional: VEMRIX_TOKENIZER_GOLDEN_DIR points at another golden directory;
// VEMRIX_TOKENIZERS=name,name limits the run to those tokenizers.
// It prints MB/s per tokenizer for sequential encodes (one awaited encode
// per document) and for one encodeBatch over all documents, and the time to
// read its tokenizer.json (fastest of several; bench_tokenizer's BM_Load).
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('@anush008/tokenizers');

const golden = process.env.VEMRIX_TOKENIZER_GOLDEN_DIR ||
  path.join(__dirname, '..', 'tests', 'data', 'tokenizer', 'golden');

function corpus() {
  const texts = fs.readFileSync(path.join(golden, 'texts.jsonl'), 'utf8')
    .split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l).text);
  const docs = [];
  let next = 0;
  for (let d = 0; d < 200; d++) {
    const parts = [];
    for (let k = 0; k < 32; k++) parts.push(texts[next++ % texts.length]);
    docs.push(parts.join('\n'));
  }
  return docs;
}

// Fastest of several runs (the machine may be shared), after a warm-up that
// fills the merge caches as the C++ run does.
async function timeIt(fn, minSeconds) {
  await fn();
  let best = Infinity;
  const start = process.hrtime.bigint();
  for (let runs = 0; runs < 5 || Number(process.hrtime.bigint() - start) / 1e9 < minSeconds; runs++) {
    const t0 = process.hrtime.bigint();
    await fn();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  return best;
}

async function main() {
  const docs = corpus();
  const bytes = docs.reduce((n, d) => n + Buffer.byteLength(d, 'utf8'), 0);
  console.log(`corpus: ${docs.length} documents, ${(bytes / 1e6).toFixed(3)} MB`);
  const all = [
      'qwen3', 'gpt2', 'bert-base-uncased', 'mistral-7b', 'all-mpnet-base-v2',
      'albert-unigram-constructed'
  ];
  const only = (process.env.VEMRIX_TOKENIZERS || '').split(',').filter((n) => n.length > 0);
  for (const name of only.length > 0 ? only : all) {
      const file = path.join(golden, 'tokenizers', name, 'tokenizer.json');
      const load = await timeIt(async () => { Tokenizer.fromFile(file); }, 0.5);
      const tok = Tokenizer.fromFile(file);
      const seq = await timeIt(async () => {
          for (const d of docs) await tok.encode(d, null, {addSpecialTokens: true});
      }, 2.0);
      const batch = await timeIt(async () => {
          await tok.encodeBatch(docs, {addSpecialTokens: true});
      }, 2.0);
      console.log(`${name.padEnd(20)} sequential ${(bytes / seq / 1e6).toFixed(2)} MB/s   batch ${
          (bytes / batch / 1e6).toFixed(2)} MB/s   load ${(load * 1e3).toFixed(1)} ms`);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
