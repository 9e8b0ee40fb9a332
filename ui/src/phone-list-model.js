// The phone's session list and its two start forms, as plain data.
import { liveGroups, workspaceGroups, filterRows } from './lists-model.js';

export function headerLine(state, rowsAt, timeText) {
  const word = state === 'on' ? 'connected' : state === 'connecting' ? 'connecting' : 'not reachable';
  return state === 'on' || !rowsAt ? word : word + ' · as of ' + timeText(rowsAt);
}

// The Active segment: live groups of the filtered rows, or the empty sentence.
export function activeList(rows, earlier, search) {
  const groups = liveGroups(filterRows(rows, search));
  if (groups.length) return { groups };
  if (search.trim()) return { empty: 'No running session matches.' };
  if (rows.length || earlier.length) return { empty: 'No session is running on the computer. All shows the earlier ones.' };
  return { empty: 'No sessions yet. Start one on the computer.' };
}

// The All segment: workspace groups with folding and the earlier-rows cut.
// fold: { folded(name) }, expanded: Set of workspaces whose earlier rows all show.
export function allList(rows, earlier, search, fold, expanded) {
  const searching = !!search.trim();
  const groups = workspaceGroups(filterRows(rows, search), filterRows(earlier, search));
  if (!groups.length) return { empty: searching ? 'No session matches.' : 'No sessions yet. Start one on the computer.' };
  const names = groups.map((g) => g.ws);
  const out = {
    foldAll: !searching && groups.length > 1 ? (names.every((n) => fold.folded(n)) ? 'Open all' : 'Fold all') : '',
    groups: groups.map((g) => {
      const folded = !searching && fold.folded(g.ws);
      const needs = g.rows.filter((r) => r.status === 'needs').length;
      const counts = [];
      if (needs) counts.push(needs + ' needs you');
      if (g.rows.length) counts.push(g.rows.length + ' open');
      if (g.earlier.length) counts.push(g.earlier.length + ' earlier');
      const open = searching || expanded.has(g.ws);
      const shownEarlier = open ? g.earlier : g.earlier.slice(0, 5);
      let more = '';
      if (!searching && g.earlier.length > 5) more = expanded.has(g.ws) ? 'Show fewer' : 'Show ' + (g.earlier.length - 5) + ' more';
      return {
        ws: g.ws, folded, counts: counts.join(' · '), marked: needs > 0,
        rows: g.rows, earlier: shownEarlier, earlierHeading: g.rows.length > 0 && g.earlier.length > 0, more,
      };
    }),
  };
  return out;
}

// The second line of a row.
export function rowSecondLine(r) {
  if (r.status === 'needs') return r.ask || r.msg || 'needs your input';
  return r.msg || '';
}

// ---- new session --------------------------------------------------------

export const START_MODES = [['default', "Claude's default"], ['plan', 'plan mode'], ['acceptEdits', 'accept edits'], ['auto', 'auto mode']];
export const START_MODELS = [['', 'default'], ['opus', 'Opus'], ['sonnet', 'Sonnet'], ['haiku', 'Haiku']];
export const VORN_MODELS = [
  ['auto', 'Let Brambletide choose for each step (recommended)'], ['opus', 'Opus - the most capable'],
  ['sonnet', 'Sonnet - fast and very good'], ['haiku', 'Haiku - quickest, for small things'], ['default', "Claude Code's own default"],
];

// Brings the form's choices back in line with what the computer offers.
export function settleForm(form, places, templates) {
  if (places && places.length && !places.some((p) => p.path === form.place)) form.place = places[0].path;
  if (form.template && templates && !templates.some((t) => t.id === form.template)) form.template = '';
  return form;
}

export function startArgs(form) {
  if (form.template) return { template: form.template, prompt: form.prompt };
  return { cwd: form.place, mode: form.mode, model: form.model, prompt: form.prompt };
}
export const canStart = (form) => !form.busy && !!(form.template || form.place);

export function vornCheck(form) {
  if (!String(form.what || '').trim()) return { error: 'Say in a sentence or two what you want to make.' };
  if (!String(form.name || '').trim()) return { error: 'Give it a name.' };
  return { args: { parent: form.parent, name: form.name.trim(), what: form.what.trim(), model: form.model } };
}

export const placeText = (p) => [p.ws, p.folder].filter(Boolean).join(' / ');

// Up to six earlier rows of exactly the chosen place.
export function earlierAt(earlier, place) {
  if (!place) return [];
  return earlier.filter((r) => r.ws === place.ws && (r.folder || '') === (place.folder || '')).slice(0, 6);
}
