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

test('which keys the page takes from a console: the fixed keys and every action key of the key map', () => {
  // [keys, page key (a console lets it through) with the default map, fixed action]
  const cases = [
    ['Ctrl+Digit3', true, { go: 'slot', n: 3 }],
    ['Ctrl+Digit9', true, { go: 'slot', n: 9 }],
    ['Ctrl+Digit0', false, null],
    ['Ctrl+Alt+Digit3', false, null],
    ['Alt+Digit2', true, null], // the rail's
    ['Alt+Shift+Digit2', false, null],
    ['Ctrl+Tab', true, { go: 'cycle', step: 1 }],
    ['Ctrl+Shift+Tab', true, { go: 'cycle', step: -1 }],
    ['Tab', false, null],
    ['Ctrl+KeyF', true, { go: 'find' }],
    ['Ctrl+Shift+KeyN', true, null], // an action's default keys
    ['Ctrl+Shift+KeyH', true, null],
    ['Ctrl+Shift+KeyJ', true, null],
    ['Ctrl+KeyN', false, null],
    ['Ctrl+Shift+KeyE', false, null], // no action has it
    ['KeyA', false, null],
  ];
  for (const [spec, page, action] of cases) {
    assert.equal(isPageKey(key(spec), {}), page, spec);
    assert.deepEqual(pageKeyAction(key(spec)), action, spec);
  }
  // The person's map: a removed shortcut reaches the console; a new one does not.
  const map = { new: '', compose: 'Alt+M' };
  assert.equal(isPageKey(key('Ctrl+Shift+KeyN'), map), false);
  assert.equal(isPageKey(key('Alt+KeyM'), map), true);
  assert.equal(isPageKey(key('Ctrl+Shift+KeyM'), map), false);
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
