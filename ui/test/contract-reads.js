// What the pages read of the core's answers and events, found in their code: the fields read
// off an answer of invoke('<command>') or a payload given by listen('<event>'), followed into
// the page functions that the value is handed to. A plain reading of the code, not a parser:
// it finds `x.field`, `x?.field`, `const { a, b } = x` and `const y = x.field`, and the calls
// that pass `x` on as an argument.
import { readFileSync, readdirSync } from 'node:fs';
import { CONTRACT, fieldsOf } from './contract.js';

const LIST_WORDS = new Set(['length', 'map', 'filter', 'find', 'findIndex', 'some', 'every', 'forEach', 'slice', 'includes', 'indexOf', 'join', 'reduce', 'sort', 'concat', 'flatMap', 'entries', 'keys', 'values', 'at']);
const TEXT_WORDS = new Set(['length', 'trim', 'split', 'slice', 'startsWith', 'endsWith', 'includes', 'toLowerCase', 'toUpperCase', 'replace', 'match', 'indexOf', 'padStart', 'substring', 'localeCompare', 'charAt', 'trimEnd', 'trimStart', 'repeat', 'at']);
const VALUE_WORDS = new Set(['toString', 'toFixed', 'valueOf']);
// What a page reads of an answer given as raw bytes (an ArrayBuffer or a view of one).
const BYTES_WORDS = new Set(['byteLength', 'byteOffset', 'buffer', 'slice']);

export function pageCode() {
  const dir = new URL('../src/', import.meta.url);
  return readdirSync(dir, { recursive: true }).filter((f) => f.endsWith('.js'))
    .map((f) => ({ file: f, text: readFileSync(new URL(f, dir), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1')
      // (Array.isArray(x.a) ? x.a : []) reads as x.a, the list it guards
      .replace(/\(\s*Array\.isArray\(\s*([\w$.]+)\s*\)\s*\?\s*\1\s*:\s*\[\s*\]\s*\)/g, '$1')
      .replace(/Array\.isArray\(\s*([\w$.]+)\s*\)\s*\?\s*\1\s*:\s*\[\s*\]/g, '$1') }));
}

// The index just past the bracket that closes the one at `open`.
function closing(text, open) {
  let depth = 0, quote = null;
  for (let i = open; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = null;
      continue;
    }
    if (c === '"' || c === "'" || c === '`') quote = c;
    else if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c) && --depth === 0) return i + 1;
  }
  return text.length;
}

// The rest of the block a value was named in: up to where the block that holds `from` ends.
function restOfBlock(text, from) {
  let depth = 0, quote = null;
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = null;
      continue;
    }
    if (c === '"' || c === "'" || c === '`') quote = c;
    else if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c) && --depth < 0) return text.slice(from, i);
  }
  return text.slice(from);
}

function splitArgs(inner) {
  const out = [];
  let depth = 0, start = 0, quote = null;
  for (let i = 0; i < inner.length; i++) {
    const c = inner[i];
    if (quote) { if (c === '\\') i++; else if (c === quote) quote = null; continue; }
    if (c === '"' || c === "'" || c === '`') quote = c;
    else if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c)) depth--;
    else if (c === ',' && depth === 0) { out.push(inner.slice(start, i).trim()); start = i + 1; }
  }
  if (inner.slice(start).trim()) out.push(inner.slice(start).trim());
  return out;
}

const paramName = (p) => p.replace(/=.*$/s, '').trim();

