// The written contract between the pages and the core (src/app/contract.json), for the page
// tests: the core's answers and events are built from it, never by hand, and a field a test
// gives that the contract lacks is refused, so a name changed on one side fails here.
import { readFileSync } from 'node:fs';

export const CONTRACT = JSON.parse(readFileSync(new URL('../../src/app/contract.json', import.meta.url), 'utf8'));

const resolve = (shape) => (typeof shape === 'string' && shape.startsWith('@') && !shape.includes('|') ? resolve(CONTRACT.shapes[shape.slice(1)]) : shape);

// The shape an answer or event has: 'command:work_commit' or 'event:phone-did'.
export function shapeOf(name) {
  const [kind, key] = name.split(':');
  const shape = kind === 'command' ? CONTRACT.commands[key]?.answer : CONTRACT.events[key];
  if (shape === undefined) throw new Error(`${name} is not in the contract`);
  return shape;
}

// The fields of an object shape: name -> [shape, optional].
export function fieldsOf(shape) {
  const out = new Map();
  for (const [k, v] of Object.entries(shape)) if (k !== '*' && k !== '...') out.set(k.replace(/\?$/, ''), [v, k.endsWith('?')]);
  return out;
}

// What a union stands for in a built copy: null where it may be null (a value the core leaves
// out), else its first object or list, else its first.
function pick(shape) {
  shape = resolve(shape);
  if (typeof shape !== 'string') return shape;
  const alts = shape.split('|').map(resolve);
  return alts.includes('null') ? 'null' : alts.find((a) => typeof a !== 'string') ?? alts[0];
}

function sample(shape) {
  shape = pick(shape);
  if (Array.isArray(shape)) return [];
  if (typeof shape === 'object') {
    const out = {};
    for (const [name, [sub, optional]] of fieldsOf(shape)) if (!optional) out[name] = sample(sub);
    return out;
  }
  return { string: '', number: 0, integer: 0, boolean: false, null: null, object: {}, array: [], any: null, bytes: new ArrayBuffer(0) }[shape] ?? null;
}

function merge(shape, value, where) {
  shape = resolve(shape);
  if (typeof shape === 'string') {
    const alt = shape.split('|').map(resolve).find((a) => typeof a !== 'string' && value !== null && typeof value === 'object' && Array.isArray(a) === Array.isArray(value));
    return alt === undefined ? value : merge(alt, value, where);
  }
  if (Array.isArray(shape)) {
    if (!Array.isArray(value)) throw new Error(`${where}: the contract has a list here`);
    return value.map((v, i) => merge(shape[0], v, `${where}[${i}]`));
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return value;
  const fields = fieldsOf(shape);
  const out = sample(shape);
  for (const [k, v] of Object.entries(value)) {
    const field = fields.get(k);
    if (field) out[k] = merge(field[0], v, `${where}.${k}`);
    else if ('*' in shape) out[k] = merge(shape['*'], v, `${where}.${k}`);
    else if ('...' in shape && shape['...'] !== 'unread') out[k] = v;
    else throw new Error(`${where}.${k} is not in the contract`);
  }
  return out;
}

// An answer ('command:<name>') or event payload ('event:<name>') as the core sends it: every
// field the contract requires, with `overrides` laid over it (nested objects and the items of
// lists are built the same way). A field the contract does not have throws.
export function fromContract(name, overrides = {}) {
  return merge(shapeOf(name), overrides, name);
}

// The arguments a page gives a command, held to the contract: a field it does not name throws
// (the core would never read it). Gives the arguments back, so a test can go on with them.
export function argsToCore(command, args) {
  const entry = CONTRACT.commands[command];
  if (entry === undefined) throw new Error(`command:${command} is not in the contract`);
  merge(entry.args, args, `command:${command} arguments`);
  return args;
}
