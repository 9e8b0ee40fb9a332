// The History dialog: every earlier session on this machine, to resume.
import { $, el } from './ui-kit.js';
import { clipLine, lastComponent } from './sessions.js';
import { pathUnder, relTime, historyGroups } from './lists.js';
import { P, IS_MAIN, screens, recById } from './page.js';
import { readPast, earlier } from './past.js';
import { resumePast } from './session-life.js';

export async function openHistory() {
  if (!IS_MAIN) { screens.callMain('openHistory', []); return; }
  const d = $('dlgHistory');
  $('histList').innerHTML = '<div class="hint">loading…</div>';
  d.showModal();
  $('histSearch').focus();
  await readPast();
  drawHistory();
}

function drawHistory() {
  const f = $('histSearch').value.trim().toLowerCase();
  const groups = historyGroups(earlier(), f, P.state.roots);
  const box = $('histList');
  box.innerHTML = '';
  if (!groups.length) { box.appendChild(el('div', { class: 'hint' }, f ? 'No past sessions match.' : 'No past sessions found in ~/.claude/projects.')); return; }
  const now = Date.now();
  for (const { ws, items } of groups) {
    box.appendChild(el('div', { class: 'head path', title: ws }, lastComponent(ws), el('span', { class: 'hint' }, ' ' + ws)));
    for (const e of items) {
      const under = pathUnder(e.cwd, ws);
      const second = [under, e.first_prompt && e.first_prompt !== e.title ? clipLine(e.first_prompt) : ''].filter(Boolean).join(' · ');
      const row = el('div', { class: 'sess earlier', tabindex: '0', onclick: () => resumePast(e) },
        el('div', { class: 'l1' }, el('span', { class: 'nm' }, e.title || '(untitled)'), el('span', { class: 'right' }, relTime(e.modified_ms || 0, now)),
          el('button', { class: 'open' }, recById(e.id) ? 'Open' : 'Resume')),
        el('div', { class: 'l2' }, second));
      box.appendChild(row);
    }
  }
}

export function bindHistory() {
  $('btnHistory').addEventListener('click', () => openHistory());
  $('btnHistory2').addEventListener('click', () => openHistory());
  $('histSearch').addEventListener('input', drawHistory);
  $('histClose').addEventListener('click', () => $('dlgHistory').close());
}
