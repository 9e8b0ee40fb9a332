// The side panel's session lists: the Active inbox and All Sessions with
// the earlier sessions, their clicks and keys, the summary line, the
// window title and tray tooltip, and the Active badge on the rail.
import { invoke, shell } from './bridge.js';
import { $, el } from './ui-kit.js';
import { esc } from './model.js';
import { iconSvg } from './icons.js';
import { displayName, clipLine, summaryTexts, thingsChip, lastComponent, statusWord } from './sessions.js';
import { pathUnder, relTime, recentlyActive, activeShown, activeOrder, rowSubLine, allSessionsModel, activeBadge } from './lists.js';
import { P, IS_MAIN, rail, records, recById, facts, redraw, saveSoon } from './page.js';
import { earlier } from './past.js';
import { select, resumePast, deleteSession } from './session-life.js';
import { openNew } from './new-session.js';
import { modeWords } from './compose-model.js';
import { tasksBadge } from './inspector-model.js';
import { contextFill } from './usage-model.js';
import { usageOf } from './guard.js';
import { shellRowsHtml, onShellListClick } from './shells.js';

// The row's context meter, from the session's usage.
function meterHtml(id) {
  const row = usageOf(id);
  if (!row) return '';
  const c = contextFill(row);
  return c.shown ? `<span class="ctxmeter ${c.level}" title="${esc(c.title)}"><span style="width:${c.width}%"></span></span>` : '';
}

function rowHtml(r, { allPanel }) {
  const f = facts(r.id);
  const cls = ['sess', 'st-' + r.status];
  if (r.id === P.state.activeId) cls.push('active');
  if (r.unread > 0) cls.push('unread');
  if (r.pinned) cls.push('pinned');
  if (r.runaway || r.collide) cls.push('warned');
  const tags = [];
  const mode = r.permMode !== 'auto' ? modeWords(r.permMode) : null;
  if (mode) tags.push(`<span class="tag${mode.danger ? ' danger' : ''}" title="${esc(mode.title)}">${esc(mode.word)}</span>`);
  if (f.remote) tags.push('<span class="tag" title="Remote Control is on: this session can be continued from Claude\'s website or the phone">remote</span>');
  if (r.runsOn) tags.push(`<span class="tag" title="Runs on ${esc(r.runsOn.label)} (${esc(r.runsOn.model)}), not on Claude">${esc(r.runsOn.label)}</span>`);
  const things = f.things && f.things.length && r.running ? thingsChip(f.things).text : '';
  const sub = rowSubLine(r, { roots: P.state.roots, activePanel: !allPanel, things, noHooks: !!f.noHooks });
  const tasks = tasksBadge(f.digest);
  const right = (r.unread > 0 ? `<span class="count">${r.unread}</span>` : `<span class="when">${relTime(r.lastEvent || 0, Date.now())}</span>`) +
    (tasks ? `<span class="tasks" title="Tasks done">${tasks}</span>` : '') + meterHtml(r.id);
  const del = allPanel ? '<button class="del" data-del="1" title="Delete this session: its conversation goes to the trash" aria-label="Delete">' + iconSvg('close') + '</button>' : '';
  const name = displayName(r);
  return `<div class="${cls.join(' ')}" data-id="${esc(r.id)}" tabindex="0" role="button" title="${esc(statusWord(r.status) + ' - ' + r.cwd)}">` +
    `<div class="l1">${r.pinned ? '<span class="pin" title="Pinned">' + iconSvg('pin') + '</span>' : ''}<span class="dot st-${r.status}"></span><span class="nm">${esc(name)}</span>${tags.join('')}<span class="right">${right}</span>${del}</div>` +
    `<div class="l2">${esc(sub)}</div></div>` + (IS_MAIN ? shellRowsHtml(r) : '');
}

