import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pasteSafe, mappedKey, TextBoxKeeper } from '../src/term-input.js';

test('a paste cannot carry an escape or any other control, and keeps its tabs and line breaks', () => {
  const cases = [
    // Text that would end a bracketed paste itself and have the rest run as typed.
    ['echo harmless\x1b[201~; touch owned\r', 'echo harmless [201~; touch owned\r'],
    ['a\tb\nc\r\nd', 'a\tb\nc\r\nd'],
    ['\x00\x03\x04\x08\x7f', '     '],
    // C1 controls (an 8-bit CSI, ST) go too; other text beyond ASCII stays.
    ['x\u009b31m\u009cy', 'x 31m y'],
    ['héllo 😀 中 ǘ', 'héllo 😀 中 ǘ'],
    ['', ''],
  ];
  for (const [text, want] of cases) assert.equal(pasteSafe(text), want, JSON.stringify(text));
  assert.equal(pasteSafe(undefined), '');
});

test('Shift+Enter gives a new line and Ctrl+/ sends 0x1f; other keys are the widget\'s', () => {
  const key = (k, mods = {}) => ({ key: k, shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, ...mods });
  const cases = [
    [key('Enter', { shiftKey: true }), '\x1b\r'],
    [key('/', { ctrlKey: true }), '\x1f'],
    // A layout where / takes Shift still gives 0x1f with Ctrl.
    [key('/', { ctrlKey: true, shiftKey: true }), '\x1f'],
    [key('Enter'), null],
    [key('Enter', { ctrlKey: true, shiftKey: true }), null],
    [key('Enter', { altKey: true, shiftKey: true }), null],
    [key('/'), null],
    [key('?', { ctrlKey: true, shiftKey: true }), null],
  ];
  for (const [e, want] of cases) assert.equal(mappedKey(e), want, JSON.stringify(e));
});

// A stand-in for the console's element and the widget's hidden text box: events are
// dispatched capture listeners first, then the widget's own (on the box), then bubbling ones.
function fixture() {
  const listeners = [];
  const el = {
    addEventListener: (type, fn, capture) => listeners.push({ type, fn, capture: !!capture }),
    removeEventListener: (type, fn, capture) => {
      const i = listeners.findIndex((l) => l.type === type && l.fn === fn && l.capture === !!capture);
      if (i >= 0) listeners.splice(i, 1);
    },
  };
  const box = { value: '' };
  const timers = [];
  const keeper = new TextBoxKeeper(el, () => box, (fn) => timers.push(fn));
  const fire = (type, widget = () => {}) => {
    for (const l of listeners.filter((x) => x.type === type && x.capture)) l.fn({});
    widget();
    for (const l of listeners.filter((x) => x.type === type && !x.capture)) l.fn({});
  };
  const runTimers = () => { while (timers.length) timers.shift()(); };
  return { el, box, keeper, fire, timers, runTimers, listeners };
}

test('the hidden text box is empty before each key and after each input, never while a composition is read', () => {
  const f = fixture();
  // A selection the widget put in the box for the primary selection: the next key empties it
  // before the widget reads the box.
  f.box.value = 'a whole earlier paste';
  let seen = null;
  f.fire('keydown', () => { seen = f.box.value; });
  assert.equal(seen, '', 'the widget finds the box empty');

  // A composition (a dead key, compose, IBus): the box keeps its text while it is open and
  // until the widget has read it, a moment after it ended.
  f.fire('compositionstart');
  f.box.value = 'é';
  f.fire('keydown');
  assert.equal(f.box.value, 'é', 'not emptied while composing');
  let read = null;
  f.fire('compositionend', () => f.timers.push(() => { read = f.box.value; }));
  f.fire('keydown');
  f.keeper.emptySoon();
  assert.equal(f.box.value, 'é');
  f.runTimers();
  assert.equal(read, 'é', 'the widget read the composed letter');
  assert.equal(f.box.value, '', 'then the box is emptied');

  // An emoji typed straight into the box is emptied once handed on.
  f.box.value = '😀';
  f.keeper.emptySoon();
  f.keeper.emptySoon();
  assert.equal(f.timers.length, 1, 'one emptying is due at a time');
  f.runTimers();
  assert.equal(f.box.value, '');

  f.keeper.dispose();
  assert.equal(f.listeners.length, 0);
});
