// The commit message dialog: shows one commit's message and, when the
// commit is not pushed yet, saves a new one (which re-creates the newer
// commits of the branch).
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { rewordInfo, savingText, busyText } from './reword-model.js';

let activity = () => {};
let target = null;
let saving = false;
let parts = null;

function setBusy(on, text = '') {
  parts.busy.classList.toggle('hidden', !on);
  parts.busyText.textContent = text;
  parts.save.disabled = on;
  parts.cancel.disabled = on;
  parts.text.readOnly = on || !target || target.pushed;
}

// Once, by the spine: the page's activity function (kind, text, repository).
export function installReword(addActivity) {
  activity = addActivity;
  const d = $('dlgReword');
  const box = d.querySelector('.dlg');
  parts = {
    info: el('p', { class: 'hint', id: 'rewordInfo' }),
    text: el('textarea', { id: 'rewordText', rows: 6 }),
    error: el('div', { class: 'err', id: 'rewordError' }),
    busy: el('div', { class: 'busy hidden', id: 'rewordBusy' }),
    busyText: el('span'),
    cancel: el('button', { type: 'button', id: 'rewordCancel' }, 'Cancel'),
    save: el('button', { type: 'button', class: 'primary', id: 'rewordSave' }, 'Save message'),
  };
  parts.busy.append(el('span', { class: 'spinner' }), parts.busyText);
  box.append(el('h2', {}, 'Commit message'), parts.info, parts.text, parts.error, parts.busy,
    el('div', { class: 'actions' }, parts.cancel, parts.save));
  parts.cancel.addEventListener('click', () => { if (!saving) d.close(); });
  parts.save.addEventListener('click', () => save());
  parts.text.addEventListener('keydown', (e) => { if (e.key === 'Enter' && e.ctrlKey) { e.preventDefault(); save(); } });
  d.addEventListener('cancel', (e) => { if (saving) e.preventDefault(); });
}

export function openReword(t) {
  const d = $('dlgReword');
  target = t.pushed ? null : t;
  parts.text.value = t.message || '';
  parts.save.classList.toggle('hidden', !!t.pushed);
  parts.info.textContent = rewordInfo(t);
  parts.error.textContent = '';
  setBusy(false);
  parts.text.readOnly = !!t.pushed;
  if (!d.open) d.showModal();
  if (!t.pushed) parts.text.focus();
}

async function save() {
  if (!target || saving) return;
  const t = target;
  const message = parts.text.value;
  parts.error.textContent = '';
  saving = true;
  const base = savingText(t.later);
  setBusy(true, base);
  const started = Date.now();
  const timer = setInterval(() => { parts.busyText.textContent = busyText(base, Math.floor((Date.now() - started) / 1000)); }, 1000);
  try {
    const id = String(await invoke('git_action', { path: t.repo, action: 'reword', hash: t.hash, message })).trim();
    target = null;
    activity('git', `reworded ${t.repoName} ${t.short} -> ${id}`, t.repo);
    clearInterval(timer);
    parts.busyText.textContent = 'Saved - reading the log again...';
    try { await t.onSaved?.(id); } catch { /* the log is read again on the next refresh */ }
    saving = false;
    setBusy(false);
    $('dlgReword').close();
  } catch (e) {
    clearInterval(timer);
    saving = false;
    setBusy(false);
    parts.error.textContent = errText(e);
  }
}
