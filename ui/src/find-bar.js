// The find bar over the active console.
import { $ } from './ui-kit.js';
import { P, active } from './page.js';

export function openFind() {
  const r = active();
  if (!r || !P.consoles.has(r.id)) return;
  $('findBar').classList.remove('hidden');
  $('quotePill').classList.add('hidden');
  const i = $('findInput');
  i.focus();
  i.select();
  if (i.value) doFind(false);
}

function doFind(back) {
  const c = P.consoles.get(P.state.activeId);
  if (!c) return;
  const text = $('findInput').value;
  const count = $('findCount');
  if (!text) { c.clearFind(); count.textContent = ''; count.className = ''; return; }
  const found = c.find(text, back);
  if (!found) { count.textContent = 'No match'; count.className = 'none'; }
}

// The search add-on reports an index of -1 when it cannot tell the
// current match's place among many.
export function findCount(r) {
  const count = $('findCount');
  if (!$('findInput').value) { count.textContent = ''; count.className = ''; return; }
  if (!r || !r.resultCount) { count.textContent = 'No match'; count.className = 'none'; return; }
  count.className = '';
  count.textContent = r.resultIndex < 0 ? `${r.resultCount}+ matches` : `${r.resultIndex + 1} of ${r.resultCount}`;
}

function closeFind() {
  $('findBar').classList.add('hidden');
  $('findCount').textContent = '';
  for (const c of P.consoles.values()) c.clearFind();
  P.consoles.get(P.state.activeId)?.focus();
}

export function bindFind() {
  $('findInput').addEventListener('input', () => doFind(false));
  $('findInput').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); doFind(e.shiftKey); }
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closeFind(); }
  });
  $('findNext').addEventListener('click', () => doFind(false));
  $('findPrev').addEventListener('click', () => doFind(true));
  $('findClose').addEventListener('click', closeFind);
}
