import { test } from 'node:test';
import assert from 'node:assert/strict';
import { barTexts } from '../src/header-bar-model.js';

const rec = (o) => ({ id: 'r', name: 'api work', cwd: '/w/api', status: 'idle', running: true, ...o });
const facts = (o) => ({ things: [], workers: [], ...o });

test('the header bar: state, place and the buttons shown', () => {
  const t = barTexts(rec({ permMode: 'plan' }), facts(), []);
  assert.equal(t.title, 'api work');
  assert.equal(t.next, null);
  assert.equal(t.state, 'ready, plan');
  assert.equal(t.sub, '/w/api');
  assert.equal(t.close, 'Close');
  assert.equal(t.resume.shown, false);
  assert.deepEqual(t.workers, { shown: false, text: 'Workers' });
  assert.equal(barTexts(rec({ permMode: 'odd' }), facts(), []).state, 'ready');

  const far = barTexts(rec({ runsOn: { label: 'Local box', model: 'qwen' }, worktree: 'bt-1', external: true }), facts(), []);
  assert.equal(far.sub, 'on Local box (qwen)  ·  worktree bt-1  ·  /w/api  ·  running in a plain terminal');
  // The place is cut in the middle when narrow: the part that gives way first
  // ends before the folder's own name.
  assert.deepEqual([far.subHead, far.subTail], ['on Local box (qwen)  ·  worktree bt-1  ·  /w/', 'api  ·  running in a plain terminal']);
  assert.deepEqual([t.subHead, t.subTail], ['/w/', 'api']);
});

test('the header bar: resuming, adopting and removing', () => {
  // [record fields, resume shown, resume text, close text]
  const cases = [
    [{ running: false, status: 'exited', hasTranscript: true }, true, 'Resume', 'Remove'],
    [{ running: false, status: 'suspended', hasTranscript: false }, true, 'Start', 'Remove'],
    [{ running: false, status: 'idle', external: true }, true, 'Adopt here', 'Remove'],
    [{ running: false, status: 'starting' }, false, 'Start', 'Remove'],
    [{ running: true, status: 'exited', hasTranscript: true }, false, 'Resume', 'Close'],
  ];
  for (const [o, shown, text, close] of cases) {
    const t = barTexts(rec(o), facts(), []);
    assert.deepEqual(t.resume, { shown, text }, JSON.stringify(o));
    assert.equal(t.close, close, JSON.stringify(o));
  }
});

test('the header bar: who else needs you, things left running, workers', () => {
  const one = barTexts(rec(), facts(), [{ name: 'web', cwd: '/w/web' }]);
  assert.deepEqual(one.next, { text: 'Next: web', title: 'web is waiting for you. Click to go there.' });
  const two = barTexts(rec(), facts(), [{ name: 'web', cwd: '' }, { name: '', cwd: '/w/docs' }]);
  assert.deepEqual(two.next, { text: '2 need you', title: 'web, docs are waiting for you. Click to go there.' });

  const things = [{ kind: 'shell', desc: 'npm run dev' }];
  assert.equal(barTexts(rec(), facts({ things }), []).bg.text, '1 shell still running');
  assert.equal(barTexts(rec({ status: 'working' }), facts({ things }), []).bg, null);
  assert.equal(barTexts(rec({ running: false }), facts({ things }), []).bg, null);

  assert.deepEqual(barTexts(rec({ workers: true }), facts(), []).workers, { shown: true, text: 'Workers' });
  assert.deepEqual(barTexts(rec(), facts({ workers: [{ status: 'running' }] }), []).workers, { shown: true, text: 'Workers: 1 running' });
});
