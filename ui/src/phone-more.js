// The More tab: its index with this phone's settings, and the read-mostly
// pages (reminders, roadmaps, usage, docs, activity, search).
import { h, icon, note } from './phone-dom.js';
import { S, online, level, redraw, call, read, readNote, go, storeSet, clock } from './phone-state.js';
import { FoldStore, PHONE_FONTS, PHONE_LEVELS, readPhonePrefs, filterRows, statusWord, shownPath } from './model.js';
import { momentText, moneyText, baseName, dayLabel, shortWeekday } from './phone-conn-model.js';
import { mayReply, stateClass } from './phone-session-model.js';
import { usageBars, usageSessionName, activityLead, roadmapLine, meterPct, docsRoot, docsEmpty, docHref, searchSessions, searchDocNames, PictureCache,
  remindHint, reminderGroups, dueLabel, remindersLine, remindersSub } from './phone-more-model.js';
import { pictureSource, linkTarget } from './docs-model.js';
import { N, helpText, subscribe, unsubscribe, setSwitches, change } from './phone-notify.js';
import { switches } from './phone-push-model.js';

const enc = encodeURIComponent;
const moment = (ms) => momentText(ms, Date.now());
const M = { remind: '', remindBusy: false, remindSaid: '', remindBad: false, docsSearch: '', search: '', wholeRoots: new Set(), searchTimer: null, docsTimer: null, searchQuery: '', docsQuery: '' };
const folds = {
  reminders: new FoldStore('bt-fold-reminders', 'open'),
  done: new FoldStore('bt-fold-reminders-done', 'folded'),
  roadmaps: new FoldStore('bt-fold-roadmaps', 'folded'),
  docs: new FoldStore('bt-fold-docs', 'folded'),
};
const pictures = new PictureCache();

function header(title, second, back, action) {
  return h('header', { class: 'top' + (back ? ' sub' : '') },
    back ? h('a', { href: back, class: 'back', 'aria-label': 'Back' }, icon('back')) : null,
    h('div', { class: 'titles' }, h('h1', { text: title }), second ? h('div', { class: 'sub', text: second }) : null), action || null);
}

export function moreView(route) {
  switch (route.page) {
    case 'reminders': return remindersPage();
    case 'roadmaps': return roadmapsPage();
    case 'usage': return usagePage();
    case 'docs': return docsPage();
    case 'doc': return docPage(route);
    case 'activity': return activityPage();
    case 'search': return searchPage();
    default: return indexPage();
  }
}

// ---- index and settings -----------------------------------------------------

function indexPage() {
  const rem = read('reminders');
  const entries = [
    ['reminders', 'Reminders', remindersLine(rem.data, Date.now())],
    ['roadmaps', 'Roadmaps', 'Each project\'s phases: done, in progress, blocked'],
    ['usage', 'Usage', 'Cost and tokens: today, 7 days, 30 days'],
    ['docs', 'Docs', 'Markdown files of your repositories'],
    ['activity', 'Activity', 'What happened, newest first'],
    ['search', 'Search', 'Sessions, conversations and Markdown files'],
  ];
  const body = [h('nav', { class: 'entries' }, entries.map(([k, t, s]) => h('a', { href: '#/more/' + k, class: 'entry' }, icon(k === 'reminders' ? 'reminders' : k === 'search' ? 'search' : k),
    h('span', { class: 'main' }, h('span', { class: 'name', text: t }), h('span', { class: 'msg', text: s })), icon('next'))))];
  body.push(...settings());
  return { header: header('More'), body };
}

