// The header bar over the active session's console: its name, place and
// state, its buttons and menus, and folding buttons away when it is narrow.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { nextSession, short8, lastComponent, NO_HOOKS_TEXT, NO_HOOKS_CAUSE } from './sessions.js';
import { activeShown } from './lists.js';
import { barTexts } from './header-bar-model.js';
import { alsoOpenText } from './phone-texts.js';
import { P, PAGE, IS_MAIN, banner, rail, records, active, facts, log, openUrl, redraw, saveSoon } from './page.js';
import { checkRemote } from './session-facts.js';
import { toggleDetails } from './session-tools.js';
import { drawBarUsage } from './guard.js';
import { select, startRecord, closeSession, renameSession } from './session-life.js';
import { drawRunMenu, readTemplates } from './new-session.js';
import { drawShellsButton } from './shells.js';

// The session the bar was last drawn for (none while the bar is hidden).
let barFor = null;

export function drawBar() {
  // A follower shows no console: its main area keeps the empty state.
  const r = IS_MAIN ? active() : null;
  const viewOpen = !!document.querySelector('main > .view:not(.hidden)');
  $('work').classList.toggle('hidden', viewOpen);
  $('bar').classList.toggle('hidden', !r || viewOpen);
  $('empty').classList.toggle('hidden', !!r);
  // The bar is drawn again whenever any console's state changes: its menu closes only when the
  // bar goes or shows another session, not under the person's pointer while they choose.
  const shown = r && !viewOpen ? r.id : null;
  if (shown !== barFor) $('moreMenu').classList.add('hidden');
  barFor = shown;
  if (!r) return;
  const f = facts(r.id);
  const t = barTexts(r, f, records().filter((x) => x.id !== r.id && x.status === 'needs'));
  const next = $('btnNext');
  next.classList.toggle('hidden', !t.next);
  if (t.next) {
    next.textContent = t.next.text;
    next.title = t.next.title;
  }
  $('barDot').className = 'dot st-' + r.status;
  $('barTitle').textContent = t.title;
  $('barSub').replaceChildren(el('span', { class: 'subhead' }, t.subHead), el('span', { class: 'subtail' }, t.subTail));
  $('barSub').title = t.sub;
  const onPhones = (P.phoneLooking && r && P.phoneLooking.get(r.id)) || [];
  $('barPhone').textContent = alsoOpenText(onPhones);
  $('barPhone').classList.toggle('hidden', !onPhones.length);
  $('barRemote').classList.toggle('hidden', !f.remote);
  $('btnRemoteOpen').disabled = !(f.remote && f.remote.url);
  const st = $('barState');
  st.className = 'state st-' + r.status + (f.noHooks ? ' unknown' : '');
  st.textContent = f.noHooks ? NO_HOOKS_TEXT : t.state;
  st.title = f.noHooks ? NO_HOOKS_CAUSE : t.stateTitle;
  drawBarUsage(r.id);
  const bg = $('barBg');
  bg.classList.toggle('hidden', !t.bg);
  if (t.bg) { bg.textContent = t.bg.text; bg.title = t.bg.tip; }
  const resume = $('btnResume');
  resume.classList.toggle('hidden', !t.resume.shown);
  resume.textContent = t.resume.text;
  $('btnClose').textContent = t.close;
  $('btnWorkers').classList.toggle('hidden', !t.workers.shown);
  $('btnWorkers').textContent = t.workers.text;
  PAGE.browserPane?.drawButton(r.id);
  if (PAGE.shellDock) drawShellsButton(r.id);
  foldBar();
}

const FOLDABLE = ['barUsage', 'barPhone', 'btnCode', 'btnDetails', 'btnBrowser', 'btnWorkers', 'btnShells', 'btnChanges', 'btnPlan', 'barRemote', 'barBg', 'barState'];
export function foldBar() {
  const bar = $('bar');
  for (const id of FOLDABLE) $(id).classList.remove('tucked');
  const title = $('barTitle');
  const tooWide = () => bar.scrollWidth > bar.clientWidth + 1 || (title.clientWidth < 220 && title.clientWidth < title.scrollWidth);
  for (const id of FOLDABLE) {
    if (!tooWide()) break;
    const n = $(id);
    if (n.classList.contains('hidden')) continue;
    n.classList.add('tucked');
  }
  const tucked = $('barTucked');
  tucked.innerHTML = '';
  const buttons = FOLDABLE.filter((id) => id.startsWith('btn') && $(id).classList.contains('tucked'));
  for (const id of buttons) {
    const b = $(id);
    tucked.appendChild(el('button', { title: b.title, onclick: () => { $('moreMenu').classList.add('hidden'); b.click(); } }, b.textContent || b.getAttribute('aria-label') || b.title));
  }
  if (buttons.length) tucked.appendChild(el('hr'));
}

// The details drawer as the stored state left it.
export function showInspector() {
  $('inspector').classList.toggle('hidden', !P.state.ui.inspector);
  $('btnDetails').classList.toggle('on', !!P.state.ui.inspector);
}

