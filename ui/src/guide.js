// The feature guide in Settings' Guide tab, and the what's-new dialog shown
// once after an update and on request.
import { $, el } from './ui-kit.js';
import { currentKeys } from './actions-model.js';
import { P, PAGE, IS_MAIN, rail, settings, saveSoon } from './page.js';
import { openSettings } from './settings.js';

// The guide's texts are read when the guide or a what's-new note is first
// shown, not as the page starts.
let model = null;
const guideModel = () => (model ||= import('./guide-model.js'));

const filler = ({ fillGuide }) => (t) => fillGuide(t, {
  keys: (id) => currentKeys(id, settings().keymap || {}),
  place: (p) => (rail ? rail.place(p) : 0),
});

// Texts are filled in and made HTML-safe by the model; <b> is the page's own.
const html = (tag, attrs, safe) => { const n = el(tag, attrs); n.innerHTML = safe; return n; };

export async function drawGuide() {
  const m = await guideModel();
  const list = $('guideList');
  const v = m.guideView($('guideFilter').value, filler(m));
  list.replaceChildren();
  if (v.none) { list.append(el('div', { class: 'hint' }, v.none)); return; }
  const entry = (e, head) => html('div', { class: 'guideentry' },
    `<b>${head ? `${e.name} - ${e.area}` : e.name}</b><div>${e.what}</div><div class="hint">${e.how}</div>`);
  if (v.groups) {
    for (const g of v.groups) {
      list.append(html('h4', {}, g.area));
      for (const e of g.entries) list.append(entry(e, false));
    }
    return;
  }
  for (const e of v.hits) list.append(entry(e, true));
}

function showWhatsNew({ whatsNewTitle }, entries) {
  if (!entries.length) return;
  const d = $('dlgWhatsNew');
  const box = d.querySelector('.dlg');
  const list = el('div', { id: 'wnList' });
  for (const v of entries) {
    if (entries.length > 1) list.append(el('h3', {}, `Version ${v.version}`));
    list.append(el('ul', {}, ...v.items.map((it) => el('li', {}, el('b', {}, it.title), el('div', {}, it.text)))));
  }
  box.replaceChildren(el('h2', { id: 'wnTitle' }, whatsNewTitle(entries)), list, el('div', { class: 'actions' },
    el('button', { type: 'button', id: 'wnGuide', title: 'What each panel can do, with a search box',
      onclick: () => { d.close(); openSettings('guide'); } }, 'Open the feature guide'),
    el('button', { type: 'button', class: 'primary', 'data-close': '' }, 'Got it')));
  if (!d.open) d.showModal();
}

export async function whatsNewOfThisVersion() {
  const m = await guideModel();
  showWhatsNew(m, m.thisVersionNotes(m.WHATS_NEW, P.info && P.info.version));
}

// At start: what changed since the version last seen, unless this is the first run.
export function noteVersion() {
  const version = P.info && P.info.version;
  if (!IS_MAIN || !version || settings().seenVersion === version) return;
  const seen = settings().seenVersion;
  if (!P.firstRun) guideModel().then((m) => showWhatsNew(m, m.chooseWhatsNew(m.WHATS_NEW, seen, version)));
  settings().seenVersion = version;
  saveSoon();
}

export function bindGuide() {
  $('guideFilter').addEventListener('input', drawGuide);
  $('setWhatsNew').addEventListener('click', whatsNewOfThisVersion);
  PAGE.drawGuide = drawGuide;
  PAGE.whatsNew = whatsNewOfThisVersion;
}