function settings() {
  const me = S.me || {};
  const lv = level();
  const help = helpText();
  const sw = switches(me, help, N.busy);
  const out = [];
  out.push(h('h2', { class: 'group', text: 'This phone' }),
    h('div', { class: 'card' }, h('b', { text: me.name || 'This phone' }), h('p', { class: 'sub', text: 'Connected to ' + S.pc + ' over your private network' }),
      h('div', { class: 'row spread' }, h('span', { text: 'This phone may ' + (PHONE_LEVELS[lv] || '').replace(/^A/, 'a') + '. Chosen on the computer, in the Phone panel.' }),
        h('b', { class: 'level', text: lv.charAt(0).toUpperCase() + lv.slice(1) }))));
  const toggle = (label, sub, st, onchange, keep) => h('label', { class: 'switch' + (st.disabled ? ' off' : '') },
    h('span', { class: 'main' }, h('span', { text: label }), sub ? h('small', { text: sub }) : null),
    h('input', { type: 'checkbox', role: 'switch', checked: st.on, disabled: st.disabled, 'data-keep': keep, onchange: (e) => onchange(e.target.checked) }));
  out.push(h('h2', { class: 'group', text: 'Notifications' }),
    h('div', { class: 'card' },
      toggle('Tell me when a session needs you', help || 'Sent to this phone\'s browser, encrypted so that only it can read them.', sw.needs, (on) => change(async () => {
        if (on) { if (!S.me.notified) await subscribe(); await setSwitches({ needs: true }); } else await unsubscribe();
      }), 'sw-needs'),
      toggle('Also when one is done', '', sw.done, (on) => change(() => setSwitches({ done: on })), 'sw-done'),
      toggle('Show Claude\'s question in notifications', 'Off: the session\'s name and its state only.', sw.text, (on) => change(() => setSwitches({ text: on })), 'sw-text'),
      N.error ? note(N.error, true) : null,
      me.notified ? [
        h('button', { class: 'btn', disabled: N.testing, text: N.testing ? 'Sending…' : 'Send a test notification', onclick: async () => {
          N.testing = true; N.testText = ''; redraw();
          try { const r = await call('push_test'); N.testText = (r && r.text) || ''; N.testBad = false; } catch (e) { N.testText = e.message; N.testBad = true; }
          N.testing = false; redraw();
        } }),
        h('small', { text: 'To see that they arrive on this phone.' }),
        N.testText ? note(N.testText, N.testBad) : null,
        h('p', { class: 'hint', text: 'You are told while nobody is at the computer: its window is not in front, or was not touched for two minutes.' }),
      ] : null));
  const setPref = (k, v) => {
    S.prefs = readPhonePrefs({ ...S.prefs, [k]: v });
    storeSet('bt-prefs', JSON.stringify(S.prefs));
    S.applyTheme();
    redraw();
  };
  const choice = (label, cur, opts, k) => h('div', { class: 'choice', role: 'radiogroup', 'aria-label': label }, h('span', { text: label }),
    h('div', { class: 'segs' }, opts.map(([v, t]) => h('button', { class: 'seg' + (cur === v ? ' cur' : ''), role: 'radio', 'aria-checked': cur === v ? 'true' : 'false', text: t, onclick: () => setPref(k, v) }))));
  out.push(h('h2', { class: 'group', text: 'How it looks' }),
    h('div', { class: 'card' },
      choice('Theme', S.prefs.theme, [['system', "Phone's"], ['dark', 'Dark'], ['light', 'Light']], 'theme'),
      choice('Console text', S.prefs.font, PHONE_FONTS, 'font')));
  out.push(h('button', { class: 'btn danger', text: 'Disconnect this phone', onclick: async () => {
    if (!confirm('Disconnect this phone from ' + S.pc + '? It has to be paired again to come back.')) return;
    try { await fetch('/api/leave', { method: 'POST', credentials: 'same-origin' }); } catch { /* ignored */ }
    S.leave();
  } }));
  return out;
}

// ---- reminders ---------------------------------------------------------------

// The add box keeps its element while the person types: the hint follows each
// key, and any other redraw while it has the focus rebuilds only the part
// below it, so typing (and a phone keyboard's composing) is never cut off.
function remindHintEl() {
  const hint = remindHint(M.remind, Date.now());
  return h('p', { class: 'hint remind-hint', id: 'remHint', 'data-kind': hint.kind }, hint.kind === 'date' ? [icon('calendar'), ' '] : null, hint.text);
}

