// The pill over a console selection: Quote in reply and Remember, the text
// Claude copied itself, and the copied mark.
import { $ } from './ui-kit.js';
import { cleanQuote } from './model.js';
import { displayName } from './sessions.js';
import { pillPlace } from './pill-model.js';
import { P, PAGE, active } from './page.js';

export function updatePill(view) {
  const pill = $('quotePill');
  if (view.id !== P.state.activeId || !$('findBar').classList.contains('hidden')) return;
  const sel = view.term.getSelection();
  if (!sel.trim()) { pill.classList.add('hidden'); return; }
  const area = $('terms').getBoundingClientRect();
  const pos = view.term.getSelectionPosition();
  pill.classList.remove('hidden', 'copied');
  pill.title = '';
  if (!pos) { pill.style.left = ''; pill.style.right = '14px'; pill.style.top = '14px'; return; }
  const { left, top } = pillPlace(pos, view.term.buffer.active.viewportY, { cols: view.term.cols, rows: view.term.rows },
    area, { width: pill.offsetWidth, height: pill.offsetHeight });
  pill.style.right = '';
  pill.style.left = area.left - $('main').getBoundingClientRect().left + left + 'px';
  pill.style.top = area.top - $('main').getBoundingClientRect().top + top + 'px';
}

function pillText() {
  if (P.pillText) return P.pillText;
  const c = P.consoles.get(P.state.activeId);
  return c ? c.term.getSelection() : '';
}

// The pill hands its text to the compose box and the Remember dialog,
// which plug into PAGE when their parts of the page are built.
export function bindPill() {
  const pill = $('quotePill');
  pill.addEventListener('mousedown', (e) => e.preventDefault());
  $('pillQuote').addEventListener('click', () => {
    const text = pillText();
    const plan = $('planview');
    if (!plan.classList.contains('hidden')) plan.classList.add('hidden');
    else P.consoles.get(P.state.activeId)?.clearSelection();
    pill.classList.add('hidden');
    P.pillText = '';
    if (PAGE.quote) PAGE.quote(text);
  });
  $('pillRemember').addEventListener('click', () => {
    const text = cleanQuote(pillText());
    P.consoles.get(P.state.activeId)?.clearSelection();
    pill.classList.add('hidden');
    P.pillText = '';
    const r = active();
    if (PAGE.remember) PAGE.remember(text, r ? { id: r.id, name: displayName(r) } : null);
  });
  document.addEventListener('keydown', (e) => {
    if (!['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) dropClaudeText();
  }, true);
}

// Text that Claude copied stays in the pill until the next press or key.
export function dropClaudeText() {
  if (!P.pillText) return;
  P.pillText = '';
  $('quotePill').classList.add('hidden');
}

export async function showClaudeCopy() {
  let t = '';
  try { t = await navigator.clipboard.readText(); } catch { t = ''; }
  if (!t.trim()) return;
  P.pillText = t;
  const pill = $('quotePill');
  pill.style.left = ''; pill.style.right = '14px'; pill.style.top = '14px';
  pill.classList.remove('hidden');
  flashPill();
}

export function flashPill() {
  const pill = $('quotePill');
  pill.classList.add('copied');
  pill.title = 'Copied - paste it anywhere with Ctrl+V';
}
