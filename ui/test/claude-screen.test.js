// What the page reads off Claude Code's screen, on lines as Claude Code draws them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as C from '../src/claude-screen.js';

test('screen reading: trust question, working word, permission mode', () => {
  const trust = [' Do you trust this folder?', '', ' ❯ 1. Yes, I trust this folder', '   2. No, exit', ''];
  assert.deepEqual(C.trustAnswer(C.bottomLines(trust)), { yes: '\r', no: '\x1b[B\r' });
  assert.deepEqual(C.trustAnswer(['trust this folder', ' Yes I trust this folder', ' ❯ No exit']), { yes: '\x1b[A\r', no: '\r' });
  assert.equal(C.trustAnswer(['trust this folder', 'Yes, I trust this folder']), null);
  assert.equal(C.workingWord(['✻ Pondering… (12s · esc to interrupt)']), 'Pondering');
  assert.equal(C.workingWord(['* Thinking... 300 tokens']), 'Thinking');
  assert.equal(C.workingWord(['✻ Pondering…']), null);
  // Claude Code 2.1.348 to 2.1.358: the spinner's line holds the word alone, the footer says it can be interrupted.
  assert.equal(C.workingWord(['✢ Cultivating… ', '───', '❯ ', '───', '  ⏵⏵ auto mode on (shift+tab to cycle) · esc to interrupt · ← for agents']), 'Cultivating');
  assert.equal(C.workingWord(['✢ Cultivating… ', '───', '❯ ', '───', '  ⏵⏵ auto mode on (shift+tab to cycle) · ← for agents']), null);
  // Claude Code's prompt, its questions, and its prompt while it works.
  const prompts = [
    [trust, 'question'],
    [[' ❯ No, exit', '   Yes, I trust this folder', '', ' enter to confirm · esc to cancel'], 'question'],
    [[' Do you want to proceed?', ' ❯ 1. Yes', '   2. No, and tell Claude what to do differently (esc)'], 'question'],
    [['│ ❯ 1. Red', '│   2. Blue', 'Enter to select · Esc to cancel'], 'question'],
    // A permission put to a phone (Claude Code 2.1.358), then dismissed with Esc at the computer.
    [['❯ make the file', '  Making the file', '  ⎿  $ touch made.txt', '', '  Waiting for permission…', '───', '❯ ', '───',
      '  ⏸ manual mode on · esc to interrupt · ← for agents'], 'question'],
    [['❯ make the file', '  Did not run 1 call', '  ⎿  $ touch made.txt', '  ⎿  Interrupted · What should Claude do instead?', '───', '❯ ', '───',
      '  ⏸ manual mode on · ? for shortcuts'], 'prompt'],
    [['───', '❯ ', '───', '  ? for shortcuts'], 'prompt'],
    [['❯ fix the tests'], 'prompt'],
    [['✻ Pondering… (12s · esc to interrupt)', '───', '❯ ', '───'], 'working'],
    // A permission held for a phone, before Claude Code writes that it waits: the spinner alone.
    [['❯ make the file', '  ⎿  $ touch made.txt', '✢ Effecting…', '───', '❯ ', '───', '  ⏸ manual mode on · esc to interrupt'], 'working'],
    [['nothing here'], null],
  ];
  for (const [lines, want] of prompts) assert.equal(C.promptState(lines), want, lines.join('|'));
  // Claude Code's retry line, as the screen shows it while it waits and while the next try runs.
  const retries = [
    [['  ✻ 529 Overloaded · retrying in 3s · attempt 3/10', '    ⎿  If it persists, check your inference gateway.'], { error: '529 Overloaded', attempt: 3, of: 10 }],
    [['✻ API error · … · attempt 1/10'], { error: 'API error', attempt: 1, of: 10 }],
    [['  ✶ 401 invalid x-api-key · retrying in 10s · attempt 5/10'], { error: '401 invalid x-api-key', attempt: 5, of: 10 }],
    [['✻ Pondering… (12s · esc to interrupt)'], null],
    [['I will retry · attempt the plan'], null],
  ];
  for (const [lines, want] of retries) assert.deepEqual(C.retryLine(lines), want, lines[0]);
  assert.equal(C.workingWord(['✻ 529 Overloaded · retrying in 3s · attempt 3/10']), null);
  const modes = [
    [['  ⏵⏵ accept edits on (shift+tab to cycle)'], 'acceptEdits'],
    [['  ⏸ plan mode on'], 'plan'],
    [['⏵⏵ bypass permissions on'], 'bypassPermissions'],
    [["⏵⏵ don't ask on"], 'dontAsk'],
    // Back from another mode to asking for everything: the pill must not keep the old mode.
    [['  ⏸ manual mode on (shift+tab to cycle)'], 'default'],
    [['⏵⏵ something on'], null],
    [['  ? for shortcuts'], 'default'],
    [['nothing here'], null],
  ];
  for (const [lines, want] of modes) assert.equal(C.permissionMode(lines), want, lines[0]);
  const lines = Array.from({ length: 30 }, (_, i) => 'l' + i).concat(['', '']);
  const b = C.bottomLines(lines);
  assert.equal(b.length, 16);
  assert.equal(b[15], 'l29');
});

test("Claude's copy message", () => {
  const cases = [
    [['  Copied 1,234 characters to clipboard'], true],
    [['copied 12 chars to the clipboard'], true],
    [['✓ Copied to clipboard'], true],
    [['nothing copied yet'], false],
    [['copied 5 lines to clipboard'], false],
  ];
  for (const [lines, want] of cases) assert.equal(C.claudeCopied(lines), want, lines[0]);
});