// Every function of the pages by name: its parameters and its body.
function functions(code) {
  const found = new Map();
  const add = (name, params, file, text, at) => {
    let body;
    if (text[at] === '{') body = text.slice(at + 1, closing(text, at) - 1);
    else body = restOfBlock(text, at).split(/;\s*\n|\n\s*\n/)[0];
    if (!found.has(name)) found.set(name, []);
    found.get(name).push({ file, params: splitArgs(params).map(paramName), body });
  };
  for (const { file, text } of code) {
    for (const m of text.matchAll(/(?:^|[^.\w$])function\s*\*?\s*([\w$]+)\s*\(/g)) {
      const open = m.index + m[0].length - 1, close = closing(text, open);
      const brace = text.indexOf('{', close);
      add(m[1], text.slice(open + 1, close - 1), file, text, brace);
    }
    for (const m of text.matchAll(/(?:const|let)\s+([\w$]+)\s*=\s*(?:async\s*)?(\(|[\w$]+\s*=>)/g)) {
      if (m[2] === '(') {
        const open = m.index + m[0].length - 1, close = closing(text, open);
        const arrow = text.slice(close).match(/^\s*=>\s*/);
        if (arrow) add(m[1], text.slice(open + 1, close - 1), file, text, close + arrow[0].length);
      } else {
        const p = m[2].replace(/\s*=>$/, '');
        add(m[1], p, file, text, m.index + m[0].length + (text.slice(m.index + m[0].length).match(/^\s*/)[0].length));
      }
    }
    for (const m of text.matchAll(/^[ \t]+(?:async\s+)?([\w$]+)\s*\(([^()]*)\)\s*\{/gm)) {
      if (['if', 'for', 'while', 'switch', 'catch', 'function', 'return'].includes(m[1])) continue;
      add(m[1], m[2], file, text, m.index + m[0].length - 1);
    }
  }
  return found;
}

// The functions a name stands for where `text` (a file, or a part of one) calls it: the one of
// its own file, else the one its file imports under that name, else all of that name.
function pick(fns, name, text) {
  const defs = fns.get(name);
  if (!defs || defs.length < 2) return defs || [];
  const home = [...files].find(([, whole]) => whole.includes(text));
  if (!home) return defs;
  const own = defs.filter((d) => d.file === home[0]);
  if (own.length) return own;
  const from = home[1].match(new RegExp(`import\\s*\\{[^}]*\\b${name}\\b[^}]*\\}\\s*from\\s*'\\./([^']+)'`));
  const imported = from && defs.filter((d) => d.file === from[1]);
  return imported && imported.length ? imported : defs;
}

const resolve = (shape) => (typeof shape === 'string' && shape.startsWith('@') && !shape.includes('|') ? resolve(CONTRACT.shapes[shape.slice(1)]) : shape);
function alternatives(shape) {
  shape = resolve(shape);
  return typeof shape === 'string' ? shape.split('|').map(resolve) : [shape];
}

// The shape under `.word` of `shape`: undefined when the contract has no such field, null when
// nothing below can be checked (a list's or text's own words, or a value the contract leaves open).
function below(shape, word) {
  let open = false, hit;
  for (const alt of alternatives(shape)) {
    if (Array.isArray(alt)) { if (LIST_WORDS.has(word)) open = true; else if (/^\d+$/.test(word)) hit = alt[0]; }
    else if (typeof alt === 'object') {
      const f = fieldsOf(alt).get(word);
      if (f) hit = f[0];
      else if ('*' in alt) hit = alt['*'];
      else if ('...' in alt && alt['...'] !== 'unread') open = true;
    } else if (alt === 'any' || alt === 'object') open = true;
    else if (alt === 'string' && TEXT_WORDS.has(word)) open = true;
    else if (alt === 'bytes' && BYTES_WORDS.has(word)) open = true;
    if (VALUE_WORDS.has(word)) open = true;
  }
  return hit !== undefined ? hit : open ? null : undefined;
}

// Reads of `name` (a value of `shape`) in `text`; each fault is "<where> <path>".
function reads(name, shape, text, where, fns, out, seen, depth = 0) {
  if (!/^(this\.)?[\w$]+$/.test(name) || depth > 5) return;
  const key = `${where}|${name}|${JSON.stringify(shape)}|${text.length}`;
  if (seen.has(key)) return;
  seen.add(key);
  const id = name.replace(/\$/g, '\\$').replace('.', '\\.');
  const path = (p) => `${where} ${name}${p}`;
  const walk = (segments, from, label) => {
    let s = from, p = '';
    for (const seg of segments) {
      p += '.' + seg;
      const next = below(s, seg);
      if (next === undefined) { out.push(path(label + p)); return undefined; }
      if (next === null) return null;
      s = next;
    }
    return s;
  };
  for (const m of text.matchAll(new RegExp(`(?<![\\w$.])${id}((?:\\??\\.[A-Za-z_$][\\w$]*|\\[\\d+\\])+)`, 'g'))) {
    const segs = [...m[1].matchAll(/[A-Za-z_$][\w$]*|\d+/g)].map((x) => x[0]);
    const end = walk(segs, shape, '');
    // x.a.map((y) => ...), x.filter(f): the items of a list, read by the callback
    const last = segs[segs.length - 1];
    const list = LIST_WORDS.has(last) && last !== 'length' ? walk(segs.slice(0, -1), shape, '') : null;
    const item = list && alternatives(list).find((alt) => Array.isArray(alt));
    if (item) {
      const after = text.slice(m.index + m[0].length);
      const cb = after.match(/^\(\s*(?:async\s*)?(?:\(\s*([\w$]+)[^)]*\)|([\w$]+))\s*=>\s*/);
      const ref = after.match(/^\(\s*([\w$]+)\s*\)/);
      if (cb) reads(cb[1] || cb[2], item[0], restOfBlock(after, cb[0].length), where, fns, out, seen, depth + 1);
      else if (ref) for (const d of pick(fns, ref[1], text)) if (d.params[0]) reads(d.params[0], item[0], d.body, `${where} > ${ref[1]}`, fns, out, seen, depth + 1);
    }
    // const y = x.a.b: y is read on as the value under x.a.b
    const before = text.slice(Math.max(0, m.index - 80), m.index);
    const alias = before.match(/(?:const|let)\s+([\w$]+)\s*=\s*(?:\(\s*)?(?:[\w$]+\s*&&\s*)?$/);
    const ends = /^\s*(?:[;\n,)}]|\|\||\?\?|&&\s*typeof\b)/.test(text.slice(m.index + m[0].length));
    if (end && alias && ends) reads(alias[1], end, restOfBlock(text, m.index), where, fns, out, seen, depth + 1);
  }
  for (const m of text.matchAll(new RegExp(`(?:const|let)\\s*\\{([^}]*)\\}\\s*=\\s*\\(?\\s*${id}\\b`, 'g'))) {
    for (const part of splitArgs(m[1])) {
      const [field, rename] = part.replace(/=.*$/s, '').split(':').map((x) => x.trim());
      if (!field || field.startsWith('...')) continue;
      const next = below(shape, field);
      if (next === undefined) out.push(path(`.${field}`));
      else if (next) reads(rename || field, next, restOfBlock(text, m.index + m[0].length), where, fns, out, seen, depth + 1);
    }
  }
  // this.y = x: a member that the rest of its file reads
  if (!name.startsWith('this.')) {
    for (const m of text.matchAll(new RegExp(`(?<![\\w$.])this\\.([\\w$]+)\\s*=\\s*\\(?\\s*${id}\\s*(?:\\)|;|\\n|\\|\\|)`, 'g'))) {
      const file = where.split(' ')[0];
      const whole = files.get(file);
      if (whole) reads('this.' + m[1], shape, whole, where, fns, out, seen, depth + 1);
    }
  }
  // for (const y of x): the items of a list
  const items = alternatives(shape).find((alt) => Array.isArray(alt));
  if (items) {
    for (const m of text.matchAll(new RegExp(`for\\s*\\(\\s*(?:const|let)\\s+([\\w$]+)\\s+of\\s+${id}\\s*\\)`, 'g'))) {
      reads(m[1], items[0], restOfBlock(text, m.index + m[0].length), where, fns, out, seen, depth + 1);
    }
  }
  // const y = x, const y = x || {}: another name for the same value
  for (const m of text.matchAll(new RegExp(`(?:const|let)\\s+([\\w$]+)\\s*=\\s*\\(?\\s*${id}\\s*(?:(?:\\|\\||\\?\\?)\\s*(?:\\{\\s*\\}|\\[\\s*\\])\\s*\\)?\\s*)?[;\\n]`, 'g'))) {
    reads(m[1], shape, restOfBlock(text, m.index + m[0].length), where, fns, out, seen, depth + 1);
  }
  // Handed on: f(..., x, ...) or f(..., x || {}, ...) reads it as f's parameter.
  for (const m of text.matchAll(/(?<![\w$.])([\w$]+)\s*\(/g)) {
    const defs = pick(fns, m[1], text);
    if (!defs.length) continue;
    const open = m.index + m[0].length - 1;
    const args = splitArgs(text.slice(open + 1, closing(text, open) - 1));
    args.forEach((a, i) => {
      if (!new RegExp(`^${id}(\\s*(\\|\\||\\?\\?)\\s*(\\{\\s*\\}|\\[\\s*\\]))?$`).test(a)) return;
      for (const d of defs) if (d.params[i]) reads(d.params[i], shape, d.body, `${where} > ${m[1]}`, fns, out, seen, depth + 1);
    });
  }
}

// The names of the arguments a call gives in an object written out in place: invoke('x', { a, b: 1 }).
function argNames(text, call) {
  const open = text.indexOf('(', call);
  const given = splitArgs(text.slice(open + 1, closing(text, open) - 1))[1];
  if (!given || !given.startsWith('{')) return [];
  return splitArgs(given.slice(1, closing(given, 0) - 1))
    .filter((part) => !part.startsWith('...'))
    .map((part) => part.match(/^['"]?([\w$]+)['"]?\s*(?::|$)/)?.[1])
    .filter(Boolean);
}

// The fields the pages read of answers and events that the contract does not have, and which
// commands and events the reading found read at all (to show the reading still works).
let files = new Map();

export function unknownReads() {
  const code = pageCode();
  files = new Map(code.map(({ file, text }) => [file, text]));
  const fns = functions(code);
  const out = [], seen = new Set(), found = new Set(), args = [];
  for (const { file, text } of code) {
    for (const m of text.matchAll(/\blisten\(\s*'([\w-]+)'\s*,\s*/g)) {
      const shape = CONTRACT.events[m[1]];
      if (shape === undefined) continue;
      found.add('event:' + m[1]);
      const at = m.index + m[0].length;
      const handler = text.slice(at).match(/^(?:async\s*)?(?:\(\s*([\w$]*)\s*\)|([\w$]+))\s*=>\s*/);
      const where = `${file} ${m[1]}`;
      if (handler && (handler[1] || handler[2])) {
        reads(handler[1] || handler[2], shape, restOfBlock(text, at + handler[0].length), where, fns, out, seen);
      } else {
        const named = text.slice(at).match(/^([\w$.]+)\s*[,)]/);
        const fn = named && pick(fns, named[1].split('.').pop(), text);
        for (const d of fn || []) if (d.params[0]) reads(d.params[0], shape, d.body, `${where} > ${named[1]}`, fns, out, seen);
      }
    }
    for (const m of text.matchAll(/\b(invoke|call)\(\s*'([\w]+)'/g)) {
      const entry = CONTRACT.commands[m[2]];
      if (!entry || entry.answer === undefined) continue;
      m[1] = m[2];
      found.add('command:' + m[1]);
      const call = m.index;
      const end = closing(text, text.indexOf('(', call));
      const where = `${file} ${m[1]}`;
      if (entry.args) for (const key of argNames(text, call)) if (below(entry.args, key) === undefined) args.push(`${where} argument ${key}`);
      const before = text.slice(Math.max(0, call - 120), call).replace(/this\.$/, '');
      const after = text.slice(end);
      // x = await invoke(...), const x = await invoke(...)
      const named = before.match(/(?:(?:const|let)\s+)?([\w$]+)\s*=\s*(?:\(\s*)?await\s+$/);
      if (named) reads(named[1], entry.answer, restOfBlock(text, end), where, fns, out, seen);
      // (await invoke(...)).field
      const direct = /\(\s*await\s+$/.test(before) && after.match(/^\s*\)((?:\??\.[A-Za-z_$][\w$]*)+)/);
      if (direct) reads('$answer', entry.answer, '$answer' + direct[1], where, fns, out, seen);
      // f(await invoke(...)) hands the answer to f's first parameter
      const handed = before.match(/(?<![\w$.])([\w$]+)\(\s*await\s+$/);
      if (handed) for (const d of pick(fns, handed[1], text)) if (d.params[0]) reads(d.params[0], entry.answer, d.body, `${where} > ${handed[1]}`, fns, out, seen);
      // invoke(...).then((x) => ...)
      const then = after.match(/^\s*\.then\(\s*(?:async\s*)?\(?\s*([\w$]+)\s*\)?\s*=>\s*/);
      if (then) reads(then[1], entry.answer, restOfBlock(after, then[0].length), where, fns, out, seen);
    }
  }
  return { unknown: [...new Set(out)].sort(), found, args: [...new Set(args)].sort() };
}