export function drawActive() {
  const shown = activeOrder(activeShown(records(), P.unreadOnly));
  let html;
  if (!shown.length) {
    html = P.unreadOnly
      ? '<div class="emptylist"><b>Nothing unread.</b><div>Sessions that need you or have finished show up here.</div></div>'
      : '<div class="emptylist"><b>Nothing running.</b><div>Start a session, or resume one from All Sessions.</div></div>';
  } else {
    const needs = shown.filter((r) => r.status === 'needs');
    const rest = shown.filter((r) => r.status !== 'needs');
    html = '';
    if (needs.length) {
      html += `<div class="head">Needs you <span class="count">${needs.length}</span></div>` + needs.map((r) => rowHtml(r, {})).join('');
      if (rest.length) html += '<div class="head">Everything else</div>';
    }
    html += rest.map((r) => rowHtml(r, {})).join('');
  }
  paintList($('activeList'), 'active', html);
}

export function drawAll() {
  const filter = $('search').value.trim();
  const now = Date.now();
  const groups = allSessionsModel(records(), earlier(), P.state.roots, filter, now);
  let html = '';
  if (!groups.length) html = `<div class="emptylist">${filter ? 'No session matches.' : 'No workspaces yet - add one in Settings.'}</div>`;
  for (const g of groups) {
    const name = lastComponent(g.ws);
    const folded = P.folded.has(g.ws) && g.needs === 0;
    html += `<div class="ghead" tabindex="0" data-ws="${esc(g.ws)}" title="${esc(g.ws)}"><span class="caret">${iconSvg(folded ? 'caretRight' : 'caretDown')}</span><span class="nm">${esc(name)}</span>` +
      (g.needs ? `<span class="badge needs">${g.needs}</span>` : '') + (g.unread ? `<span class="badge unread">${g.unread}</span>` : '') +
      `<button class="plus" data-new="${esc(g.ws)}" title="New session in ${esc(name)}" aria-label="New session">${iconSvg('plus')}</button></div>`;
    if (folded) continue;
    if (!g.buckets.length) { html += '<div class="none">No sessions yet</div>'; continue; }
    const heads = g.buckets.length > 1 || g.buckets[0].name !== '';
    for (const b of g.buckets) {
      const full = b.name ? g.ws.replace(/\/+$/, '') + '/' + b.name : g.ws;
      if (heads) html += `<div class="bhead" title="${esc(full)}">${esc(b.name || name + ' (root)')}<button class="plus" data-newdir="${esc(full)}" title="New session here" aria-label="New session">${iconSvg('plus')}</button></div>`;
      html += b.live.map((r) => rowHtml(r, { allPanel: true })).join('');
      if (b.earlier.length) {
        const key = g.ws + '\n' + b.name;
        const all = filter || P.expanded.has(key);
        if (!heads) html += '<div class="sub">Earlier sessions · click to resume</div>';
        for (const e of all ? b.earlier : b.earlier.slice(0, 3)) html += earlierHtml(e, g.ws, now);
        if (b.earlier.length > 3 && !filter) html += `<button class="more" data-more="${esc(key)}">${P.expanded.has(key) ? 'Show fewer' : `Show ${b.earlier.length - 3} more`}</button>`;
      }
    }
  }
  paintList($('groups'), 'all', html);
}

function earlierHtml(e, ws, now) {
  const recent = recentlyActive(e, now);
  const under = pathUnder(e.cwd, ws);
  const second = [under, e.first_prompt && e.first_prompt !== e.title ? clipLine(e.first_prompt) : ''].filter(Boolean).join(' · ');
  return `<div class="sess earlier${recent ? ' recent' : ''}" data-past="${esc(e.id)}" tabindex="0" role="button" title="${esc(recent ? 'Active in the last few minutes - may be open in a terminal - ' + e.cwd : 'Resume - ' + e.cwd)}">` +
    `<div class="l1"><span class="nm">${esc(e.title || '(untitled)')}</span><span class="right">${recent ? 'active' : relTime(e.modified_ms || 0, now)}</span>` +
    '<button class="del" data-del="1" title="Delete this session: its conversation goes to the trash" aria-label="Delete">' + iconSvg('close') + '</button></div>' +
    `<div class="l2">${esc(second)}</div></div>`;
}

