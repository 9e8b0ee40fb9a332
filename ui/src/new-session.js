// The New session dialog, the templates it saves and runs, and the Run
// menu of templates.
import { invoke, errText, shell } from './bridge.js';
import { $, el, confirmDialog, textPrompt } from './ui-kit.js';
import { clipLine, lastComponent } from './sessions.js';
import { workspaceOf } from './lists.js';
import { dialogFlags, templateSummary, templateFlags } from './start.js';
import {
  rootKey, currentWorkspace, dialogRequest, templateRequest, folderProblemOf, withRootDefaults, templateFromRecord, templateNameOf,
} from './new-session-model.js';
import { P, IS_MAIN, banner, screens, records, recById, active, settings, log, saveSoon, built } from './page.js';
import { createSessions } from './session-life.js';

function fillRootDefaults(ws) {
  const d = (settings().rootDefaults || {})[rootKey(ws)] || {};
  $('newMode').value = d.mode || '';
  $('newModel').value = d.model || '';
}

async function fillRepos(ws) {
  const box = $('newRepos');
  box.innerHTML = '';
  if (!ws) return;
  let dirs = [];
  try { dirs = await invoke('list_dirs', { path: ws }); } catch { dirs = []; }
  if (!Array.isArray(dirs) || !dirs.length) return;
  box.appendChild(el('span', { class: 'hint' }, `Repos in ${lastComponent(ws)}:`));
  for (const d of dirs) {
    box.appendChild(el('button', { type: 'button', class: 'chip' + (d.git ? ' git' : ''), onclick: () => { $('newCwd').value = rootKey(ws) + '/' + d.name; } }, d.name));
  }
}

function fillTemplates() {
  const sel = $('newTemplate');
  sel.innerHTML = '';
  sel.appendChild(el('option', { value: '' }, 'None - set it up below'));
  for (const t of P.templates) sel.appendChild(el('option', { value: t.id }, `${t.name} - ${templateSummary(t)}`));
  $('newTplRow').classList.toggle('hidden', P.templates.length === 0);
  $('newTplDelete').classList.add('hidden');
}

export function openNew({ folder, workspace } = {}) {
  if (!IS_MAIN) { screens.callMain('openNew', [{ folder, workspace }]); return; }
  const ws = workspace || (folder ? workspaceOf(folder, P.state.roots) : currentWorkspace(active(), records(), P.past, P.state.roots));
  const sel = $('newRoot');
  sel.innerHTML = '';
  for (const r of P.state.roots) sel.appendChild(el('option', { value: r, selected: rootKey(r) === rootKey(ws) }, `${lastComponent(r)} — ${r}`));
  sel.appendChild(el('option', { value: '' }, 'Other folder…'));
  if (!P.state.roots.some((r) => rootKey(r) === rootKey(ws))) sel.value = P.state.roots.length ? sel.value : '';
  $('newCwd').value = folder || workspace || sel.value || '';
  $('newName').value = '';
  $('newPrompt').value = '';
  $('newWorktree').checked = false;
  $('newRemember').checked = false;
  $('newTries').value = '1';
  $('newTriesHelp').classList.add('hidden');
  $('newErr').textContent = '';
  fillRootDefaults(sel.value);
  fillTemplates();
  fillRepos(sel.value);
  const d = $('dlgNew');
  d.returnValue = '';
  d.showModal();
  $('newCwd').focus();
}

// Answers the folder check's sentence, or null when the folder is fine.
export async function folderProblem(folder, worktree) {
  let isDir = false;
  try { isDir = !!(await invoke('path_is_dir', { path: folder })); } catch { isDir = false; }
  let status = null;
  if (isDir && worktree) {
    try { status = await invoke('folder_status', { path: folder }); } catch { status = null; }
  }
  return folderProblemOf({ isDir, worktree, status });
}

function addWorkspaceFor(folder) {
  const ws = workspaceOf(folder, P.state.roots);
  if (!P.state.roots.includes(ws)) P.state.roots.push(folder);
}

