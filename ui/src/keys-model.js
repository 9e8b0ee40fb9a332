// The page's own keyboard shortcuts: which keys a console hands to the
// page, what each asks for, and which session it moves to.
import { actionForKeys, keyName } from './actions-model.js';

// Keys the page takes before a console sees them: the fixed keys, every
// key that runs an action with the person's key map, and Alt+1..9, which
// belong to the rail's panels. A key the page takes never reaches the
// program in the console as well.
export function isPageKey(e, keymap) {
  if (pageKeyAction(e)) return true;
  if (actionForKeys(keyName(e), keymap)) return true;
  return e.altKey && !e.ctrlKey && !e.shiftKey && /^Digit[1-9]$/.test(e.code);
}

// What a fixed key pressed on the page asks for: { go: 'slot', n }
// (Ctrl+1..9), { go: 'cycle', step } (Ctrl+Tab, Ctrl+Shift+Tab),
// { go: 'find' } (Ctrl+F); null for any other key. The changeable
// shortcuts are the actions' (actions-model.js).
export function pageKeyAction(e) {
  if (e.ctrlKey && !e.altKey && !e.shiftKey && /^Digit[1-9]$/.test(e.code)) return { go: 'slot', n: Number(e.code.slice(5)) };
  if (e.ctrlKey && e.key === 'Tab') return { go: 'cycle', step: e.shiftKey ? -1 : 1 };
  if (e.ctrlKey && !e.altKey && !e.shiftKey && e.code === 'KeyF') return { go: 'find' };
  return null;
}
// The id a slot or cycle key moves to in the Active panel's order of ids,
// or null when there is none. From a session the list does not show,
// Ctrl+Tab goes to the first and Ctrl+Shift+Tab to the last.
export function keyTarget(action, order, activeId) {
  if (action.go === 'slot') return order[action.n - 1] ?? null;
  if (action.go !== 'cycle' || !order.length) return null;
  const at = order.indexOf(activeId);
  if (at < 0) return action.step > 0 ? order[0] : order[order.length - 1];
  return order[(at + action.step + order.length) % order.length];
}
