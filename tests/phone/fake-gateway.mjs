// A loopback stand-in for the computer's phone gateway, for the page-only
// behaviours of the phone page (pairing screens, reconnection, large console
// output): it serves the built page with the gateway's headers, answers
// hello, pair and leave, and speaks the phone socket's frames. Each test
// scripts its answers and reads what the page sent.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { join, extname } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.webmanifest': 'application/manifest+json', '.png': 'image/png', '.json': 'application/json',
};
const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

function frame(opcode, payload) {
  const n = payload.length;
  let head;
  if (n < 126) head = Buffer.from([0x80 | opcode, n]);
  else if (n < 65536) { head = Buffer.alloc(4); head[0] = 0x80 | opcode; head[1] = 126; head.writeUInt16BE(n, 2); }
  else { head = Buffer.alloc(10); head[0] = 0x80 | opcode; head[1] = 127; head.writeBigUInt64BE(BigInt(n), 2); }
  return Buffer.concat([head, payload]);
}

class Socket {
  constructor(sock, gw) {
    this.sock = sock;
    this.gw = gw;
    this.buf = Buffer.alloc(0);
    this.open = true;
    this.opened = null;
    sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.parse(); });
    sock.on('close', () => { this.open = false; gw.sockets.delete(this); });
    sock.on('error', () => {});
  }
  parse() {
    for (;;) {
      if (this.buf.length < 2) return;
      const op = this.buf[0] & 0x0f;
      let len = this.buf[1] & 0x7f, off = 2;
      if (len === 126) { if (this.buf.length < 4) return; len = this.buf.readUInt16BE(2); off = 4; }
      else if (len === 127) { if (this.buf.length < 10) return; len = Number(this.buf.readBigUInt64BE(2)); off = 10; }
      const masked = this.buf[1] & 0x80;
      const need = off + (masked ? 4 : 0) + len;
      if (this.buf.length < need) return;
      const mask = masked ? this.buf.subarray(off, off + 4) : null;
      const data = Buffer.from(this.buf.subarray(off + (masked ? 4 : 0), need));
      if (mask) for (let i = 0; i < data.length; i++) data[i] ^= mask[i & 3];
      this.buf = this.buf.subarray(need);
      if (op === 8) { this.end(); return; }
      if (op === 9) { this.write(frame(10, data)); continue; }
      if (op === 1) this.gw.request(this, data.toString('utf8'));
    }
  }
  write(b) { if (this.open) this.sock.write(b); }
  send(obj) { this.write(frame(1, Buffer.from(JSON.stringify(obj)))); }
  bytes(buf) { this.write(frame(2, Buffer.from(buf))); }
  end() { this.open = false; this.sock.destroy(); }
}

