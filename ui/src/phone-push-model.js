// Notices, push subscription helpers and appearance of the phone page. The
// service worker bundles noticeFor too, so a notice and its tap agree.

export function noticeFor(payload) {
  const p = payload && typeof payload === 'object' && !Array.isArray(payload) ? payload : {};
  const s = typeof p.s === 'string' ? p.s : '';
  const go = p.k === 'job' ? '#/jobs/' + s : s ? '#/s/' + s : '#/';
  return {
    title: typeof p.t === 'string' && p.t ? p.t : 'Brambletide',
    options: {
      body: typeof p.b === 'string' ? p.b : '',
      tag: s || 'brambletide',
      renotify: true,
      icon: '/phone/icon-256.png',
      badge: '/phone/icon-256.png',
      data: { go },
    },
  };
}

export function parsePush(text) {
  if (typeof text !== 'string' || !text) return {};
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch { return {}; }
}

export const isAppleMobile = (ua) => /iPhone|iPad|iPod/.test(String(ua || ''));

// Empty when notifications can work; else the help text.
export function notifyHelp(env) {
  if (env.sw && env.push && env.notifications) return '';
  if (isAppleMobile(env.ua)) return 'On an iPhone, add this page to the Home Screen first (Share, Add to Home Screen) and open it from there.';
  if (env.secure) return 'This browser cannot show notifications for a page that is closed.';
  return 'Notifications need the https address of your computer.';
}

export const PERMISSION_REFUSED = "Notifications are not allowed for this page. Allow them for this site in the browser's settings, then switch this on again.";

export function base64UrlBytes(text) {
  let s = String(text || '').replace(/-/g, '+').replace(/_/g, '/');
  while (s.length % 4) s += '=';
  const bin = atob(s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// The switches as the page shows them.
export function switches(me, help, busy) {
  const n = (me && me.notify) || {};
  const notified = !!(me && me.notified);
  const on = (k, dflt) => notified && (n[k] === undefined ? dflt : !!n[k]);
  return {
    needs: { on: on('needs', true), disabled: busy || !!help },
    done: { on: on('done', true), disabled: busy || !notified },
    text: { on: on('text', false), disabled: busy || !notified },
  };
}

// Whether the session list offers notifications, and how.
export function offerKind(me, connected, later, help, ua) {
  if (!me || me.notified || later || !connected) return '';
  if (help) return isAppleMobile(ua) ? 'apple' : '';
  return 'offer';
}
