// The session list and the two start forms.
import { h, icon, note } from './phone-dom.js';
import { S, online, level, redraw, call, read, readNote, go, clock } from './phone-state.js';
import { FoldStore, ageText, statusWord } from './lists-model.js';
import {
  headerLine, activeList, allList, rowSecondLine, START_MODES, START_MODELS, VORN_MODELS,
  settleForm, startArgs, canStart, vornCheck, placeText, earlierAt,
} from './phone-list-model.js';
import { stateClass } from './phone-session-model.js';
import { offer } from './phone-notify.js';

const L = { segment: 'active', searchOpen: false, search: '', expanded: new Set() };
const fold = new FoldStore('bt-fold-workspaces', 'open');

export function sessionRow(r, extra) {
  const now = Date.now();
  const right = r.running || r.earlier ? ageText(r.at || 0, now) : statusWord(r.status);
  return h('a', { href: '#/s/' + encodeURIComponent(r.id), class: 'srow ' + stateClass(r.status) + (r.unread ? ' unread' : '') },
    h('span', { class: 'dot ' + stateClass(r.status), title: statusWord(r.status) }),
    h('span', { class: 'main' },
      h('span', { class: 'name' }, r.name || 'Session',
        r.browser ? h('span', { class: 'tag' + (r.browser === 'busy' ? ' busy' : ''), text: 'browser',
          title: r.browser === 'busy' ? "Claude is using this session's browser right now" : 'This session has its browser open' }) : null),
      rowSecondLine(r) ? h('span', { class: 'msg', text: rowSecondLine(r) }) : null,
      r.bg ? h('span', { class: 'bg', text: r.bg }) : null,
      h('span', { class: 'place', text: [r.ws, r.folder].filter(Boolean).join(' / ') })),
    h('span', { class: 'side' }, h('span', { class: 'age', text: extra || right }),
      r.unread ? h('span', { class: 'badge', text: String(r.unread) }) : null));
}

export function listView() {
  const header = h('header', { class: 'top' },
    h('div', { class: 'titles' }, h('h1', { text: S.pc }), h('div', { class: 'sub', text: headerLine(S.conn.state, S.rowsAt, clock) })),
    h('button', { class: 'iconbtn', 'aria-label': 'Search sessions', onclick: () => {
      L.searchOpen = !L.searchOpen;
      if (!L.searchOpen) L.search = '';
      redraw();
      if (L.searchOpen) document.querySelector('[data-keep="list-search"]')?.focus();
    } }, icon('search')));
  const seg = (key, label) => h('button', { class: 'seg' + (L.segment === key ? ' cur' : ''), 'aria-pressed': L.segment === key ? 'true' : 'false', text: label,
    onclick: () => { L.segment = key; redraw(); } });
  const body = [offer(), h('div', { class: 'segs' }, seg('active', 'Active'), seg('all', 'All'))];
  if (L.searchOpen) {
    body.push(h('input', { class: 'search', type: 'search', placeholder: 'Search sessions', 'data-keep': 'list-search', value: L.search,
      oninput: (e) => { L.search = e.target.value; redraw(); } }));
  }
  const list = h('div', { class: 'list' + (online() ? '' : ' grey') });
  if (L.segment === 'active') {
    const a = activeList(S.rows, S.earlier, L.search);
    if (a.empty) list.append(note(a.empty));
    for (const g of a.groups || []) list.append(h('h2', { class: 'group ' + g.key, text: g.label }), ...g.rows.map((r) => sessionRow(r)));
  } else {
    const a = allList(S.rows, S.earlier, L.search, fold, L.expanded);
    if (a.empty) list.append(note(a.empty));
    if (a.foldAll) {
      list.append(h('button', { class: 'link', text: a.foldAll, onclick: () => { fold.set(a.groups.map((g) => g.ws), a.foldAll === 'Fold all'); redraw(); } }));
    }
    for (const g of a.groups || []) {
      list.append(h('button', { class: 'fold' + (g.marked ? ' marked' : ''), 'aria-expanded': g.folded ? 'false' : 'true',
        onclick: () => { fold.toggle(g.ws); redraw(); } },
      icon(g.folded ? 'unfold' : 'fold'), h('span', { class: 'ws', text: g.ws || 'Other' }),
      g.folded && g.counts ? h('span', { class: 'counts', text: g.counts }) : null));
      if (g.folded) continue;
      list.append(...g.rows.map((r) => sessionRow(r)));
      if (g.earlierHeading) list.append(h('h3', { class: 'sub', text: 'Earlier sessions' }));
      list.append(...g.earlier.map((r) => sessionRow(r)));
      if (g.more) {
        list.append(h('button', { class: 'link', text: g.more, onclick: () => {
          if (L.expanded.has(g.ws)) L.expanded.delete(g.ws); else L.expanded.add(g.ws);
          redraw();
        } }));
      }
    }
  }
  body.push(list);
  if (level() === 'full' && online()) body.push(h('a', { href: '#/new', class: 'fab', 'aria-label': 'New session' }, icon('plus'), h('span', { text: 'New' })));
  return { header, body };
}

// ---- new session ------------------------------------------------------------

const F = { place: '', template: '', mode: 'default', model: '', prompt: '', busy: false, error: '' };
const V = { what: '', name: '', parent: '', model: 'auto', busy: false, error: '' };

function select(label, value, options, onchange, keep) {
  return h('label', { class: 'field' }, h('span', { text: label }),
    h('select', { 'data-keep': keep, onchange: (e) => onchange(e.target.value) },
      options.map(([v, t]) => h('option', { value: v, selected: v === value, text: t }))));
}

