import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  commitGraph, graphBuilder, graphWidth, graphPaths, lanesWidth, rowWindow, segPath, fileTree, treeRows, refBadge, logDate, fullDate, logQuery, isFiltered, noCommitsText, branchEntries,
  branchLook, isLocal, newerCount, branchesLine, committedLine, originText,
} from '../src/gitview-model.js';

const e = (hash, ...parents) => ({ hash, parents });
// The segments of a row in a short form: from>to@top-bottom.
const segs = (row) => row.segs.map((s) => `${s.from}>${s.to}@${s.top}-${s.bottom}`).sort().join(' ');

test('a straight history stays in one lane', () => {
  const rows = commitGraph([e('c', 'b'), e('b', 'a'), e('a')]);
  assert.deepEqual(rows.map((r) => [r.lane, r.width]), [[0, 1], [0, 1], [0, 1]]);
  assert.equal(segs(rows[0]), '0>0@0.5-1');
  assert.equal(segs(rows[1]), '0>0@0-0.5 0>0@0.5-1');
  assert.equal(segs(rows[2]), '0>0@0-0.5');
  assert.equal(graphWidth(rows), 24);
});

test('two branches that meet at a common commit draw two lanes converging into one', () => {
  // m merges x into b; x and b both come from a.
  const rows = commitGraph([e('m', 'b', 'x'), e('x', 'a'), e('b', 'a'), e('a')]);
  assert.deepEqual(rows.map((r) => r.lane), [0, 1, 0, 1]);
  assert.equal(segs(rows[0]), '0>0@0.5-1 0>1@0.5-1');
  assert.equal(segs(rows[1]), '0>0@0-1 1>1@0-0.5 1>1@0.5-1');
  // b's first parent a is already waited for by lane 1: b's lane frees and joins it.
  assert.equal(segs(rows[2]), '0>0@0-0.5 0>1@0.5-1 1>1@0-1');
  // Only lane 1 waits for a, so a sits there; nothing continues below it.
  assert.equal(segs(rows[3]), '1>1@0-0.5');
  assert.deepEqual(rows.map((r) => r.width), [2, 2, 2, 2]);
  assert.notEqual(rows[0].segs.find((s) => s.to === 1).color, rows[0].color, 'the merged lane has its own colour');
});

test('a history built page by page draws the same lanes as built whole', () => {
  // A mesh of merges and side branches, long enough to cross page ends at odd places.
  const entries = [];
  for (let i = 0; i < 400; i++) {
    const parents = [`c${i + 1}`];
    if (i % 7 === 0) parents.push(`s${i}`);
    entries.push(e(`c${i}`, ...parents));
    if (i % 7 === 0) entries.push(e(`s${i}`, `c${i + 3}`));
  }
  entries.push(e('c400'));
  const whole = commitGraph(entries);
  for (const page of [1, 3, 37, 300]) {
    const b = graphBuilder();
    for (let at = 0; at < entries.length; at += page) b.add(entries.slice(at, at + page));
    assert.deepEqual(b.rows, whole, `pages of ${page}`);
    assert.equal(lanesWidth(b.width), graphWidth(whole));
  }
  assert.ok(whole.some((r) => r.width > 1), 'the fixture has side lanes');
});

test('a block of rows is drawn as one path per lane colour, each row at its height', () => {
  const rows = commitGraph([e('m', 'b', 'x'), e('x', 'a'), e('b', 'a'), e('a')]);
  const paths = graphPaths(rows, 1, 4, 8);
  // Every segment of rows 1..3 once, in its colour's path, moved down by its row's place.
  const want = new Map();
  rows.slice(1).forEach((r, k) => r.segs.forEach((s) => want.set(s.color % 8, (want.get(s.color % 8) || '') + segPath(s, k * 26))));
  assert.deepEqual([...paths.entries()].sort(), [...want.entries()].sort());
  assert.equal(segPath({ from: 0, to: 0, top: 0, bottom: 1 }, 52), 'M8 52L8 78');
  assert.ok(paths.size >= 2, 'the merged lane keeps its own colour');
  assert.deepEqual([...graphPaths(rows, 2, 2, 8)], []);
  // Colours past the last one wrap around.
  const many = commitGraph(Array.from({ length: 10 }, (_, i) => e(`t${i}`, `p${i}`)));
  assert.ok([...graphPaths(many, 0, 10, 8).keys()].every((c) => c >= 0 && c < 8));
});

