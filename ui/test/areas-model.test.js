import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { BUILT, CONTROL_PARTS, partBuilt, commandBuilt, unbuiltControls } from '../src/areas-model.js';

const html = readFileSync(new URL('../index.html', import.meta.url), 'utf8');

test('a command is asked only when its part is built; the foundation is always there', () => {
  const none = new Set();
  const cases = [
    // [command, built parts, asked]
    ['past_sessions', none, false],
    ['past_sessions', new Set(['transcripts']), true],
    ['session_digest', BUILT, partBuilt('digest')],
    ['templates_list', none, false],
    ['template_save', new Set(['templates']), true],
    ['models_list', none, false],
    ['code_places', none, false],
    ['session_spawn', none, true],
    ['store_save', none, true],
    ['console_next', none, true],
  ];
  for (const [cmd, built, want] of cases) assert.equal(commandBuilt(cmd, built), want, cmd);
});

test('the controls of parts not built are the ones hidden, and each names a control of the page', () => {
  assert.deepEqual(unbuiltControls(new Set(Object.values(CONTROL_PARTS))), []);
  const hidden = unbuiltControls(new Set(['consoles']));
  for (const key of ['btnCode', 'btnDetails', 'more:compose', 'more:commit', 'more:localHistory', 'more:rules',
    'setWhatsNew', 'setCheckUpdate', 'keymapReset', 'pillQuote', 'pillRemember', 'btnConsoleBg']) {
    assert.ok(hidden.includes(key), key);
  }
  // A control renamed in the page would come back dead: every key is there.
  for (const key of Object.keys(CONTROL_PARTS)) {
    if (key === 'btnConsoleBg') continue; // the rail builds it
    const found = key.startsWith('more:') ? html.includes(`data-more="${key.slice(5)}"`) : html.includes(`id="${key}"`);
    assert.ok(found, key);
  }
  for (const key of ['btnCode', 'btnDetails', 'pillQuote', 'more:compose', 'more:commit']) assert.ok(!unbuiltControls().includes(key), key);
});