function subHeader(title, back, backText, second) {
  return h('header', { class: 'top sub' },
    h('a', { href: back, class: 'back', 'aria-label': backText || 'Back' }, icon('back'), backText ? h('span', { text: backText }) : null),
    h('div', { class: 'titles' }, h('h1', { text: title }), second ? h('div', { class: 'sub', text: second }) : null));
}
export { subHeader };

export function newView() {
  const header = h('header', { class: 'top sub' }, h('div', { class: 'titles' }, h('h1', { text: 'New session' })),
    h('a', { href: '#/', class: 'link', text: 'Cancel' }));
  const body = [h('p', {}, h('a', { href: '#/new/vorn', class: 'link', text: 'Vorn mode' }), ' ',
    h('span', { class: 'hint', text: 'Not a developer? Start a project in vorn mode: say what you want, approve a plan, and Claude builds it step by step.' }))];
  const places = read('places').get();
  const templates = read('templates').get();
  if (!places) { body.push(readNote(read('places'), 'the folders')); return { header, body }; }
  settleForm(F, places, templates);
  const tpl = (templates || []).find((t) => t.id === F.template);
  if (!F.template) body.push(select('Where', F.place, places.map((p) => [p.path, placeText(p)]), (v) => { F.place = v; redraw(); }, 'new-where'));
  if (templates && templates.length) {
    body.push(select('Template', F.template, [['', 'None'], ...templates.map((t) => [t.id, t.name])], (v) => { F.template = v; redraw(); }, 'new-template'));
  }
  if (tpl) body.push(h('p', { class: 'hint', text: 'Starts as saved on the computer: ' + tpl.summary + '.' }));
  else {
    body.push(select('Starts in', F.mode, START_MODES, (v) => { F.mode = v; }, 'new-mode'));
    body.push(select('Model', F.model, START_MODELS, (v) => { F.model = v; }, 'new-model'));
  }
  body.push(h('label', { class: 'field' }, h('span', { text: 'First message' }),
    h('textarea', { 'data-keep': 'new-prompt', rows: '4', value: F.prompt,
      placeholder: tpl && tpl.prompt ? "Leave empty to send the template's own first message" : 'What should Claude do? (optional)',
      oninput: (e) => { F.prompt = e.target.value; } })));
  if (F.error) body.push(note(F.error, true));
  body.push(h('button', { class: 'btn primary', disabled: !canStart(F), text: F.busy ? 'Starting on the computer…' : 'Start', onclick: async () => {
    F.busy = true; F.error = ''; redraw();
    try {
      const r = await call('start', startArgs(F));
      F.prompt = '';
      F.busy = false;
      go(r && r.session ? '#/s/' + encodeURIComponent(r.session) : '#/');
    } catch (e) { F.error = e.message; F.busy = false; redraw(); }
  } }));
  body.push(h('p', { class: 'hint', text: 'The session starts on the computer, in a console of Brambletide, and appears there too.' }));
  const place = !F.template && places.find((p) => p.path === F.place);
  if (place) {
    const rows = earlierAt(S.earlier, place);
    if (rows.length) {
      body.push(h('h2', { class: 'group', text: 'Earlier sessions in ' + (place.folder || place.ws) }));
      body.push(...rows.map((r) => sessionRow({ ...r, status: 'exited' }, ageText(r.at || 0, Date.now()) + ' · tap to read or resume')));
    }
  }
  return { header, body };
}

export function newVornView() {
  const header = h('header', { class: 'top sub' }, h('div', { class: 'titles' }, h('h1', { text: 'New project in vorn mode' })),
    h('a', { href: '#/new', class: 'link', text: 'Cancel' }));
  const body = [h('p', { class: 'hint' }, 'Say what you want. Claude asks a few questions, writes a plan for you to approve, then builds it one small step at a time. ',
    h('u', { text: 'You never have to read code.' }))];
  body.push(h('label', { class: 'field' }, h('span', { text: 'What do you want to make?' }),
    h('textarea', { 'data-keep': 'vorn-what', rows: '4', value: V.what,
      placeholder: 'For example: a place where my family keeps our recipes, with photos, that works on our phones', oninput: (e) => { V.what = e.target.value; } })));
  body.push(h('label', { class: 'field' }, h('span', { text: 'Its name' }),
    h('input', { 'data-keep': 'vorn-name', maxlength: '80', placeholder: 'e.g. Recipe box', value: V.name, oninput: (e) => { V.name = e.target.value; } })));
  const places = read('places').get();
  const roots = (places || []).filter((p) => !p.folder);
  if (!places) body.push(readNote(read('places'), 'the folders'));
  else {
    if (!roots.some((p) => p.path === V.parent) && roots.length) V.parent = roots[0].path;
    body.push(select('Keep it in', V.parent, roots.map((p) => [p.path, p.ws]), (v) => { V.parent = v; }, 'vorn-parent'));
  }
  body.push(select('Which Claude does the work', V.model, VORN_MODELS, (v) => { V.model = v; }, 'vorn-model'));
  if (V.error) body.push(note(V.error, true));
  body.push(h('button', { class: 'btn primary', disabled: V.busy || !roots.length, text: V.busy ? 'Starting on the computer…' : 'Start', onclick: async () => {
    const c = vornCheck(V);
    if (c.error) { V.error = c.error; redraw(); return; }
    V.busy = true; V.error = ''; redraw();
    try {
      const r = await call('vorn_new', c.args);
      V.what = ''; V.name = ''; V.busy = false;
      go(r && r.session ? '#/s/' + encodeURIComponent(r.session) + '/board' : '#/');
    } catch (e) { V.error = e.message; V.busy = false; redraw(); }
  } }));
  body.push(h('p', { class: 'hint', text: 'The project is made on the computer and Claude starts there; its board opens here.' }));
  return { header, body };
}
