// Draws the phone page's home-screen icons (the product mark on the page's
// colour) as PNG files, so the build needs no picture tools.
import { deflateSync } from 'node:zlib';

const CRC = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// The mark: a wave between two dots, in the accent colour on the page colour.
export function iconPng(size) {
  const bg = [0x14, 0x1a, 0x1f], fg = [0x5f, 0xc9, 0xa8];
  const s = size / 24;
  const curve = [];
  for (let i = 0; i <= 400; i++) {
    // A cubic from (4,16) through (8,16),(8,8) to (12,8), and its mirror to (20,16).
    const t = i / 400;
    const half = t < 0.5 ? t * 2 : (t - 0.5) * 2;
    const u = 1 - half;
    const x0 = t < 0.5 ? 4 : 12, y0 = t < 0.5 ? 16 : 8, x3 = t < 0.5 ? 12 : 20, y3 = t < 0.5 ? 8 : 16;
    const x1 = t < 0.5 ? 8 : 16, y1 = t < 0.5 ? 16 : 8, x2 = t < 0.5 ? 8 : 16, y2 = t < 0.5 ? 8 : 16;
    const x = u * u * u * x0 + 3 * u * u * half * x1 + 3 * u * half * half * x2 + half * half * half * x3;
    const y = u * u * u * y0 + 3 * u * u * half * y1 + 3 * u * half * half * y2 + half * half * half * y3;
    curve.push([x * s, y * s]);
  }
  const width = 1.6 * s, dot = 2.2 * s;
  // The wave covers nothing farther than this from the box around its curve: the distance to
  // the curve is only worked out inside it (the build draws the icons every time).
  const reach = width / 2 + 0.5;
  const flat = Float64Array.from(curve.flat());
  const raw = Buffer.alloc((size * 3 + 1) * size);
  for (let y = 0; y < size; y++) {
    raw[y * (size * 3 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      let cover = 0;
      const px = x + 0.5, py = y + 0.5;
      if (px > 4 * s - reach && px < 20 * s + reach && py > 8 * s - reach && py < 16 * s + reach) {
        let d2 = Infinity;
        for (let i = 0; i < flat.length; i += 2) {
          const dx = flat[i] - px, dy = flat[i + 1] - py;
          const e = dx * dx + dy * dy;
          if (e < d2) d2 = e;
        }
        cover = Math.min(1, Math.max(0, width / 2 - Math.sqrt(d2) + 0.5));
      }
      for (const [cx, cy] of [[4 * s, 16 * s], [20 * s, 16 * s]]) cover = Math.max(cover, Math.min(1, Math.max(0, dot - Math.hypot(cx - x - 0.5, cy - y - 0.5) + 0.5)));
      const o = y * (size * 3 + 1) + 1 + x * 3;
      for (let c = 0; c < 3; c++) raw[o + c] = Math.round(bg[c] * (1 - cover) + fg[c] * cover);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}
