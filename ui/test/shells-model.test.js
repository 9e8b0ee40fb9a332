import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  shellState, shellName, liveShells, countText, summaryText, stopOneAsk, stopAllAsk, stopOutcome, agoText, infoTexts,
  pickOnOpen, dockList, takeRead, readFailText, copyText, dockHeight,
} from '../src/shells-model.js';
import { fromContract } from './contract.js';

const ctx = (o = {}) => ({ runs: true, stoppedHere: new Set(), gone: new Set(), lastStop: null, ...o });
const sh = (o = {}) => ({ id: 'b1', status: 'running', note: '', command: 'npm run dev', description: '', tool: 'Bash', started_ms: 10000, ended_ms: 0, output: '/tmp/b1.output', ...o });

test('a shell\'s state, label and style', () => {
  // [shell fields, context fields, live, label, style]
  const cases = [
    [{}, {}, true, 'running', 'run'],
    [{}, { stoppedHere: new Set(['b1']) }, false, 'stopped by you', 'off'],
    [{}, { gone: new Set(['b1']) }, false, 'ended', 'off'],
    // A later stop that no longer lists it: ended.
    [{}, { lastStop: { at: 13000, ids: [] } }, false, 'ended', 'off'],
    // A stop that lists it, or one too close to its start, leaves it running.
    [{}, { lastStop: { at: 13000, ids: ['b1'] } }, true, 'running', 'run'],
    [{}, { lastStop: { at: 11500, ids: [] } }, true, 'running', 'run'],
    [{}, { runs: false }, false, 'ended with its session', 'off'],
    [{}, { runs: false, stoppedHere: new Set(['b1']) }, false, 'ended with its session', 'off'],
    [{ status: 'completed' }, {}, false, 'finished', 'ok'],
    [{ status: 'completed', note: 'exit code 0' }, {}, false, 'exit code 0', 'ok'],
    [{ status: 'completed', note: 'exit code 2' }, {}, false, 'exit code 2', 'bad'],
    [{ status: 'completed' }, { stoppedHere: new Set(['b1']) }, false, 'stopped by you', 'off'],
    [{ status: 'failed', note: 'Command failed with exit code 137' }, {}, false, 'failed, exit code 137', 'bad'],
    [{ status: 'failed' }, {}, false, 'failed', 'bad'],
    [{ status: 'killed', note: 'killed by Claude' }, {}, false, 'killed by Claude', 'off'],
    [{ status: 'killed' }, {}, false, 'stopped', 'off'],
  ];
  for (const [s, c, live, label, style] of cases) {
    assert.deepEqual(shellState(sh(s), ctx(c)), { live, label, style }, JSON.stringify([s, c]));
  }
});

test('names, counts and the words of stopping', () => {
  assert.equal(shellName(sh({ description: '  Dev server ' })), 'Dev server');
  assert.equal(shellName(sh({ command: '\n  \n  cd web\nnpm start' })), 'cd web');
  assert.equal(shellName(sh({ command: '' })), 'b1');
  assert.equal(countText(1), '1 shell');
  assert.equal(countText(3), '3 shells');
  assert.equal(summaryText(1), '1 shell running');
  assert.equal(summaryText(2), '2 shells running');
  assert.deepEqual(stopOneAsk(sh({ description: 'Dev server' })), { title: 'Stop this command?', text: '"Dev server" ends now, with whatever it started. Claude is told it ended.' });
  assert.equal(stopOneAsk(sh({ command: '' })).text, '"It" ends now, with whatever it started. Claude is told it ended.');
  assert.equal(stopAllAsk(3).text, '3 commands this session left running end now, with whatever they started. Claude is told each one ended.');
  const list = [sh(), sh({ id: 'b2', status: 'completed' }), sh({ id: 'b3' })];
  assert.deepEqual(liveShells(list, ctx()).map((s) => s.id), ['b1', 'b3']);
  assert.deepEqual(dockList(list, 'b2', ctx()).map((s) => s.id), ['b1', 'b2', 'b3']);
  assert.equal(pickOnOpen(list, 'b2', ctx()), 'b2');
  assert.equal(pickOnOpen(list, 'zz', ctx()), 'b1');
  assert.equal(pickOnOpen(list, null, ctx({ runs: false })), null);
});