function remindersRest(r, list, reply) {
  const out = [];
  if (reply && M.remindSaid) out.push(note(M.remindSaid, M.remindBad));
  if (list === undefined) out.push(readNote(r, 'the reminders'));
  else if (!Array.isArray(list) || !list.length) {
    out.push(note(reply ? 'Nothing to remember yet. Type above; a date in the text (Friday 10:00, 17 Nov) becomes its time.' : 'Nothing to remember yet.'));
  } else {
    const now = Date.now();
    for (const g of reminderGroups(list, now)) {
      const fold = g.key === 'done' ? folds.done : folds.reminders;
      const folded = fold.folded(g.key);
      out.push(h('button', { class: 'fold', 'data-bucket': g.key, 'aria-expanded': folded ? 'false' : 'true', onclick: () => { fold.toggle(g.key); redraw(); } },
        icon(folded ? 'unfold' : 'fold'), h('span', { text: g.name }), h('span', { class: 'counts', text: String(g.count) })));
      if (folded) continue;
      for (const x of g.items) {
        const tick = reply
          ? h('button', { class: 'tick' + (x.done ? ' on' : ''), 'aria-label': x.done ? 'Not done after all' : 'Done', onclick: async () => {
            try { await call('remind', { action: x.done ? 'undone' : 'done', id: x.id }); } catch (e) { M.remindSaid = e.message; M.remindBad = true; }
            r.stale(); redraw();
          } })
          : h('span', { class: 'tick' + (x.done ? ' on' : '') });
        const due = dueLabel(x, now);
        const from = x.from ? (x.sid ? h('a', { href: '#/s/' + enc(x.sid), text: x.from }) : x.from) : '';
        out.push(h('div', { class: 'frow', 'data-id': x.id }, tick, h('span', { class: 'main' }, h('span', { text: x.text }),
          h('small', {}, due ? h('span', { class: 'due ' + g.key, text: due }) : '', due && from ? ' · ' : '', from))));
      }
    }
  }
  if (!reply) out.push(h('p', { class: 'hint', text: 'This phone may only look. Add and tick off reminders on the computer, or give this phone the Reply level there.' }));
  return out;
}

// Redraws the part under the focused add box in place; false when the page
// is not the reminders page with its box focused (then the whole page is drawn).
export function redrawRemindersInPlace() {
  const box = document.activeElement;
  if (!box || !box.dataset || box.dataset.keep !== 'remind' || location.hash !== '#/more/reminders') return false;
  const rest = document.getElementById('remRest');
  const hint = document.getElementById('remHint');
  const btn = document.getElementById('remSend');
  if (!rest || !hint || !btn) return false;
  // The connection's state is shown around the page: a change there needs the whole page.
  const frame = document.querySelector('.frame');
  if (!frame || frame.classList.contains('offline') === online() || !!document.querySelector('.away') !== !!S.away) return false;
  const r = read('reminders');
  if (box.value !== M.remind) box.value = M.remind;
  hint.replaceWith(remindHintEl());
  btn.disabled = M.remindBusy;
  btn.textContent = M.remindBusy ? '…' : 'Remember';
  const list = r.get();
  rest.replaceWith(h('div', { id: 'remRest' }, remindersRest(r, list, mayReply(level()))));
  const sub = document.querySelector('header.top .titles .sub');
  if (sub) sub.textContent = remindersSub(list, Date.now());
  return true;
}

function remindersPage() {
  const r = read('reminders');
  const list = r.get();
  const body = [];
  const reply = mayReply(level());
  if (reply) {
    const send = async () => {
      const text = M.remind.trim();
      if (!text || M.remindBusy) return;
      M.remindBusy = true; redraw();
      try { const a = await call('remind', { action: 'add', text }); M.remind = ''; M.remindSaid = (a && a.said) || 'Kept on the computer.'; M.remindBad = false; } catch (e) { M.remindSaid = e.message; M.remindBad = true; }
      M.remindBusy = false; r.stale(); redraw();
    };
    body.push(h('div', { class: 'composer' },
      h('input', { 'data-keep': 'remind', placeholder: 'Something to remember', 'aria-label': 'Something to remember', value: M.remind,
        oninput: (e) => { M.remind = e.target.value; const el = document.getElementById('remHint'); if (el) el.replaceWith(remindHintEl()); },
        onkeydown: (e) => { if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); send(); } } }),
      h('button', { class: 'btn primary', id: 'remSend', disabled: M.remindBusy, text: M.remindBusy ? '…' : 'Remember', onclick: send })));
    body.push(remindHintEl());
  }
  body.push(h('div', { id: 'remRest' }, remindersRest(r, list, reply)));
  return { header: header('Reminders', remindersSub(list, Date.now()), '#/more'), body };
}

// ---- roadmaps, usage, activity -------------------------------------------------

