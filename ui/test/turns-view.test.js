import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fromContract } from './contract.js';

// Just enough of a document for the turns view to draw into: elements with classes,
// attributes, children and text, found by id or by one class.
class Node {
  constructor(tag) { this.tag = tag; this.kids = []; this.attrs = {}; this.dataset = {}; this.style = { setProperty() {} }; this.scrollTop = 0; this.text = ''; this.cls = new Set(); }
  get className() { return [...this.cls].join(' '); }
  set className(v) { this.cls = new Set(String(v).split(' ').filter(Boolean)); }
  get classList() {
    const c = this.cls;
    return { add: (n) => c.add(n), remove: (n) => c.delete(n), contains: (n) => c.has(n), toggle: (n, on = !c.has(n)) => (on ? c.add(n) : c.delete(n)) };
  }
  get textContent() { return this.text + this.kids.map((k) => k.textContent).join(''); }
  set textContent(v) { this.text = String(v); this.kids = []; }
  set innerHTML(v) { assert.equal(v, '', 'the view only ever empties its node'); this.kids = []; this.text = ''; }
  setAttribute(k, v) { this.attrs[k] = v; }
  addEventListener() {}
  focus() {}
  append(...kids) { for (const k of kids) this.kids.push(typeof k === 'string' ? Object.assign(new Node('#text'), { text: k }) : k); }
  appendChild(k) { this.append(k); return k; }
  all() { return this.kids.flatMap((k) => [k, ...k.all()]); }
  querySelector(sel) { return this.all().find((n) => n.cls.has(sel.replace(/^\./, ''))) || null; }
}

const view = new Node('section');
view.cls.add('view');
view.cls.add('hidden');
globalThis.document = {
  createElement: (tag) => new Node(tag),
  getElementById: (id) => (id === 'turnview' ? view : null),
  querySelectorAll: () => [view],
};

// The core's answers to turns_list, one session's at a time, given when the test says so.
const pending = [];
globalThis.__brambletide = {
  invoke: (cmd, args) => {
    assert.equal(cmd, 'turns_list');
    return new Promise((answer) => pending.push({ session: args.session, answer }));
  },
};
const answerNext = async (turns) => {
  while (!pending.length) await new Promise((r) => setTimeout(r, 0));
  const req = pending.shift();
  req.answer(fromContract('command:turns_list', turns));
  return req.session;
};

const { TurnView } = await import('../src/turns.js');

test("opening the turns view on another session never shows the one before's turns", async () => {
  const tv = new TurnView({ onClose() {}, confirm: async () => false, sessionName: (id) => id, canRewind: () => false, rewind() {}, log() {} });
  const turn = (label) => ({ id: label, kind: 'turn', label, repo: '/w', started_ms: 1, ended_ms: 2, after: 't', files: [] });

  let opened = tv.open('alpha');
  assert.equal(await answerNext([turn('alpha asked this')]), 'alpha');
  await opened;
  assert.match(view.textContent, /alpha asked this/);

  // Beta's list is still on its way: the view shows, but with none of alpha's turns.
  opened = tv.open('beta');
  assert.equal(view.classList.contains('hidden'), false);
  assert.doesNotMatch(view.textContent, /alpha asked this/);
  assert.match(view.textContent, /Reading the turns…/);
  assert.doesNotMatch(view.textContent, /Nothing recorded yet/, 'not told there is nothing before the list is in');

  assert.equal(await answerNext([]), 'beta');
  await opened;
  assert.match(view.textContent, /Nothing recorded yet/);
  assert.doesNotMatch(view.textContent, /Reading the turns/);

  // Opened again on the same session, its own drawing may stay until the fresh list comes.
  opened = tv.open('beta');
  assert.match(view.textContent, /Nothing recorded yet/);
  await answerNext([turn('beta asked this')]);
  await opened;
  assert.match(view.textContent, /beta asked this/);
});