export class FakeGateway {
  constructor(dist) {
    this.dist = dist;
    this.pc = 'Test desk';
    this.code = 'ABCDE12345';
    this.phone = { name: '', level: 'full', notify: { needs: true, done: true, text: false }, notified: false };
    this.pairedKeys = new Set();
    this.sockets = new Set();
    this.calls = [];
    this.sessions = [];
    this.past = [];
    this.asks = [];
    this.refuseSockets = false;
    this.handlers = {};
    this.served = [];
    this.server = createServer((req, res) => this.http(req, res));
    this.server.on('upgrade', (req, sock) => this.upgrade(req, sock));
  }
  listen() {
    return new Promise((res) => this.server.listen(0, '127.0.0.1', () => { this.port = this.server.address().port; res(this); }));
  }
  get url() { return 'http://127.0.0.1:' + this.port; }
  close() {
    for (const s of this.sockets) s.end();
    this.server.closeAllConnections?.();
    return new Promise((res) => this.server.close(() => res()));
  }
  cookieKey(req) {
    const m = /(?:^|;\s*)btp=([^;]+)/.exec(req.headers.cookie || '');
    return m && this.pairedKeys.has(m[1]) ? m[1] : '';
  }
  json(res, status, body, extra = {}) {
    res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store', ...extra });
    res.end(JSON.stringify(body));
  }
  http(req, res) {
    const path = req.url.split('?')[0];
    if (path === '/api/hello') {
      const paired = !!this.cookieKey(req);
      return this.json(res, 200, { pc: this.pc, version: '0.24.0', paired, phone: paired ? { name: this.phone.name, level: this.phone.level } : null });
    }
    if (path === '/api/pair' && req.method === 'POST') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        let j = {};
        try { j = JSON.parse(body); } catch { /* refused below */ }
        this.calls.push({ cmd: 'http:pair', args: j });
        if (String(j.code || '').replace(/\s/g, '').toUpperCase() !== this.code) return this.json(res, 403, { error: 'That code is not right, or it has run out. Show a new one on the computer.' });
        const key = 'k' + Math.random().toString(36).slice(2);
        this.pairedKeys.add(key);
        this.phone.name = j.name;
        this.json(res, 200, { ok: true }, { 'set-cookie': 'btp=' + key + '; Path=/; HttpOnly; SameSite=Strict' });
      });
      return;
    }
    if (path === '/api/leave' && req.method === 'POST') {
      const key = this.cookieKey(req);
      if (key) this.pairedKeys.delete(key);
      this.calls.push({ cmd: 'http:leave', args: {} });
      return this.json(res, 200, { ok: true }, { 'set-cookie': 'btp=; Path=/; Max-Age=0' });
    }
    let rest = path.replace(/^\/+/, '') || 'phone.html';
    if (rest.includes('..') || rest.includes('\\')) { res.writeHead(404); return res.end(); }
    if (!(rest === 'phone.html' || rest === 'phone-sw.js' || rest.startsWith('assets/') || rest.startsWith('phone/'))) { res.writeHead(404); return res.end(); }
    const file = join(this.dist, rest);
    if (!existsSync(file) || !statSync(file).isFile()) { res.writeHead(404); return res.end(); }
    const body = readFileSync(file);
    const type = TYPES[extname(file)] || 'application/octet-stream';
    const headers = { 'content-type': type, 'cache-control': rest.startsWith('assets/') ? 'public, max-age=31536000, immutable' : 'no-cache',
      'x-content-type-options': 'nosniff', 'referrer-policy': 'no-referrer' };
    if (type.startsWith('text/html')) headers['content-security-policy'] = CSP;
    this.served.push({ path: rest, bytes: body.length });
    res.writeHead(200, headers);
    res.end(body);
  }
  upgrade(req, sock) {
    if (req.url !== '/ws' || this.refuseSockets || !this.cookieKey(req)) {
      sock.end('HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n');
      return;
    }
    const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    sock.write('HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-accept: ' + accept + '\r\n\r\n');
    const s = new Socket(sock, this);
    this.sockets.add(s);
    s.send({ ev: 'hello', pc: this.pc, version: '0.24.0', phone: this.phone });
    s.send({ ev: 'sessions', list: this.sessions });
    if (this.past.length) s.send({ ev: 'past', list: this.past });
    if (this.asks.length) s.send({ ev: 'asks', list: this.asks });
  }
  async request(sock, text) {
    let m;
    try { m = JSON.parse(text); } catch { return sock.send({ id: null, ok: false, error: 'That cannot be done from a phone.' }); }
    this.calls.push({ cmd: m.cmd, args: m.args });
    const h = this.handlers[m.cmd];
    if (!h) return sock.send({ id: m.id, ok: true, result: {} });
    try {
      const out = await h(m.args || {}, sock);
      if (out && out.error) return sock.send({ id: m.id, ok: false, error: out.error });
      sock.send({ id: m.id, ok: true, result: out && 'result' in out ? out.result : out });
      if (out && out.after) out.after(sock);
    } catch (e) { sock.send({ id: m.id, ok: false, error: String(e.message || e) }); }
  }
  broadcast(obj) { for (const s of this.sockets) s.send(obj); }
  dropAll() { for (const s of [...this.sockets]) s.end(); }
  callsOf(cmd) { return this.calls.filter((c) => c.cmd === cmd); }
}
