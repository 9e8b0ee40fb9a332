// The page's only way to the core and the window shell. The shell puts
// window.__brambletide into every page before it runs: named commands of
// the core (invoke), the shell's own operations (shell), the core's named
// events (listen) and the window's label. Raw-byte answers (console_next)
// arrive as an ArrayBuffer: the shell's invoke fetches them from the page's
// own origin, so the bytes reach the page as they are, with no base64 or
// JSON to decode on its thread.

function api() {
  return globalThis.__brambletide || null;
}

// The failure text of a rejected request: one sentence for the person.
export function errText(e) {
  if (e === null || e === undefined) return 'unknown error';
  if (typeof e === 'string') return e;
  if (e.message) return e.message;
  return String(e);
}

// how.small: a raw answer (console_next) expected to be small comes as a message, not a fetch.
export async function invoke(cmd, args = {}, how = undefined) {
  const a = api();
  if (!a) throw new Error('this page is not in a Brambletide window');
  // Tests in the real window watch which commands the page asks here.
  if (globalThis.__bt_tap) globalThis.__bt_tap(cmd, args);
  const answer = await a.invoke(cmd, args, how);
  // ... and hold what the page gives and gets to the written contract.
  if (globalThis.__bt_seen) globalThis.__bt_seen('cmd', cmd, args, answer);
  return answer;
}

async function shellOp(op, args = {}) {
  const a = api();
  if (!a) throw new Error('this page is not in a Brambletide window');
  // Tests in the real window may answer the shell's operations themselves
  // (a native file dialog cannot be driven from the page).
  if (globalThis.__bt_shell_tap) return globalThis.__bt_shell_tap(op, args, () => a.shell(op, args));
  return a.shell(op, args);
}

export function listen(event, cb) {
  const a = api();
  const seen = (payload) => {
    if (globalThis.__bt_seen) globalThis.__bt_seen('event', event, null, payload);
    return cb(payload);
  };
  return a ? a.listen(event, seen) : () => {};
}

export function windowLabel() {
  const a = api();
  return a ? a.label : null;
}

export const shell = {
  setTitle: (title) => shellOp('window:set_title', { title }),
  setTheme: (kind, system) => shellOp('window:set_theme', { theme: kind, system: !!system }),
  autostartGet: () => shellOp('autostart:is_enabled'),
  autostartSet: (on) => shellOp(on ? 'autostart:enable' : 'autostart:disable'),
  pickFolder: async (title, start) => {
    const picked = await shellOp('dialog:open', { directory: true, title, defaultPath: start || '' });
    return Array.isArray(picked) ? picked[0] || null : picked || null;
  },
  pickFile: async (title, filters) => {
    const picked = await shellOp('dialog:open', { title, filters: filters || [] });
    return Array.isArray(picked) ? picked[0] || null : picked || null;
  },
  pickFiles: async (title) => {
    const picked = await shellOp('dialog:open', { multiple: true, title });
    return Array.isArray(picked) ? picked : picked ? [picked] : [];
  },
  openUrl: (url) => shellOp('opener:open_url', { url }),
  notifyPermission: () => shellOp('notification:permission'),
  updaterCheck: () => shellOp('updater:check'),
  updaterInstall: () => shellOp('updater:download_and_install'),
  restart: () => shellOp('process:restart'),
};