function roadmapsPage() {
  const r = read('roadmaps');
  const cards = r.get();
  const list = Array.isArray(cards) ? cards : [];
  const names = list.map((c) => c.repo);
  const action = list.length > 1 ? h('button', { class: 'link', text: folds.roadmaps.allFolded(names) ? 'Open all' : 'Fold all',
    onclick: () => { folds.roadmaps.set(names, !folds.roadmaps.allFolded(names)); redraw(); } }) : null;
  const hd = header('Roadmaps', 'What is done and what is next, per project', '#/more', action);
  if (!cards) return { header: hd, body: readNote(r, 'the roadmaps') };
  if (!list.length) return { header: hd, body: note('No project of your workspaces has a roadmap.yaml.') };
  return { header: hd, body: list.map((c) => {
    const folded = folds.roadmaps.folded(c.repo);
    const inProg = (c.in_progress || []).slice(0, 4), next = (c.next_up || []).slice(0, 3);
    return h('div', { class: 'card' },
      h('button', { class: 'fold', 'aria-expanded': folded ? 'false' : 'true', onclick: () => { folds.roadmaps.toggle(c.repo); redraw(); } }, h('b', { text: c.project || baseName(c.repo) }), icon(folded ? 'unfold' : 'fold')),
      h('small', { text: roadmapLine(c) }), h('div', { class: 'meter' }, h('span', { style: { width: meterPct(c.pct_done) + '%' } })),
      folded ? null : (inProg.length || next.length) ? [
        ...inProg.map((t) => h('div', { class: 'task' }, h('span', { class: 'dot working' }), h('span', { class: 'mono', text: t.id }), ' ', t.title)),
        ...next.map((t) => h('div', { class: 'task' }, h('span', { class: 'dot' }), h('span', { class: 'mono', text: t.id }), ' ', t.title)),
      ] : note('Nothing in progress or next.'));
  }) };
}

function usagePage() {
  const r = read('usage');
  const u = r.get({ days: 7 });
  const hd = header('Usage', "Cost at API prices, from Claude's own records", '#/more');
  if (!u) return { header: hd, body: readNote(r, 'the usage') };
  const bars = usageBars(u.days);
  const body = [h('div', { class: 'figures' }, [['today', u.today], ['7 days', u.week], ['30 days', u.month]].map(([l, v]) => h('div', { class: 'figure' }, h('b', { text: moneyText(v) }), h('small', { text: l }))))];
  body.push(h('div', { class: 'bars', role: 'img', 'aria-label': 'Cost per day, last 7 days' }, bars.map((b) => h('div', { class: 'barcol' },
    h('div', { class: 'bar', style: { height: b.pct + '%' }, title: b.day + ': ' + moneyText(b.cost) }, b.top ? h('small', { text: moneyText(b.cost) }) : null),
    h('small', { class: 'wd', text: shortWeekday(b.day) })))));
  body.push(h('h2', { class: 'group', text: 'Sessions, last 7 days' }));
  for (const s of (u.sessions || []).slice(0, 12)) {
    body.push(h('div', { class: 'frow' }, h('span', { class: 'main', text: usageSessionName(s, S.rows, baseName) }), h('span', { text: (s.estimated ? 'about ' : '') + moneyText(s.cost) })));
  }
  body.push(h('p', { class: 'hint', text: 'Prices as of ' + u.prices_as_of + ". A session's agents are counted in." }));
  return { header: hd, body };
}

function activityPage() {
  const r = read('activity');
  const list = r.get();
  const hd = header('Activity', 'What happened, newest first', '#/more');
  if (!list) return { header: hd, body: readNote(r, 'the activity') };
  if (!list.length) return { header: hd, body: note('Nothing has happened yet.') };
  const now = Date.now();
  const body = [];
  let day = '';
  for (const e of [...list].sort((a, b) => (b.t || 0) - (a.t || 0))) {
    const d = dayLabel(e.t || 0, now);
    if (d !== day) { day = d; body.push(h('h2', { class: 'group', text: d })); }
    const lead = activityLead(e.kind);
    const inner = [lead === 'phone' ? icon('phone') : h('span', { class: 'dot ' + lead }),
      h('span', { class: 'main' }, h('span', { text: e.text || '' }), e.where && !String(e.text || '').includes(e.where) ? h('small', { text: e.where }) : null),
      h('small', { class: 'age', text: clock(e.t || 0) })];
    body.push(e.sid ? h('a', { class: 'frow', href: '#/s/' + enc(e.sid) }, inner) : h('div', { class: 'frow' }, inner));
  }
  return { header: hd, body };
}

// ---- docs -------------------------------------------------------------------

