import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readmeOf, snapshotLabel, snapshotSaid, copiedSaid, canRewind, PanelFold, rulesInfo, ruleGroups } from '../src/tools-model.js';
import { activityPut, activityBadge, activityFrom, activityForPhone, activityRows, activityMark } from '../src/activity-model.js';

test('the README is the top file of the first root, whatever its case', () => {
  const roots = [
    { root: '/r', files: [{ path: 'docs/README.md' }, { path: 'README.MARKDOWN' }, { path: 'readme.md' }] },
    { root: '/s', files: [{ path: 'README.md' }] },
  ];
  assert.deepEqual(readmeOf(roots), { root: '/r', path: 'README.MARKDOWN' });
  assert.deepEqual(readmeOf([{ root: '/r', files: [{ path: 'docs/readme.md' }, { path: 'readme.txt' }] }]), null);
  assert.equal(readmeOf(null), null);
});

test('the session tools\' sentences', () => {
  assert.equal(snapshotLabel('  '), 'Snapshot');
  assert.equal(snapshotLabel(' before the move '), 'before the move');
  assert.equal(snapshotSaid('before', true), 'Saved the snapshot "before". Find it under Local history.');
  assert.equal(snapshotSaid('before', false), 'Nothing to save.');
  assert.equal(copiedSaid('x'.repeat(12345)), "Copied Claude's last reply (12,345 characters).");
  assert.equal(copiedSaid('héllo'), "Copied Claude's last reply (5 characters).");
  for (const [r, ok] of [[{ running: true, status: 'idle' }, true], [{ running: true, status: 'done' }, true],
    [{ running: true, status: 'working' }, false], [{ running: false, status: 'idle' }, false], [null, false]]) {
    assert.equal(canRewind(r), ok, JSON.stringify(r));
  }
});

test('the panel fold: code, then the git log, then closing gives back what was there before the code', () => {
  const f = new PanelFold();
  assert.equal(f.open('codeview', false), true);
  assert.equal(f.stored(true), false); // the saved layout keeps the person's choice
  assert.equal(f.open('gitview', true), true); // the code had folded it already
  assert.equal(f.close(), false);
  assert.equal(f.close(), null);
  const g = new PanelFold();
  g.open('codeview', true);
  assert.equal(g.close(), true);
  assert.equal(new PanelFold().open('commitview', false), null);
  // The turns, local history and job views fold it only in a window about its smallest.
  for (const section of ['turnview', 'histview', 'jobview']) {
    assert.equal(new PanelFold().open(section, false, 1320), null, section);
    assert.equal(new PanelFold().open(section, false, 760), true, section);
  }
  assert.equal(new PanelFold().open('commitview', false, 760), null);
});

test('the rules dialog: rows grouped in the tab\'s order, words per tab', () => {
  const rules = [
    { group: 'user', label: '~/.claude/CLAUDE.md', path: '/h/.claude/CLAUDE.md', lines: 1 },
    { group: 'project', label: 'CLAUDE.md', path: '/p/CLAUDE.md', lines: 12 },
  ];
  assert.deepEqual(ruleGroups('rules', rules).map((g) => [g.head, g.rows.map((r) => r.meta)]),
    [['This project and the folders above it', ['12 lines']], ['All projects', ['1 line']]]);
  const skills = [{ kind: 'command', group: 'plugin', name: 'deploy', source: 'ops', description: 'Ships it', path: '/x' }];
  assert.deepEqual(ruleGroups('skills', skills)[0].rows[0], { name: '/deploy', meta: 'command, ops', desc: 'Ships it', path: '/x' });
  const mcp = [{ name: 'db', group: 'folder', transport: 'stdio', target: 'dbserver', state: 'on', path: '/h/.claude.json' }];
  assert.deepEqual(ruleGroups('mcp', mcp).map((g) => [g.head, g.rows[0].desc]), [['This folder only', 'stdio: dbserver']]);
  assert.equal(rulesInfo('rules', '/p', 0), "No CLAUDE.md, rule or memory files apply to /p. Claude's /init creates a CLAUDE.md.");
  assert.equal(rulesInfo('skills', '/p', 2), 'Skills, slash commands and subagents a session in /p can use.');
  assert.match(rulesInfo('mcp', '/p', 0), /none|No MCP servers/);
});

test('activity: unique times newest first, 500 kept, the badge counts only what matters and is unseen', () => {
  let items = [];
  items = activityPut(items, { kind: 'done', text: 'a finished', cwd: '/w/a', sid: 's1' }, 1000);
  items = activityPut(items, { kind: 'start', text: 'b started', cwd: '/w/b' }, 1000);
  assert.deepEqual(items.map((e) => e.t), [1001, 1000]);
  assert.equal('sid' in items[0], false);
  for (let i = 0; i < 499; i++) items = activityPut(items, { kind: 'git', text: 'g' + i, cwd: '' }, 2000 + i);
  assert.equal(items.length, 500);
  assert.equal(items[items.length - 1].text, 'b started'); // the 501st dropped the oldest
  const seen = [{ t: 5, kind: 'needs' }, { t: 4, kind: 'start' }, { t: 3, kind: 'job-error' }, { t: 2, kind: 'git-error' }, { t: 1, kind: 'done' }];
  assert.equal(activityBadge(seen, 2), 2);
  assert.equal(activityBadge(seen, 0), 4);
  assert.deepEqual(activityFrom({ items: [{ t: 1, kind: 'x', text: 'ok' }, { t: 'no' }, null] }, 9), { items: [{ t: 1, kind: 'x', text: 'ok' }], seenAt: 9 });
  assert.deepEqual(activityFrom(null, 9), { items: [], seenAt: 9 });
  assert.deepEqual(activityForPhone([{ t: 1, kind: 'done', text: 'x', cwd: '/w/api/', sid: 'gone' }, { t: 0, kind: 'done', text: 'y', cwd: '', sid: 'here' }], new Set(['here'])),
    [{ t: 1, kind: 'done', text: 'x', where: 'api', sid: '' }, { t: 0, kind: 'done', text: 'y', where: '', sid: 'here' }]);
  assert.deepEqual([activityMark('done'), activityMark('git'), activityMark('job-error'), activityMark('worker')],
    [{ text: '✓' }, { icon: 'git' }, { icon: 'close' }, { text: '·' }]);
});

test('activity rows: a heading when the day changes, the folder unless the text names it, new marks', () => {
  const now = new Date(2026, 10, 20, 15, 0).getTime();
  const y = new Date(2026, 10, 19, 9, 5).getTime();
  const items = [
    { t: now - 60000, kind: 'done', text: 'api finished', cwd: '/w/api' },
    { t: now - 120000, kind: 'git', text: 'Pushed', cwd: '/w/web' },
    { t: y, kind: 'end', text: 'x ended', cwd: '' },
  ];
  const rows = activityRows(items, now - 90000, now, () => 'Thu 19 Nov');
  assert.deepEqual(rows.map((r) => r.head || r.cls), ['Today', 'act k-done new', 'act k-git', 'Thu 19 Nov', 'act k-end']);
  assert.deepEqual(rows.map((r) => r.where).filter((w) => w !== undefined), ['', 'web', '']);
  assert.equal(rows[4].time, '09:05');
});