export function bindNewDialog() {
  const d = $('dlgNew');
  $('btnNew').addEventListener('click', () => openNew());
  $('btnNew2').addEventListener('click', () => openNew());
  $('newRoot').addEventListener('change', async () => {
    const v = $('newRoot').value;
    if (!v) {
      $('newRepos').innerHTML = '';
      try {
        const picked = await shell.pickFolder('Choose a folder for the session', $('newCwd').value);
        if (picked) $('newCwd').value = picked;
      } catch { /* no picker */ }
      return;
    }
    $('newCwd').value = v;
    fillRootDefaults(v);
    fillRepos(v);
  });
  $('newBrowse').addEventListener('click', async () => {
    try {
      const picked = await shell.pickFolder('Choose a folder for the session', $('newCwd').value);
      if (picked) $('newCwd').value = picked;
    } catch { /* no picker */ }
  });
  $('newTries').addEventListener('input', () => $('newTriesHelp').classList.toggle('hidden', Number($('newTries').value) <= 1));
  $('newTemplate').addEventListener('change', () => {
    const t = P.templates.find((x) => x.id === $('newTemplate').value);
    $('newTplDelete').classList.toggle('hidden', !t);
    if (!t) return;
    $('newCwd').value = t.folder || '';
    $('newName').value = t.name || '';
    $('newPrompt').value = t.prompt || '';
    $('newMode').value = t.mode || '';
    $('newModel').value = t.model || '';
    $('newWorktree').checked = !!t.worktree;
    $('newTries').value = String(t.tries || 1);
  });
  $('newTplDelete').addEventListener('click', async () => {
    const t = P.templates.find((x) => x.id === $('newTemplate').value);
    if (!t) return;
    if (!(await confirmDialog('Delete this template?', `"${t.name}" is removed. Sessions started from it are not affected.`))) return;
    try { await invoke('template_delete', { id: t.id }); } catch (e) { $('newErr').textContent = errText(e); }
    await readTemplates();
    fillTemplates();
  });
  $('newSaveTpl').addEventListener('click', async () => {
    const folder = $('newCwd').value.trim();
    if (!folder) { $('newErr').textContent = 'A template needs a folder.'; return; }
    const chosen = P.templates.find((x) => x.id === $('newTemplate').value);
    const def = (chosen && chosen.name) || $('newName').value.trim() || clipLine($('newPrompt').value, 40) || lastComponent(folder);
    const name = await textPrompt('Save as a template', 'Name of the template (the same name replaces it):', def);
    if (!name) return;
    const template = {
      name, folder, prompt: $('newPrompt').value.trim(), model: $('newModel').value.trim(), mode: $('newMode').value,
      worktree: $('newWorktree').checked, tries: Math.max(1, Number($('newTries').value) || 1),
    };
    try {
      const saved = await invoke('template_save', { template });
      await readTemplates();
      fillTemplates();
      const id = (typeof saved === 'string' && saved) || (P.templates.find((t) => t.name === name.trim()) || {}).id;
      if (id) { $('newTemplate').value = id; $('newTplDelete').classList.remove('hidden'); }
    } catch (e) {
      $('newErr').textContent = 'Could not save the template: ' + errText(e);
    }
  });
  d.querySelector('form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const q = dialogRequest({ folder: $('newCwd').value, tries: $('newTries').value, prompt: $('newPrompt').value, worktree: $('newWorktree').checked });
    if (q.problem) { $('newErr').textContent = q.problem; return; }
    const problem = await folderProblem(q.folder, q.worktree);
    if (problem) { $('newErr').textContent = problem; return; }
    addWorkspaceFor(q.folder);
    const mode = $('newMode').value, model = $('newModel').value.trim();
    if ($('newRemember').checked) settings().rootDefaults = withRootDefaults(settings().rootDefaults, workspaceOf(q.folder, P.state.roots), mode, model);
    d.close('ok');
    createSessions({ folder: q.folder, name: $('newName').value.trim(), worktree: q.worktree, prompt: q.prompt, tries: q.tries, flags: dialogFlags(mode, model) });
    saveSoon();
  });
  d.addEventListener('close', () => P.consoles.get(P.state.activeId)?.focus());
}

// ---- templates -----------------------------------------------------------------

export async function readTemplates() {
  if (!built('templates_list')) { P.templates = []; return; }
  try {
    const t = await invoke('templates_list', {});
    P.templates = Array.isArray(t) ? t : [];
  } catch (e) {
    P.templates = [];
    log('warn', 'templates: ' + errText(e));
  }
}

export async function runTemplate(t) {
  if (!IS_MAIN) { screens.callMain('runTemplate', [t]); return; }
  const q = templateRequest(t);
  const problem = await folderProblem(t.folder, q.worktree);
  const say = problem || q.problem;
  if (say) { banner.show(`Template "${t.name}": ${say}`); return; }
  addWorkspaceFor(t.folder);
  log('info', 'template run');
  createSessions({ folder: t.folder, name: t.name, worktree: q.worktree, prompt: t.prompt || '', tries: t.tries || 1, flags: templateFlags(t) });
}

export function drawRunMenu() {
  const m = $('runMenu');
  m.innerHTML = '';
  if (!P.templates.length) m.appendChild(el('div', { class: 'hint' }, 'No templates yet. Set up a session with New session and choose "Save as template".'));
  for (const t of P.templates) {
    m.appendChild(el('button', { title: t.prompt || '', onclick: () => { m.classList.add('hidden'); runTemplate(t); } }, el('b', {}, t.name), el('div', { class: 'hint' }, templateSummary(t))));
  }
  m.appendChild(el('hr'));
  m.appendChild(el('button', { onclick: () => { m.classList.add('hidden'); invoke('templates_folder', {}).catch((e) => banner.show(errText(e))); } }, 'Open the templates folder'));
}

export async function saveAsTemplate(id) {
  const r = recById(id);
  if (!r) return;
  const name = await textPrompt('Save as a template', 'Name of the template:', templateNameOf(r));
  if (!name) return;
  const template = templateFromRecord(r, name, P.state.roots);
  try {
    await invoke('template_save', { template });
    await readTemplates();
    banner.show(`Saved the template "${name}". Run it from the Run button or Search Everywhere.`, 'warn', 5000);
  } catch (e) {
    banner.show('Could not save the template: ' + errText(e));
  }
}