// Paints a list only when its HTML changed, keeping the focused row.
function paintList(node, key, html) {
  if (P.drawn[key] === html) return;
  P.drawn[key] = html;
  const f = document.activeElement;
  const keep = f && node.contains(f) ? (f.dataset.id ? `[data-id="${CSS.escape(f.dataset.id)}"]` : f.dataset.past ? `[data-past="${CSS.escape(f.dataset.past)}"]` : f.dataset.ws ? `[data-ws="${CSS.escape(f.dataset.ws)}"]` : null) : null;
  node.innerHTML = html;
  if (keep) node.querySelector(keep)?.focus();
}

export function drawSummary() {
  const t = summaryTexts(records());
  $('summary').textContent = t.summary;
  if (!IS_MAIN) return;
  if (t.tooltip !== P.tooltip) {
    P.tooltip = t.tooltip;
    invoke('tray_status', { tooltip: t.tooltip }).catch(() => {});
  }
  if (t.title !== P.title) {
    P.title = t.title;
    document.title = t.title;
    shell.setTitle(t.title).catch(() => {});
  }
}

export function drawActiveBadge() {
  if (!rail) return;
  const b = activeBadge(records());
  rail.setBadge('active', b.text, b.kind);
}

// The Active panel's own buttons above its list.
export function drawPanelActions() {
  const box = $('panelActions');
  box.innerHTML = '';
  if (rail.state.panel === 'active') {
    box.appendChild(el('button', { dataset: { pa: 'unread' }, class: P.unreadOnly ? 'on' : '', title: 'Show only sessions that need you or are unread' }, 'Unread'));
  }
}

export function bindLists() {
  const onClick = (e) => {
    if (onShellListClick(e)) return;
    const del = e.target.closest('[data-del]');
    const row = e.target.closest('[data-id],[data-past]');
    if (del && row) { e.stopPropagation(); deleteSession(row.dataset.id || row.dataset.past); return; }
    const plus = e.target.closest('[data-new],[data-newdir]');
    if (plus) { e.stopPropagation(); openNew(plus.dataset.new ? { workspace: plus.dataset.new } : { folder: plus.dataset.newdir }); return; }
    const more = e.target.closest('[data-more]');
    if (more) { const k = more.dataset.more; if (P.expanded.has(k)) P.expanded.delete(k); else P.expanded.add(k); drawAll(); return; }
    const head = e.target.closest('[data-ws]');
    if (head) { const w = head.dataset.ws; if (P.folded.has(w)) P.folded.delete(w); else P.folded.add(w); drawAll(); return; }
    if (!row) return;
    if (row.dataset.id) {
      const r = recById(row.dataset.id);
      const wasShown = r && activeShown([r], P.unreadOnly).length > 0;
      select(row.dataset.id);
      const inAll = e.currentTarget.id === 'groups';
      if (inAll && r && !wasShown && activeShown([r], P.unreadOnly).length > 0) rail.show('active');
    } else {
      const entry = earlier().find((x) => x.id === row.dataset.past);
      if (entry) resumePast(entry);
    }
  };
  const onKey = (e) => {
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    const t = e.target;
    if (t.matches('[data-shsum],[data-shrow]') && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); t.click(); return; }
    if (!t.matches('[data-id],[data-past],[data-ws]')) return;
    const list = [...e.currentTarget.querySelectorAll('[data-id],[data-past],[data-ws]')];
    const at = list.indexOf(t);
    const go = (i) => { e.preventDefault(); list[Math.max(0, Math.min(list.length - 1, i))]?.focus(); };
    if (e.key === 'ArrowDown') go(at + 1);
    else if (e.key === 'ArrowUp') go(at - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(list.length - 1);
    else if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); t.click(); }
    else if (e.key === 'Delete' && (t.dataset.id || t.dataset.past)) { e.preventDefault(); deleteSession(t.dataset.id || t.dataset.past); }
  };
  for (const id of ['activeList', 'groups']) {
    $(id).addEventListener('click', onClick);
    $(id).addEventListener('keydown', onKey);
  }
  $('search').addEventListener('input', drawAll);
  $('panelActions').addEventListener('click', (e) => {
    const b = e.target.closest('[data-pa]');
    if (!b) return;
    if (b.dataset.pa === 'unread') {
      P.unreadOnly = !P.unreadOnly;
      P.state.ui.unreadOnly = P.unreadOnly;
      drawPanelActions();
      redraw();
      saveSoon();
    }
  });
}