test('only the rows in view and a few spare ones are drawn', () => {
  const cases = [
    // scrollTop, height, count → [first, end)
    [0, 260, 10000, [0, 30]],
    [26 * 5000, 260, 10000, [4980, 5030]],
    [26 * 9995, 260, 10000, [9975, 10000]],
    [0, 260, 3, [0, 3]],
    [0, 0, 0, [0, 0]],
    [-50, 260, 100, [0, 30]],
    [26 * 200, 260, 100, [100, 100]],
  ];
  for (const [top, height, count, want] of cases) assert.deepEqual(rowWindow(top, height, count), want, `${top} ${height} ${count}`);
});

test('unrelated tips take new lanes and free lanes are dropped at the end', () => {
  const rows = commitGraph([e('t1', 'a'), e('t2', 'z'), e('a'), e('z')]);
  assert.deepEqual(rows.map((r) => [r.lane, r.width]), [[0, 1], [1, 2], [0, 2], [1, 2]]);
  assert.equal(segs(rows[2]), '0>0@0-0.5 1>1@0-1');
  assert.equal(commitGraph([]).length, 0);
  const wide = commitGraph(Array.from({ length: 20 }, (_, i) => e(`t${i}`, `p${i}`)));
  assert.equal(graphWidth(wide), 10 + 14 * 12, 'at most 12 lanes wide');
  assert.equal(segPath({ from: 0, to: 0, top: 0, bottom: 1 }), 'M8 0L8 26');
  assert.equal(segPath({ from: 0, to: 1, top: 0.5, bottom: 1 }), 'M8 13C8 19.5 22 19.5 22 26');
});

test('the file tree: counts, order, merged single-child folders, indents', () => {
  const tree = fileTree([
    { path: 'src/b.js', status: 'M' }, { path: 'src/a.js', status: 'A' }, { path: 'docs/deep/er/x.md', status: 'R', old_path: 'x.md' },
    { path: 'README', status: 'D' }, { path: 'win\\style.txt', status: 'M' },
  ]);
  const rows = treeRows(tree);
  assert.deepEqual(rows.map((r) => [r.kind, r.indent, r.name ?? r.text, r.count ?? null]), [
    ['root', 8, '5 files', null],
    ['folder', 22, 'docs\\deep\\er', 1], ['file', 36, 'x.md', null],
    ['folder', 22, 'src', 2], ['file', 36, 'a.js', null], ['file', 36, 'b.js', null],
    ['folder', 22, 'win', 1], ['file', 36, 'style.txt', null],
    ['file', 22, 'README', null],
  ]);
  assert.equal(rows[2].title, 'renamed: docs/deep/er/x.md (from x.md)');
  assert.equal(treeRows(fileTree([{ path: 'a', status: 'M' }]))[0].text, '1 file');
});

