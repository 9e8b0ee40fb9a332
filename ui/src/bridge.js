// The page's only way to the core: named commands answered through the
// window's script message handler, and named events the shell hands to
// window.__events.dispatch.

const listeners = new Map();

function handler() {
  const h = globalThis.webkit && globalThis.webkit.messageHandlers && globalThis.webkit.messageHandlers.bridge;
  return h || null;
}

// The failure text of a rejected command: one sentence for the person.
export function errText(e) {
  if (e === null || e === undefined) return 'unknown error';
  if (typeof e === 'string') return e;
  if (e.message) return e.message;
  return String(e);
}

export async function invoke(cmd, args = {}) {
  const h = handler();
  if (!h) throw new Error('the page is not connected to Brambletide');
  try {
    return await h.postMessage({ cmd, args });
  } catch (e) {
    throw new Error(errText(e));
  }
}

export function listen(event, cb) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(cb);
  return () => listeners.get(event).delete(cb);
}

function dispatch(a, b) {
  // Either dispatch({event, payload}) or dispatch(event, payload).
  const event = typeof a === 'string' ? a : a && (a.event || a.name);
  const payload = typeof a === 'string' ? b : a && a.payload;
  const set = listeners.get(event);
  if (!set) return;
  for (const cb of [...set]) {
    try { cb(payload); } catch (e) { console.error(event, e); }
  }
}

globalThis.__events = { dispatch };

// The window's label as the shell gave it to the page.
export function windowLabel() {
  return globalThis.__BT_LABEL || globalThis.__bt?.label || null;
}

// Window-shell services that are not page commands of the core: the
// window's title and theme, start at login, the folder picker, the
// desktop opener and clipboard. They travel over the same bridge under
// names beginning "shell:".
export const shell = {
  setTitle: (title) => invoke('shell:set_title', { title }),
  setTheme: (kind) => invoke('shell:set_theme', { kind }),
  autostartGet: () => invoke('shell:autostart_get', {}),
  autostartSet: (on) => invoke('shell:autostart_set', { on }),
  pickFolder: (title, start) => invoke('shell:pick_folder', { title, start: start || null }),
  openUrl: (url) => invoke('shell:open_url', { url }),
  notifyPermission: () => invoke('shell:notify_permission', {}),
};
