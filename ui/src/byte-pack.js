// Bytes kept packed: a small, synchronous LZ77 coder for a console's kept
// output. Terminal output repeats itself (prompts, escape sequences, the same
// words line after line), so a quiet console's output takes a fraction of its
// bytes; it is unpacked in a few milliseconds when the console is rebuilt.
//
// The packed form is a run of sequences, each a token byte (literal count in
// its high four bits, match length less MIN_MATCH in its low four, 15 meaning
// more follows in bytes of 255 and a last one below), the literals, then,
// unless the output is complete, the match's distance back in two bytes
// (little-endian) and the rest of its length. The unpacked length is kept
// beside it, so the last sequence needs no match.

const MIN_MATCH = 4;
const HASH_BITS = 14;
const MAX_DISTANCE = 65535;
// A piece packed to more than this share of its size is kept as it is.
const WORTH = 0.875;

const table = new Int32Array(1 << HASH_BITS);
let room = new Uint8Array(0);

const hashAt = (b, i) => Math.imul(b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24), 2654435761) >>> (32 - HASH_BITS);

// n bytes of src from `from` into out at op; answers the position after them. Most runs
// are a few bytes: a view for each would cost more than the copy.
function copy(src, from, n, out, op) {
  if (n > 32) {
    out.set(src.subarray(from, from + n), op);
    return op + n;
  }
  for (const end = from + n; from < end;) out[op++] = src[from++];
  return op;
}

function putLength(out, op, n) {
  while (n >= 255) { out[op++] = 255; n -= 255; }
  out[op++] = n;
  return op;
}

// The bytes packed (a copy of their own), or null when packing gains little.
export function packBytes(src) {
  const n = src.length;
  if (n < 64) return null;
  const worst = n + Math.ceil(n / 255) + 16;
  if (room.length < worst) room = new Uint8Array(worst);
  const out = room;
  table.fill(-1);
  const limit = Math.floor(n * WORTH);
  let ip = 0, anchor = 0, op = 0;
  while (ip + MIN_MATCH <= n) {
    const h = hashAt(src, ip);
    const cand = table[h];
    table[h] = ip;
    if (cand < 0 || ip - cand > MAX_DISTANCE ||
        src[cand] !== src[ip] || src[cand + 1] !== src[ip + 1] || src[cand + 2] !== src[ip + 2] || src[cand + 3] !== src[ip + 3]) {
      ip++;
      continue;
    }
    let len = MIN_MATCH;
    while (ip + len < n && src[cand + len] === src[ip + len]) len++;
    const lit = ip - anchor;
    const token = op++;
    out[token] = ((lit >= 15 ? 15 : lit) << 4) | (len - MIN_MATCH >= 15 ? 15 : len - MIN_MATCH);
    if (lit >= 15) op = putLength(out, op, lit - 15);
    op = copy(src, anchor, lit, out, op);
    const dist = ip - cand;
    out[op++] = dist & 255;
    out[op++] = dist >>> 8;
    if (len - MIN_MATCH >= 15) op = putLength(out, op, len - MIN_MATCH - 15);
    if (op > limit) return null;
    // The positions inside the match are seen too, every few, so later repeats find them.
    for (let k = ip + 1; k + MIN_MATCH <= n && k < ip + len; k += 3) table[hashAt(src, k)] = k;
    ip += len;
    anchor = ip;
  }
  const lit = n - anchor;
  if (lit > 0) {
    const token = op++;
    out[token] = (lit >= 15 ? 15 : lit) << 4;
    if (lit >= 15) op = putLength(out, op, lit - 15);
    op = copy(src, anchor, lit, out, op);
  }
  return op > limit ? null : out.slice(0, op);
}

// The n bytes that packBytes packed into z.
export function unpackBytes(z, n) {
  const out = new Uint8Array(n);
  let ip = 0, op = 0;
  const damaged = () => new Error('the packed output is damaged');
  const readLength = (base) => {
    let v = base, b;
    do {
      if (ip >= z.length) throw damaged();
      b = z[ip++];
      v += b;
    } while (b === 255);
    return v;
  };
  while (op < n) {
    if (ip >= z.length) throw damaged();
    const token = z[ip++];
    let lit = token >>> 4;
    if (lit === 15) lit = readLength(15);
    if (op + lit > n || ip + lit > z.length) throw damaged();
    op = copy(z, ip, lit, out, op);
    ip += lit;
    if (op >= n) break;
    if (ip + 2 > z.length) throw damaged();
    const dist = z[ip] | (z[ip + 1] << 8);
    ip += 2;
    let len = token & 15;
    len = (len === 15 ? readLength(15) : len) + MIN_MATCH;
    if (dist === 0 || dist > op || op + len > n) throw damaged();
    let from = op - dist;
    if (dist >= len) { out.copyWithin(op, from, from + len); op += len; continue; }
    for (const end = op + len; op < end;) out[op++] = out[from++];
  }
  return out;
}

// A piece of kept output in packed form: its length is the unpacked one.
export class Packed {
  constructor(z, length, text) {
    this.z = z;
    this.length = length;
    this.text = text;   // it was a string (packed as UTF-8)
  }
  // What to write into a terminal: the bytes (a string's as UTF-8).
  bytes() { return unpackBytes(this.z, this.length); }
}

const encoder = new TextEncoder();

// p packed when that saves enough: bytes or a string; anything else (and a
// piece that packs badly) comes back as it was.
export function packPiece(p) {
  if (p instanceof Packed) return p;
  if (typeof p === 'string') {
    const b = encoder.encode(p);
    const z = packBytes(b);
    return z ? new Packed(z, b.length, true) : p;
  }
  if (!(p instanceof Uint8Array)) return p;
  const z = packBytes(p);
  return z ? new Packed(z, p.length, false) : p;
}

// A piece as a terminal takes it.
export const unpacked = (p) => (p instanceof Packed ? p.bytes() : p);
