import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rewordInfo } from '../src/reword-model.js';
import { buildAllStrip } from '../src/vorn-board-model.js';
import { sessionRows } from '../src/usage-model.js';
import { stopAllAsk } from '../src/shells-model.js';
import { countsLine } from '../src/roadmaps-model.js';
import { summaryLine } from '../src/code-view-model.js';
import { keepHint } from '../src/turns-model.js';

// Each sentence that carries a count, at one and at more than one: the noun
// and the verb agree with the number.
test('a sentence with a count agrees with its number', () => {
  const card = (tasks) => ({ tasks, in_progress: [], blocked: 0, open_decisions: [] });
  const task = (status) => ({ status });
  const cases = [
    [rewordInfo({ repoName: 'r', short: 'abc', later: 1 }), / The 1 newer commit gets a new id; its files do not change\.$/],
    [rewordInfo({ repoName: 'r', short: 'abc', later: 3 }), / The 3 newer commits get new ids; their files do not change\.$/],
    [buildAllStrip(false, [task('done'), task('todo')]).text, /^Brambletide can build the 1 task left, and stop when Claude needs you\.$/],
    [buildAllStrip(false, [task('todo'), task('todo')]).text, /^Brambletide can build all 2 tasks left, one after another,/],
    [sessionRows([{ session: 's', cost: 1, messages: 1 }])[0].detail, /, 1 reply$/],
    [sessionRows([{ session: 's', cost: 1, messages: 2 }])[0].detail, /, 2 replies$/],
    [stopAllAsk(1).text, /^The 1 command this session left running ends now, with whatever it started. Claude is told it ended.$/],
    [stopAllAsk(2).text, /^2 commands this session left running end now,/],
    [countsLine(card(1)), /^1 task · /],
    [countsLine(card(2)), /^2 tasks · /],
    [summaryLine(1, true, false), /^1 file in git$/],
    [keepHint(1), /Automatic ones are kept 1 day;/],
  ];
  for (const [text, want] of cases) assert.match(text, want);
});