export function bindBar() {
  $('btnNext').addEventListener('click', () => { const n = nextSession(records(), P.state.activeId); if (n) select(n.id); });
  $('btnResume').addEventListener('click', () => {
    const r = active();
    if (!r) return;
    const before = activeShown([r], P.unreadOnly).length > 0;
    startRecord(r, { resume: true });
    if (!before && rail.state.panel === 'all') rail.show('active');
  });
  $('btnClose').addEventListener('click', () => { if (P.state.activeId) closeSession(P.state.activeId); });
  $('btnRemoteOpen').addEventListener('click', () => { const f = facts(P.state.activeId); if (f.remote && f.remote.url) openUrl(f.remote.url); });
  $('btnRemoteOff').addEventListener('click', () => remoteOff());
  $('btnDetails').addEventListener('click', () => toggleDetails());
  $('btnCode').addEventListener('click', async () => {
    const r = active();
    if (!r) return;
    let places = [];
    try { places = await invoke('code_places', { cwd: r.cwd }); } catch { places = []; }
    if (!Array.isArray(places) || !places.length) { banner.show('That folder is gone.'); return; }
    // The code view itself comes with its own part of the page.
    if (places.length === 1) { PAGE.openCode && PAGE.openCode(places[0]); return; }
    const m = $('codeMenu');
    m.innerHTML = '';
    for (const p of places) {
      m.appendChild(el('button', { title: p.path || '', onclick: () => { m.classList.add('hidden'); PAGE.openCode && PAGE.openCode(p); } },
        p.name || lastComponent(p.path), p.git === false ? el('span', { class: 'hint' }, ' the whole folder') : null));
    }
    m.classList.remove('hidden');
  });
  // The templates folder may be edited by hand, so the menu reads it each time it opens.
  $('btnRun').addEventListener('click', (e) => {
    e.stopPropagation();
    const menu = $('runMenu');
    if (!menu.classList.contains('hidden')) { menu.classList.add('hidden'); return; }
    drawRunMenu();
    menu.classList.remove('hidden');
    readTemplates().then(() => { if (!menu.classList.contains('hidden')) drawRunMenu(); });
  });
  $('btnMore').addEventListener('click', (e) => {
    e.stopPropagation();
    const m = $('moreMenu');
    const r = active();
    if (!r) return;
    $('morePin').textContent = r.pinned ? 'Unpin' : 'Pin to the top';
    $('moreTries').classList.toggle('hidden', !r.group);
    $('moreWorkers').classList.toggle('hidden', !P.models.length);
    $('moreWorkers').textContent = r.workers ? 'Stop handing work to other models' : 'Let Claude hand work to other models';
    m.classList.toggle('hidden');
    if (!m.classList.contains('hidden')) m.querySelector('button:not(.hidden)')?.focus();
  });
  $('moreMenu').addEventListener('keydown', (e) => {
    const items = [...$('moreMenu').querySelectorAll('button')].filter((b) => !b.classList.contains('hidden'));
    const at = items.indexOf(document.activeElement);
    if (e.key === 'ArrowDown') { e.preventDefault(); items[(at + 1) % items.length].focus(); }
    if (e.key === 'ArrowUp') { e.preventDefault(); items[(at - 1 + items.length) % items.length].focus(); }
    if (e.key === 'Escape') { e.preventDefault(); $('moreMenu').classList.add('hidden'); }
  });
  document.addEventListener('click', (e) => {
    if (!$('moreMenu').contains(e.target)) $('moreMenu').classList.add('hidden');
    if (!$('runMenu').contains(e.target) && e.target !== $('btnRun')) $('runMenu').classList.add('hidden');
    if (!$('codeMenu').contains(e.target) && e.target !== $('btnCode')) $('codeMenu').classList.add('hidden');
  });
  $('moreMenu').addEventListener('click', (e) => {
    const b = e.target.closest('[data-more]');
    if (!b) return;
    $('moreMenu').classList.add('hidden');
    const r = active();
    if (!r) return;
    switch (b.dataset.more) {
      case 'unread': r.unread = Math.max(1, r.unread || 0); P.marked.add(r.id); break;
      case 'pin': r.pinned = !r.pinned; break;
      case 'rename': renameSession(r.id); return;
      case 'compose': PAGE.compose?.open(); return;
      case 'localHistory': PAGE.openLocalHistory?.(r.cwd); return;
      case 'tries': PAGE.openTries?.(r); return;
      case 'workers': {
        r.workers = !r.workers;
        invoke('workers_allow', { id: r.id, on: r.workers }).catch((err) => log('warn', 'workers: ' + errText(err)));
        log('info', `workers ${short8(r.id)}: ${r.workers ? 'on' : 'off'}`);
        const names = P.models.map((m) => m.name).join(', ') || 'the other models';
        banner.show(r.workers ? `Claude may now ask ${names} questions and give them tasks to read through. Say so in your prompt if you want it to.` : 'Claude no longer hands work to other models in this session.', 'warn', 7000);
        break;
      }
      default: return;
    }
    redraw();
    saveSoon();
  });
  new ResizeObserver(() => { if (active()) foldBar(); }).observe($('bar'));
}

export function remoteOff() {
  const r = active();
  if (!r) return;
  const f = facts(r.id);
  if (!f.remote) { banner.show('Remote Control is not on in this session.'); return; }
  if (!r.running) { banner.show('This session runs in a plain terminal - type /remote-control there and choose Disconnect.'); return; }
  if (r.status !== 'idle' && r.status !== 'done') { banner.show('Claude is busy in this session - turn Remote Control off when it is waiting for a prompt.'); return; }
  for (const v of document.querySelectorAll('main > .view')) v.classList.add('hidden');
  invoke('session_write', { id: r.id, data: '/remote-control\r' }).catch(() => {});
  P.consoles.get(r.id)?.focus();
  banner.show("Claude's Remote Control panel is open in the console - choose Disconnect there.", 'warn', 9000);
  for (const s of [3, 8, 20, 45]) setTimeout(() => checkRemote(r.id), s * 1000);
}
