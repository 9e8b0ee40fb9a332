// The New project dialog: what to make, its name, where to keep it and
// which Claude builds it, with the readiness box above; Start makes the
// project and its session, whose first prompt is the idea step.
import { errText, invoke, shell } from './bridge.js';
import { $, el } from './ui-kit.js';
import { lastComponent } from './sessions.js';
import { currentWorkspace, rootKey } from './new-session-model.js';
import { P, records, active, log, openUrl } from './page.js';
import { ReadinessBox } from './vorn-ready.js';
import { modelHint, placeLine, dialogError, proposedPlace, folderNameAsked } from './vorn-new-model.js';
import { tooLongNote } from './vorn-board-model.js';

let box = null;
let placeAsked = 0;
let nameAsked = 0;

const option = (path, selected) => el('option', { value: path, selected }, `${lastComponent(path)} — ${path}`);

// The folder name comes from the core, which makes the folder: one rule for both.
async function drawWhere() {
  const asked = ++nameAsked;
  const place = $('vornParent').value;
  let folder = '';
  if (String(place).trim()) {
    try { folder = await invoke('vorn_folder_name', { name: folderNameAsked($('vornName').value) }); } catch (e) { log('warn', 'vorn: folder name: ' + errText(e)); }
  }
  if (asked !== nameAsked) return;
  $('vornWhere').textContent = placeLine(place, typeof folder === 'string' ? folder : '');
}

function drawTooLong() {
  const t = $('vornTooLong');
  if (t) t.textContent = tooLongNote($('vornWhat').value) || '';
}

function drawHint() {
  $('vornModelHint').textContent = modelHint($('vornModel').value);
}

export function openVorn() {
  const d = $('dlgVorn');
  const ws = currentWorkspace(active(), records(), P.past || [], P.state.roots || []);
  const sel = $('vornParent');
  sel.innerHTML = '';
  for (const r of P.state.roots || []) sel.append(option(r, rootKey(r) === rootKey(ws)));
  proposePlace(ws);
  $('vornWhat').value = '';
  drawTooLong();
  $('vornName').value = '';
  $('vornModel').value = 'auto';
  $('vornErr').textContent = '';
  drawHint();
  drawWhere();
  d.returnValue = '';
  if (!d.open) d.showModal();
  $('vornWhat').focus();
  box.check();
}

// A workspace inside a git work tree proposes the folder that holds the
// repository (added to the list), unless the person chose a place meanwhile.
async function proposePlace(ws) {
  const asked = ++placeAsked;
  if (!ws) return;
  let root = null;
  try { root = await invoke('repo_root_of', { cwd: ws }); } catch (e) { log('warn', 'vorn: repo root: ' + errText(e)); }
  const place = proposedPlace(ws, root);
  const sel = $('vornParent');
  if (asked !== placeAsked || place === ws || rootKey(sel.value) !== rootKey(ws)) return;
  let known = [...sel.options].find((o) => rootKey(o.value) === rootKey(place));
  if (!known) { known = option(place, false); sel.append(known); }
  sel.value = known.value;
  drawWhere();
}

// create: ({parent, name, what, model}) -> Promise of the new session's id.
export function bindVornDialog(create) {
  const d = $('dlgVorn');
  if (!d || d.dataset.bound) return;
  d.dataset.bound = '1';
  box = new ReadinessBox($('vornReady'), {
    drawn: (ready, became) => {
      $('vornGo').disabled = !ready;
      if (became) $('vornErr').textContent = '';
    },
    openUrl,
    log,
  });
  $('newVorn')?.addEventListener('click', () => { $('dlgNew').close(); openVorn(); });
  // A sentence about a missing field goes once that field is filled in.
  let shownProblem = '';
  const fields = () => ({ what: $('vornWhat').value, name: $('vornName').value.trim(), place: $('vornParent').value, ready: box.ready() });
  const recheck = () => {
    if (shownProblem && $('vornErr').textContent === shownProblem && dialogError(fields()) !== shownProblem) {
      $('vornErr').textContent = '';
      shownProblem = '';
    }
  };
  $('vornWhat').addEventListener('input', () => { drawTooLong(); recheck(); });
  $('vornName').addEventListener('input', () => { drawWhere(); recheck(); });
  $('vornParent').addEventListener('change', () => { drawWhere(); recheck(); });
  $('vornModel').addEventListener('change', drawHint);
  $('vornBrowse').addEventListener('click', async () => {
    let picked = null;
    try { picked = await shell.pickFolder('Where to keep the project', $('vornParent').value || null); } catch { picked = null; }
    if (!picked) return;
    const sel = $('vornParent');
    if (![...sel.options].some((o) => o.value === picked)) sel.append(option(picked, false));
    sel.value = picked;
    drawWhere();
  });
  d.querySelector('form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const given = fields();
    const problem = dialogError(given);
    shownProblem = problem;
    if (problem) { $('vornErr').textContent = problem; return; }
    d.close('ok');
    try {
      await create({ parent: given.place, name: given.name, what: given.what, model: $('vornModel').value });
    } catch (err) {
      $('vornErr').textContent = errText(err);
      d.showModal();
    }
  });
}