function docsList(roots, search) {
  const out = [];
  const searching = !!search.trim();
  for (const root of roots) {
    const d = docsRoot(root, search, M.wholeRoots.has(root.root));
    if (!d) continue;
    const folded = !searching && folds.docs.folded(root.root);
    out.push(h('button', { class: 'fold', 'aria-expanded': folded ? 'false' : 'true', disabled: searching, onclick: () => { folds.docs.toggle(root.root); redraw(); } },
      icon(folded ? 'unfold' : 'fold'), h('span', { text: d.name }), h('small', { text: ' ' + d.count + (d.cut ? '+' : '') })));
    if (folded) continue;
    for (const f of d.files) out.push(h('a', { class: 'file', href: docHref(root.root, f.path) }, icon('docs'), h('span', { class: 'mono', text: shownPath(f.path) })));
    if (d.showAll) out.push(h('button', { class: 'link', text: d.showAll, onclick: () => { M.wholeRoots.add(root.root); redraw(); } }));
  }
  return out;
}

function textHits(res) {
  return (res && res.files || []).map((f) => h('a', { class: 'file hit', href: docHref(f.root, f.path) },
    h('span', { class: 'mono', text: shownPath(f.path) }),
    h('small', { text: f.name + (f.total > (f.hits || []).length ? ' · ' + f.total + ' places' : '') }),
    (f.hits || []).slice(0, 2).map((x) => h('small', { class: 'snip', text: x.snippet || x.text || '' }))));
}

function later(which, value, set) {
  clearTimeout(M[which]);
  M[which] = setTimeout(() => { set(value); redraw(); }, 350);
}

function docsPage() {
  const r = read('docs');
  const roots = r.get();
  const list = Array.isArray(roots) ? roots : [];
  const names = list.map((x) => x.root);
  const action = list.length > 1 ? h('button', { class: 'link', text: folds.docs.allFolded(names) ? 'Open all' : 'Fold all', onclick: () => { folds.docs.set(names, !folds.docs.allFolded(names)); redraw(); } }) : null;
  const hd = header('Docs', 'Markdown files of your sessions\' repositories', '#/more', action);
  const body = [h('input', { class: 'search', type: 'search', placeholder: 'Search names and text', 'aria-label': 'Search the Markdown files', 'data-keep': 'docs-search', value: M.docsSearch,
    oninput: (e) => { M.docsSearch = e.target.value; later('docsTimer', e.target.value, (v) => { M.docsQuery = v; }); } })];
  if (!roots) { body.push(readNote(r, 'the Markdown files')); return { header: hd, body }; }
  const files = docsList(list, M.docsQuery);
  body.push(...(files.length ? files : [note(docsEmpty(list, M.docsQuery))]));
  if (M.docsQuery.trim().length >= 2) {
    const sr = read('doc_search');
    const res = sr.get({ query: M.docsQuery.trim() });
    body.push(h('h2', { class: 'group', text: 'In the text' }));
    if (!res) body.push(readNote(sr, 'the text'));
    else body.push(...((res.files || []).length ? textHits(res) : [note('Nothing found in the text.')]));
  }
  return { header: hd, body };
}

function docPage(route) {
  const r = read('doc');
  const d = r.get({ root: route.root, path: route.path });
  const roots = read('docs').data;
  const rootName = (Array.isArray(roots) && roots.find((x) => x.root === route.root) || {}).name || baseName(route.root);
  const folder = route.path.split('/').slice(0, -1).join('/');
  const hd = h('header', { class: 'top sub' }, h('a', { href: '#/more/docs', class: 'back', 'aria-label': 'Back' }, icon('back')),
    h('div', { class: 'titles' }, h('h1', { class: 'mono', text: shownPath(baseName(route.path)) }), h('div', { class: 'sub', text: [rootName, shownPath(folder)].filter(Boolean).join(' / ') })));
  if (!d) return { header: hd, body: readNote(r, 'the document') };
  const doc = h('div', { class: 'md doc', html: d.html || '' });
  for (const img of doc.querySelectorAll('img')) {
    const src = img.getAttribute('src') || '';
    img.removeAttribute('src');
    const alt = img.getAttribute('alt') || '';
    const p = pictureSource(src, route.path);
    if (p.kind !== 'local') { img.replaceWith(h('span', { class: 'chip', text: alt || 'picture' })); continue; }
    const key = route.root + '\n' + p.path;
    const have = pictures.get(key);
    if (have) { img.src = have; continue; }
    call('doc_image', { root: route.root, path: p.path }).then((x) => { pictures.set(key, x.uri); img.src = x.uri; },
      () => { pictures.drop(key); img.replaceWith(h('span', { class: 'chip', text: alt || p.path })); });
  }
  doc.addEventListener('click', (e) => {
    const a = e.target.closest && e.target.closest('a');
    if (!a) return;
    e.preventDefault();
    const t = linkTarget(a.getAttribute('href'), route.path);
    if (t.kind === 'doc') go(docHref(route.root, t.path));
    else if (t.kind === 'outside' && /^https?:/.test(t.url)) window.open(t.url, '_blank', 'noopener,noreferrer');
    else if (t.kind === 'anchor') document.getElementById(t.anchor)?.scrollIntoView();
  });
  const body = [d.truncated ? note('This file is very long: its start is shown.') : null, doc,
    d.modified_ms ? h('p', { class: 'hint', text: 'Changed ' + moment(d.modified_ms) + '.' }) : null];
  return { header: hd, body };
}