test('what the answers of a stop mean', () => {
  const all = stopOutcome(fromContract('command:shell_stop', [{ task: 'b1', ok: true, message: '' }, { task: 'b2', ok: false, message: 'this background shell is not running any more' }]), 'abcdef123456');
  assert.deepEqual(all, { stopped: ['b1'], gone: ['b2'], message: '', log: 'shells abcdef12: 1 stopped, 1 not' });
  const one = stopOutcome(fromContract('command:shell_stop', [{ task: 'b1', ok: false, message: 'permission denied' }]), 's');
  assert.equal(one.message, 'Could not stop the command: permission denied');
  const two = stopOutcome(fromContract('command:shell_stop', [{ task: 'b1', ok: false, message: 'first' }, { task: 'b2', ok: false, message: 'second' }]), 's');
  assert.equal(two.message, 'Could not stop 2 commands: first');
  assert.deepEqual(stopOutcome(null, 's').stopped, []);
});

test('the shown shell\'s line', () => {
  assert.equal(agoText(4000), '4 s ago');
  assert.equal(agoText(59400), '59 s ago');
  assert.equal(agoText(150000), '3 min ago');
  assert.equal(agoText(5400000), '2 h ago');
  const live = infoTexts(sh({ command: 'npm run dev\nnpm test' }), { live: true, label: 'running' }, 40000);
  assert.deepEqual(live, { head: 'npm run dev …', tip: 'npm run dev\nnpm test', sub: 'Bash · running · started 30 s ago' });
  const ended = infoTexts(sh({ status: 'completed', ended_ms: 100000, tool: 'PowerShell' }), { live: false, label: 'finished' }, 220000);
  assert.equal(ended.sub, 'PowerShell · finished · ended 2 min ago');
  assert.equal(infoTexts(sh(), { live: false, label: 'ended' }, 0).sub, 'Bash · ended');
});

test('taking in the reads of an output file', () => {
  const gone = takeRead({ missing: true }, { first: true, had: 0, bytes: 0 });
  assert.equal(gone.stop, true);
  assert.match(gone.notes[0], /^The output file is gone/);
  assert.deepEqual(takeRead({ missing: true }, { first: false, had: 5, bytes: 0 }).notes, []);

  const cut = takeRead({ size: 3 * 1048576 + 200000, from: 2000000, cut: true }, { first: true, had: 0, bytes: 1048576 });
  assert.deepEqual(cut.notes, ['(earlier output not shown - the file is 3.2 MB; Open file has all of it)']);
  assert.equal(cut.read, 2000000 + 1048576);
  assert.equal(cut.again, true);

  const empty = takeRead({ size: 0, from: 0 }, { first: true, had: 0, bytes: 0 });
  assert.equal(empty.after, '(no output yet)');
  assert.equal(empty.write, false);

  const more = takeRead({ size: 120, from: 100 }, { first: false, had: 100, bytes: 20 });
  assert.deepEqual([more.read, more.write, more.again, more.restart, more.after], [120, true, false, false, '']);

  // A file that shrank between two reads was replaced: it is read again from its start.
  const shrank = takeRead({ size: 40, from: 100 }, { first: false, had: 100, bytes: 0 });
  assert.equal(shrank.restart, true);
  assert.equal(shrank.read, 0);
});

test('copying, failures and the dock\'s height', () => {
  assert.equal(copyText('a  \nb\t\t\nc \n\n  \n'), 'a\nb\nc');
  assert.equal(readFailText('bad\u0007 thing\nhere'), 'bad  thing here');
  assert.equal(dockHeight(260, 100, 900), 360);
  assert.equal(dockHeight(260, -300, 900), 120);
  assert.equal(dockHeight(260, 2000, 900), 780);
  // A short column still lets the dock reach 160 px.
  assert.equal(dockHeight(150, 100, 200), 160);
});