test('ref badges, dates and the log query', () => {
  assert.deepEqual(['HEAD|main', 'HEAD', 'tag: v1', 'origin/main', 'topic'].map((r) => [refBadge(r).kind, refBadge(r).text]),
    [['head', '⌂ main'], ['head', 'HEAD'], ['tag', '◇ v1'], ['remote', 'origin/main'], ['local', 'topic']]);
  assert.equal(refBadge('HEAD|main').title, 'HEAD → main');
  const now = new Date(2026, 5, 15, 12, 0).getTime();
  assert.equal(logDate(now - 30000, now), 'just now');
  assert.equal(logDate(now - 60000, now), '1 minute ago');
  assert.equal(logDate(now - 59 * 60000, now), '59 minutes ago');
  assert.match(logDate(now - 3 * 3600000, now), /^Today /);
  assert.match(logDate(now - 14 * 3600000, now), /^Yesterday /);
  assert.equal(logDate(new Date(2026, 2, 3).getTime(), now, 'en-GB'), '3 Mar');
  assert.equal(logDate(new Date(2024, 2, 3).getTime(), now, 'en-GB'), '3 Mar 2024');
  // The formats kept for speed give what the date's own methods give.
  for (const ms of [now - 3 * 3600000, now - 14 * 3600000, new Date(2026, 2, 3, 9, 5).getTime(), new Date(2024, 10, 30, 23, 59).getTime()]) {
    for (const locale of [undefined, 'en-GB', 'de-DE']) {
      const d = new Date(ms);
      const time = d.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
      const got = logDate(ms, now, locale);
      assert.ok([`Today ${time}`, `Yesterday ${time}`, d.toLocaleDateString(locale, { day: 'numeric', month: 'short' }),
        d.toLocaleDateString(locale, { day: 'numeric', month: 'short', year: 'numeric' })].includes(got), got);
      assert.equal(fullDate(ms, locale), d.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' }));
    }
  }
  assert.deepEqual(logQuery({ branch: '', text: '  ', author: '', since: '7', path: 'src' }, 300),
    { branch: null, text: null, author: null, since_days: 7, path: 'src', skip: 300, limit: 300 });
  assert.equal(isFiltered({ branch: 'main', since: '7' }), false, 'a branch or date alone keeps the graph');
  assert.equal(isFiltered({ text: 'fix' }), true);
  assert.equal(noCommitsText({ branch: 'main' }), 'No commits match the filters.');
  assert.equal(noCommitsText({}), 'No commits.');
});

const br = (name, o = {}) => ({ name, remote: false, head: false, hash: 'h', upstream: null, ahead: 0, behind: 0, gone: false, ...o });

test('the branch column and its looks', () => {
  const branches = [br('main', { head: true, upstream: 'origin/main', ahead: 2 }), br('topic'), br('origin/main', { remote: true }), br('up/feature/x', { remote: true })];
  assert.deepEqual(branchEntries(branches, '').map((x) => `${x.kind}:${x.text}`), [
    'item:All branches', 'item:HEAD (Current Branch)', 'heading:Local', 'branch:main', 'branch:topic',
    'heading:Remote', 'subheading:origin', 'branch:main', 'subheading:up', 'branch:feature/x']);
  assert.deepEqual(branchEntries(branches, 'FEAT').filter((x) => x.kind === 'branch').map((x) => x.value), ['up/feature/x']);
  assert.deepEqual(branchEntries([br('x', { remote: true })], 'zzz').map((x) => x.text), ['All branches', 'Local', 'none', 'Remote']);
  const look = branchLook(branches[0]);
  assert.deepEqual([look.sign, look.title, look.ahead, look.behind], ['◆', 'main · h · tracks origin/main', { icon: 'up', text: '2', title: '2 to push' }, null]);
  assert.equal(branchLook(branches[2]).sign, '◇');
  assert.equal(branchLook(branches[1]).sign, '⎇');
});

test('which commits may be reworded and how many newer ones change', () => {
  const entries = [{ pushed: false }, { pushed: false }, { pushed: true }, { pushed: true }];
  const remote = [br('origin/main', { remote: true })];
  assert.equal(isLocal(entries[2], remote), false);
  assert.equal(isLocal(entries[2], [br('main')]), true, 'no remote at all: every commit is local');
  assert.equal(newerCount(entries, 2, remote, {}), 2);
  assert.equal(newerCount(entries, 3, [], {}), 3);
  assert.equal(newerCount(entries, 1, remote, { text: 'x' }), -1);
  assert.equal(newerCount(entries, 1, remote, { branch: 'main' }), -1);
  assert.equal(newerCount(entries, -1, remote, {}), -1);
});

test('detail lines: branches, committer and origin', () => {
  const names = Array.from({ length: 13 }, (_, i) => `b${i}`);
  assert.equal(branchesLine(['main']), 'In 1 branch: main');
  assert.equal(branchesLine(names), `In 13 branches: ${names.slice(0, 12).join(', ')}…`);
  assert.equal(branchesLine([]), '');
  const d = { author: 'A', email: 'a@x', author_ms: 1, committer: 'A', committer_email: 'a@x', commit_ms: 1 };
  assert.equal(committedLine(d), null);
  assert.deepEqual(committedLine({ ...d, commit_ms: 2 }), { by: null, ms: 2 });
  assert.deepEqual(committedLine({ ...d, committer: 'B' }), { by: 'B', ms: 1 });
  assert.deepEqual(originText(undefined, () => null), { text: 'looking for the session that made it...' });
  assert.deepEqual(originText(null, () => null), { text: 'Not made in a session Brambletide can trace.' });
  assert.deepEqual(originText({ session: 'abcdef0123', turn: 2, label: 'fix it' }, () => null), { session: 'abcdef0123', name: 'abcdef01', label: 'fix it', turn: 2 });
});
