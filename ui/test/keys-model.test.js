import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isPageKey, pageKeyAction, keyTarget } from '../src/keys-model.js';

const key = (spec) => {
  const parts = spec.split('+');
  const code = parts.pop();
  return {
    ctrlKey: parts.includes('Ctrl'), altKey: parts.includes('Alt'), shiftKey: parts.includes('Shift'), metaKey: false,
    code, key: code === 'Tab' ? 'Tab' : code.replace(/^(Key|Digit)/, '').toLowerCase(),
  };
};

test('which keys the page takes from a console, and what they ask for: a key with an action never reaches the console', () => {
  // [keys, page key (a console lets it through), action]
  const cases = [
    ['Ctrl+Digit3', true, { go: 'slot', n: 3 }],
    ['Ctrl+Digit9', true, { go: 'slot', n: 9 }],
    ['Ctrl+Digit0', false, null],
    ['Ctrl+Alt+Digit3', false, null],
    ['Ctrl+Shift+Digit3', false, null],
    ['Alt+Digit2', true, null], // the rail's
    ['Alt+Shift+Digit2', false, null],
    ['Ctrl+Tab', true, { go: 'cycle', step: 1 }],
    ['Ctrl+Shift+Tab', true, { go: 'cycle', step: -1 }],
    ['Tab', false, null],
    ['Ctrl+Shift+KeyN', true, { go: 'new' }],
    ['Ctrl+Shift+KeyH', true, { go: 'history' }],
    ['Ctrl+KeyN', false, null],
    ['Ctrl+KeyH', false, null],
    ['Ctrl+KeyF', true, { go: 'find' }],
    ['Ctrl+Alt+KeyF', false, null],
    ['Ctrl+Shift+KeyF', true, { go: 'search' }],
    ['Ctrl+Alt+Shift+KeyF', false, null],
    ['Ctrl+Shift+KeyD', true, { go: 'details' }],
    ['Ctrl+Shift+KeyM', true, { go: 'compose' }],
    ['Ctrl+KeyM', false, null],
    ['Ctrl+Shift+KeyK', true, { go: 'commit' }],
    ['Ctrl+Shift+KeyL', true, { go: 'gitLog' }],
    ['Ctrl+KeyK', false, null],
    ['KeyA', false, null],
  ];
  for (const [spec, page, action] of cases) {
    assert.equal(isPageKey(key(spec)), page, spec);
    assert.deepEqual(pageKeyAction(key(spec)), action, spec);
  }
});

test('the session a slot or Ctrl+Tab moves to', () => {
  const order = ['a', 'b', 'c'];
  const slot = (n) => ({ go: 'slot', n });
  const fwd = { go: 'cycle', step: 1 }, back = { go: 'cycle', step: -1 };
  const cases = [
    [slot(1), order, 'b', 'a'],
    [slot(3), order, null, 'c'],
    [slot(4), order, 'a', null],
    [fwd, order, 'a', 'b'],
    [fwd, order, 'c', 'a'],
    [back, order, 'a', 'c'],
    [back, order, 'b', 'a'],
    [fwd, order, 'gone', 'a'],
    [back, order, 'gone', 'c'],
    [back, order, null, 'c'],
    [fwd, [], null, null],
    [back, ['a'], 'a', 'a'],
    [{ go: 'new' }, order, 'a', null],
  ];
  for (const [action, list, activeId, want] of cases) {
    assert.equal(keyTarget(action, list, activeId), want, `${JSON.stringify(action)} from ${activeId}`);
  }
});