// ---- search -------------------------------------------------------------------

function searchPage() {
  const hd = header('Search', 'Sessions, conversations and Markdown files', '#/more');
  const body = [h('input', { class: 'search', type: 'search', placeholder: 'Sessions, conversations, Markdown', 'aria-label': 'Search everywhere', 'data-keep': 'search-all', value: M.search,
    oninput: (e) => { M.search = e.target.value; later('searchTimer', e.target.value, (v) => { M.searchQuery = v; }); redraw(); } })];
  const q = M.search.trim();
  if (q.length < 2) { body.push(note('Type two letters or more. Sessions, what was said in them, and Markdown files are searched.')); return { header: hd, body }; }
  let any = false;
  const sessions = searchSessions(S.rows, S.earlier, q);
  if (sessions.length) {
    any = true;
    body.push(h('h2', { class: 'group', text: 'Sessions' }), ...sessions.map((r) => h('a', { class: 'srow', href: '#/s/' + enc(r.id) },
      h('span', { class: 'dot ' + stateClass(r.status) }),
      h('span', { class: 'main' }, h('span', { class: 'name', text: r.name }),
        h('span', { class: 'place', text: [r.ws, r.folder].filter(Boolean).join(' / ') + ' · ' + (r.earlier ? moment(r.at || 0) : statusWord(r.status)) })))));
  }
  const sq = M.searchQuery.trim();
  let waiting = false;
  if (sq.length >= 2) {
    const sr = read('search');
    const res = sr.get({ query: sq });
    const hits = Array.isArray(res) ? res : (res && res.sessions) || [];
    if (sr.error || hits.length) {
      any = any || hits.length > 0;
      body.push(h('h2', { class: 'group', text: 'Conversations' }));
      if (sr.error) body.push(note(sr.error, true));
      for (const x of hits) {
        body.push(h('a', { class: 'file hit', href: '#/s/' + enc(x.id) }, h('span', { class: 'name', text: x.title || baseName(x.cwd) }),
          h('small', { text: baseName(x.cwd) + ' · ' + moment(x.modified_ms || 0) + (x.total > (x.hits || []).length ? ' · ' + x.total + ' places' : '') }),
          (x.hits || []).slice(0, 2).map((k) => h('small', { class: 'snip', text: (k.role === 'user' || k.role === 'you' ? 'You' : 'Claude') + ': ' + (k.snippet || '') }))));
      }
    }
    if (res === undefined && !sr.error) waiting = true;
    const dr = read('docs');
    const roots = dr.get();
    const ds = read('doc_search');
    const dres = ds.get({ query: sq });
    if (roots === undefined || dres === undefined) waiting = waiting || (!dr.error && !ds.error);
    const names = searchDocNames(Array.isArray(roots) ? roots : [], sq);
    const seen = new Set(names.map((n) => n.root + '\n' + n.path));
    const textFiles = ((dres && dres.files) || []).filter((f) => !seen.has(f.root + '\n' + f.path)).slice(0, 8);
    if (names.length || textFiles.length) {
      any = true;
      body.push(h('h2', { class: 'group', text: 'Markdown files' }),
        ...names.map((n) => h('a', { class: 'file', href: docHref(n.root, n.path) }, icon('docs'), h('span', { class: 'mono', text: n.path }))),
        ...textHits({ files: textFiles }));
    }
  } else waiting = true;
  if (waiting) body.push(note(online() ? 'Searching the computer…' : 'Not connected to ' + S.pc + '.'));
  else if (!any) body.push(note('Nothing found.'));
  return { header: hd, body };
}

export { filterRows };
