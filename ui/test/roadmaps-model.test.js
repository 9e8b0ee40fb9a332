import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sortCards, barParts, countsLine, inProgressShown, ROADMAP_PROMPT } from '../src/roadmaps-model.js';

const card = (over) => ({ project: 'p', updated: '', tasks: 0, effort_total: 0, effort_in_progress: 0, pct_done: 0, in_progress: [], blocked: 0, next_up: [], open_decisions: [], ...over });

test('cards, bars and lines', () => {
  const cards = [card({ project: 'b', updated: '2026-01-01' }), card({ project: 'a', updated: '2026-01-01' }), card({ project: 'c', updated: '2026-06-01' })];
  assert.deepEqual(sortCards(cards).map((c) => c.project), ['c', 'a', 'b']);
  assert.equal(barParts(card({})).inProgress, 0);
  assert.equal(barParts(card({ effort_total: 4, effort_in_progress: 1, pct_done: 33.3 })).title, '33.3% done (declared), 25% in progress');
  const four = card({ tasks: 9, blocked: 1, in_progress: [1, 2, 3, 4].map((i) => ({ id: 'T' + i, title: 't' })), open_decisions: [{ id: 'q', title: 'q' }], updated: '2026-12-01' });
  assert.equal(countsLine(four), '9 tasks · 4 in progress · 1 blocked · 1 open decision · updated 2026-12-01');
  const ip = inProgressShown(four);
  assert.equal(ip.shown.length, 3);
  assert.equal(ip.more, '+1 more - open the dashboard');
  assert.ok(ROADMAP_PROMPT.startsWith('Make a roadmap.yaml at the root of this repository'));
  assert.ok(ROADMAP_PROMPT.includes('        effort: 1  # 1 small, 2 medium, 3 large'));
});
