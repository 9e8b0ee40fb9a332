// The Roadmaps panel's pure logic: the order of cards, the progress bar,
// the card's lines and the make-a-roadmap prompt.

import { plural } from './model.js';

export const ROADMAP_PROMPT = [
  "Make a roadmap.yaml at the root of this repository, for Brambletide's Roadmaps panel. First read the README, the docs and the code, to see what the project is and what is already built. Use this shape:",
  '',
  'project: "<its name>"',
  'tagline: "<one line: what it is>"',
  'updated: "<today, YYYY-MM-DD>"',
  'phases:',
  '  - id: P1',
  '    name: "<a phase>"',
  '    tasks:',
  '      - id: P1.1',
  '        title: "<short: what it gives>"',
  '        status: done  # done, in_progress, pending or blocked',
  '        effort: 1  # 1 small, 2 medium, 3 large',
  '        depends_on: []  # ids of tasks that must be done first',
  '',
  'Mark what is already built as done and what is half built as in_progress; list what is still missing or planned as pending, in the order it should be done, grouped into a few phases. Keep each title under 80 characters. Change no other file. When it is written, tell me in three lines what is in it.',
].join('\n');

// Newest `updated` first (text comparison), then by project name.
export function sortCards(cards) {
  return cards.slice().sort((a, b) => (b.updated || '').localeCompare(a.updated || '') || (a.project || '').localeCompare(b.project || ''));
}

export function barParts(card) {
  const inProgress = card.effort_total ? (100 * card.effort_in_progress) / card.effort_total : 0;
  return {
    done: card.pct_done,
    inProgress,
    title: `${card.pct_done}% done (declared), ${Math.round(inProgress)}% in progress`,
  };
}

export function countsLine(card) {
  let line = `${plural(card.tasks, 'task', 'tasks')} · ${card.in_progress.length} in progress · ${card.blocked} blocked`;
  const d = card.open_decisions.length;
  if (d) line += ` · ${d} open decision${d > 1 ? 's' : ''}`;
  if (card.updated) line += ` · updated ${card.updated}`;
  return line;
}

// The first three tasks in progress and the line for the rest.
export function inProgressShown(card) {
  const shown = card.in_progress.slice(0, 3);
  const rest = card.in_progress.length - shown.length;
  return { shown, more: rest > 0 ? `+${rest} more - open the dashboard` : '' };
}

export const lastPart = (path) => String(path).split('/').filter(Boolean).pop() || path;
