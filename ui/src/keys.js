// The page's keyboard shortcuts, taken before a console sees them.
import { activeOrder, activeShown } from './lists.js';
import { pageKeyAction, keyTarget } from './keys-model.js';
import { P, PAGE, records } from './page.js';
import { select } from './session-life.js';
import { openFind } from './find-bar.js';

export function bindKeys() {
  document.addEventListener('keydown', (e) => {
    P.lastKeyAt = Date.now();
    if (document.querySelector('dialog[open]')) return;
    // What is typed in the compose box is the message, not a shortcut.
    if (e.target && e.target.id === 'composeText') return;
    const a = pageKeyAction(e);
    if (!a) return;
    // The code viewer's editor has its own find bar.
    if (a.go === 'find' && PAGE.codeView?.isOpen()) return;
    e.preventDefault();
    if (a.go === 'find') openFind();
    else {
      const order = activeOrder(activeShown(records(), P.unreadOnly)).map((r) => r.id);
      const id = keyTarget(a, order, P.state.activeId);
      if (id) select(id);
    }
  }, true);
  for (const ev of ['pointerdown', 'wheel']) document.addEventListener(ev, () => { P.lastKeyAt = Date.now(); }, true);
}
