import { test } from 'node:test';
import assert from 'node:assert/strict';
import { agentDuration, turnDuration, fileNameAndFolder, inspectorView, tasksBadge, imageCaption } from '../src/inspector-model.js';

test('run times read in seconds, then minutes', () => {
  const cases = [
    // [start, end, now, agent, turn]
    [1000, 31000, 0, '30s', '30s'],
    [1000, 96000, 0, '2m', '2 min'],
    [1000, 1200, 0, '1s', '1s'],
    [1000, 90000, 0, '89s', '89s'],
    [1000, 0, 61000, '60s', '60s'],
    [0, 5000, 0, null, null],
    [1000, 0, 0, null, null],
  ];
  for (const [s, e, now, a, t] of cases) {
    assert.equal(agentDuration(s, e, now), a, `${s} ${e} ${now}`);
    assert.equal(turnDuration(s, e, now), t, `${s} ${e} ${now}`);
  }
});

test('a file row names the folder under the session folder', () => {
  const cases = [
    ['/home/a/proj/src/x.js', '/home/a/proj', { name: 'x.js', dir: 'src' }],
    ['/home/a/proj/x.js', '/home/a/proj/', { name: 'x.js', dir: '' }],
    // Folders are told apart by their exact names, letter case included.
    ['/home/a/Proj/src/x.js', '/home/a/proj', { name: 'x.js', dir: '/home/a/Proj/src' }],
    // Only '/' divides a path.
    ['/home/a/proj/a\\b.txt', '/home/a/proj', { name: 'a\\b.txt', dir: '' }],
    ['/elsewhere/z.txt', '/home/a/proj', { name: 'z.txt', dir: '/elsewhere' }],
    ['/home/a/project2/q', '/home/a/proj', { name: 'q', dir: '/home/a/project2' }],
  ];
  for (const [path, folder, want] of cases) assert.deepEqual(fileNameAndFolder(path, folder), want, path);
});

test('the drawer says why it is empty', () => {
  assert.equal(inspectorView(null, {}).empty, 'Open a session to see its tasks, subagents and last turn.');
  assert.equal(inspectorView(null, { session: 's' }).empty, 'Reading the session...');
  assert.equal(inspectorView({ tasks: [], agents: [], walk: null, images: 0 }, { session: 's' }).empty,
    "Nothing to show yet - tasks, subagents and the turn's files appear here as Claude works.");
});

const digest = {
  tasks: [
    { subject: 'Write tests', status: 'completed', active: '' },
    { subject: 'Fix parser', status: 'in_progress', active: 'Fixing the parser' },
    { subject: 'Ship', status: 'in_progress', active: '' },
    { subject: 'Tell', status: 'pending', active: 'Telling' },
  ],
  agents: [
    { description: 'Look around', kind: 'Explore', status: 'running', started_ms: 10000, ended_ms: 0 },
    { description: 'Review', kind: 'general', status: 'done', started_ms: 10000, ended_ms: 110000 },
    { description: 'Broke', kind: '', status: 'failed', started_ms: 0, ended_ms: 0 },
  ],
  walk: {
    prompt: 'make it work', started_ms: 1000, ended_ms: 96000, tool_calls: 1, tests_run: 3, tests_failed: 1,
    files: [{ path: '/p/src/a.js', created: true, edits: 1 }, { path: '/p/b.js', created: false, edits: 4 }],
    commands: [{ command: 'npm test', ok: false, pending: false }, { command: 'ls', ok: true, pending: false }, { command: 'sleep', ok: true, pending: true }],
    summary: 'Done it.',
  },
  images: 2,
};

test('a full digest gives tasks, subagents, the turn and pictures', () => {
  const v = inspectorView(digest, { session: 's', working: false, folder: '/p', now: 40000 });
  const [tasks, agents, turn, images] = v.sections;
  assert.equal(tasks.note, '1 of 4 done');
  assert.equal(tasks.fill, 0.25);
  assert.deepEqual(tasks.rows.map((r) => [r.mark, r.text]),
    [['done', 'Write tests'], ['working', 'Fixing the parser'], ['working', 'Ship'], ['pending', 'Tell']]);
  assert.equal(agents.note, '1 running');
  assert.deepEqual(agents.rows.map((r) => [r.dot, r.sub]),
    [['working', 'Explore, running, 30s'], ['done', 'general, done, 2m'], ['needs', 'failed']]);
  assert.equal(turn.title, 'Last turn');
  assert.equal(turn.note, '2 min · 1 tool call');
  assert.deepEqual(turn.tests, { text: '3 test runs, ', result: '1 failed', bad: true });
  assert.deepEqual(turn.files.map((f) => [f.mark, f.name, f.dir, f.edits]), [['A', 'a.js', 'src', ''], ['M', 'b.js', '', '4 edits']]);
  assert.equal(turn.files[0].title, '/p/src/a.js - click to see it in the code view, Ctrl+click opens it in your editor');
  const only = (o) => inspectorView(digest, { session: 's', folder: '/p', ...o }).sections[2].files[0].title;
  assert.equal(only({ codeView: false }), '/p/src/a.js - Ctrl+click opens it in your editor');
  assert.equal(only({ codeView: false, editor: false }), '/p/src/a.js');
  assert.deepEqual(turn.commands.map((c) => c.mark), ['failed', 'ok', 'running']);
  assert.equal(turn.summary, 'Done it.');
  assert.equal(images.note, '2 from tools');
  assert.deepEqual(images.button, { text: 'Show the latest', disabled: false });
});

test('a working turn counts to now and keeps its summary back', () => {
  const d = { ...digest, agents: [], tasks: [], walk: { ...digest.walk, ended_ms: 0, tool_calls: 5, tests_run: 1, tests_failed: 0 } };
  const turn = inspectorView(d, { session: 's', working: true, folder: '/p', now: 31000 }).sections[0];
  assert.equal(turn.title, 'This turn so far');
  assert.equal(turn.note, '30s · 5 tool calls');
  assert.deepEqual(turn.tests, { text: '1 test run, ', result: 'all passed', bad: false });
  assert.equal(turn.summary, '');
  const none = inspectorView({ walk: { ...d.walk, files: [], tests_run: 0 } }, { session: 's' }).sections[0];
  assert.deepEqual(none.files, []);
  assert.equal(none.tests, null);
});

test('thumbnails show while the loaded count matches the digest', () => {
  const items = [{ url: 'data:image/png;base64,AA==', tool: 'Read', ms: 5 }];
  const pics = (media, loading) => inspectorView({ images: 2 }, { session: 's', media, loading }).sections[0];
  assert.equal(pics({ count: 2, items }).thumbs[0].alt, 'Image returned by Read');
  assert.equal(pics({ count: 2, items }).thumbs[0].title, 'Read - click to enlarge');
  assert.equal(pics({ count: 2, items }).button, null);
  assert.deepEqual(pics({ count: 1, items }).button, { text: 'Show the latest', disabled: false });
  assert.deepEqual(pics(null, true).button, { text: 'Loading...', disabled: true });
  assert.deepEqual(pics({ count: 2, items: [] }).button, { text: 'Show the latest', disabled: false });
  assert.equal(imageCaption('Read', 0, () => 'x'), 'Read');
  assert.equal(imageCaption('Read', 5, () => 'then'), 'Read - then');
});

test('a row counts tasks only while some are open', () => {
  assert.equal(tasksBadge(digest), '1/4');
  assert.equal(tasksBadge({ tasks: [{ status: 'completed' }] }), '');
  assert.equal(tasksBadge(null), '');
});
