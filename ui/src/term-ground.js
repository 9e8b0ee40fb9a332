// Where in a console's output the terminal's parser stands: in its ground
// state (printing), or inside an escape sequence or a string (OSC, DCS, SOS,
// PM, APC). The page writes sequences of its own between the program's
// output (the painting switches while a console floods); one written inside
// a program's sequence would end it early and have the rest of it printed
// (a line feed is no boundary: an OSC 52 of base64 output wraps every 76
// columns, and a line feed in a CSI is carried out without ending it).
// This follows the terminal's state machine closely enough to tell ground
// from the rest; characters are code units of a string or bytes of UTF-8
// (a C1 control arrives as 0xC2 and its second byte).

const GROUND = 0, ESC = 1, ESC_MID = 2, CSI = 3, STRING = 4, OSC = 5, C2 = 6;

function isBreak(c) { return c === 10 || c === 13; }

// The state after code c in state s (not ground: see scan).
function step(s, c) {
  if (c === 0x18 || c === 0x1a) return GROUND;            // CAN, SUB abort anything
  if (c === 0x1b) return ESC;
  switch (s) {
    case ESC:
      if (c === 0x5b) return CSI;                           // [
      if (c === 0x5d) return OSC;                           // ]
      if (c === 0x50 || c === 0x58 || c === 0x5e || c === 0x5f) return STRING; // P X ^ _
      if (c >= 0x20 && c <= 0x2f) return ESC_MID;
      if (c >= 0x30 && c <= 0x7e) return GROUND;
      return ESC;                                           // C0 controls are carried out inside
    case ESC_MID:
      if (c >= 0x30 && c <= 0x7e) return GROUND;
      return ESC_MID;
    case CSI:
      if (c >= 0x40 && c <= 0x7e) return GROUND;
      return CSI;
    case OSC:
      if (c === 0x07) return GROUND;                        // BEL ends an OSC
      return c === 0x9c ? GROUND : OSC;
    case STRING:
      return c === 0x9c ? GROUND : STRING;
    default:
      return c1(c);
  }
}

// A C1 control as a character (a string's code unit), from ground.
function c1(c) {
  if (c === 0x9b) return CSI;
  if (c === 0x9d) return OSC;
  if (c === 0x90 || c === 0x98 || c === 0x9e || c === 0x9f) return STRING;
  return GROUND;
}

export class ParserState {
  constructor() { this.s = GROUND; }

  get ground() { return this.s === GROUND; }

  // Takes data[from, to) as the terminal will.
  feed(data, from = 0, to = data.length) {
    this.s = scan(data, from, to, this.s, null);
  }

  // The index just past the last line break in data[from, to) after which the parser would
  // be in its ground state, or -1: where a sequence of the page's own may go.
  lastBreak(data, from = 0, to = data.length) {
    const at = { last: -1 };
    scan(data, from, to, this.s, at);
    return at.last;
  }
}

function scan(data, from, to, s, at) {
  const bytes = typeof data !== 'string';
  const code = bytes ? (i) => data[i] : (i) => data.charCodeAt(i);
  let i = from;
  while (i < to) {
    if (s === GROUND) {
      // Printing: only an escape or a C1 control leaves ground.
      const next = nextSpecial(data, i, to, bytes);
      if (at) {
        const lf = lastBreakIn(data, i, next, bytes);
        if (lf >= 0) at.last = lf + 1;
      }
      if (next >= to) return s;
      i = next;
      const c = code(i);
      if (c === 0x1b) s = ESC;
      else if (bytes) s = C2;          // 0xC2: a C1 control if the next byte is 0x80-0x9f
      else s = c1(c);
      i++;
      continue;
    }
    const c = code(i);
    if (s === C2) s = c >= 0x80 && c <= 0x9f ? c1(c) : c === 0x1b ? ESC : GROUND;
    else if (bytes && c === 0xc2 && (s === OSC || s === STRING)) {
      // ST as UTF-8 ends a string.
      if (i + 1 < to && code(i + 1) === 0x9c) { s = GROUND; i++; }
    } else s = step(s, c);
    if (at && s === GROUND && isBreak(c)) at.last = i + 1;
    i++;
  }
  return s;
}

function nextSpecial(data, from, to, bytes) {
  if (bytes) {
    const seg = data.subarray(from, to);
    const e = seg.indexOf(0x1b), c = seg.indexOf(0xc2);
    const first = e < 0 ? c : c < 0 ? e : Math.min(e, c);
    return first < 0 ? to : from + first;
  }
  SPECIAL.lastIndex = from;
  const m = SPECIAL.exec(data);
  return m && m.index < to ? m.index : to;
}
const SPECIAL = /[\x1b\x80-\x9f]/g;

function lastBreakIn(data, from, to, bytes) {
  if (to <= from) return -1;
  if (bytes) {
    const seg = data.subarray(from, to);
    const at = Math.max(seg.lastIndexOf(10), seg.lastIndexOf(13));
    return at < 0 ? -1 : from + at;
  }
  const s = data.slice(from, to);
  const at = Math.max(s.lastIndexOf('\n'), s.lastIndexOf('\r'));
  return at < 0 ? -1 : from + at;
}
