// Web Push from the page: whether it can work, subscribing and
// unsubscribing, the offer on the session list.
import { h, note } from './phone-dom.js';
import { S, call, redraw, online, storeGet, storeSet } from './phone-state.js';
import { notifyHelp, base64UrlBytes, PERMISSION_REFUSED, offerKind } from './phone-push-model.js';

export const N = { busy: false, error: '', testing: false, testText: '', testBad: false };

export function helpText() {
  return notifyHelp({
    sw: 'serviceWorker' in navigator,
    push: typeof window.PushManager !== 'undefined',
    notifications: typeof window.Notification !== 'undefined',
    secure: window.isSecureContext,
    ua: navigator.userAgent,
  });
}

export async function subscribe() {
  const help = helpText();
  if (help) throw new Error(help);
  await navigator.serviceWorker.register('/phone-sw.js', { scope: '/' });
  const reg = await navigator.serviceWorker.ready;
  const perm = await Notification.requestPermission();
  if (perm !== 'granted') throw new Error(PERMISSION_REFUSED);
  const { key } = await call('push_key');
  const opts = { userVisibleOnly: true, applicationServerKey: base64UrlBytes(key) };
  let sub;
  try { sub = await reg.pushManager.subscribe(opts); } catch {
    try { const old = await reg.pushManager.getSubscription(); if (old) await old.unsubscribe(); } catch { /* ignored */ }
    sub = await reg.pushManager.subscribe(opts);
  }
  const j = sub.toJSON();
  await call('push_on', { endpoint: sub.endpoint, p256dh: (j.keys || {}).p256dh || '', auth: (j.keys || {}).auth || '' });
  S.me = Object.assign({}, S.me, { notified: true });
}

export async function unsubscribe() {
  try {
    const reg = await navigator.serviceWorker.getRegistration();
    const sub = reg && await reg.pushManager.getSubscription();
    if (sub) await sub.unsubscribe();
  } catch { /* ignored */ }
  await call('push_off');
  S.me = Object.assign({}, S.me, { notified: false });
}

export async function setSwitches(args) {
  const r = await call('notify', args);
  if (r && typeof r === 'object') S.me = Object.assign({}, S.me, { notify: { needs: !!r.needs, done: !!r.done, text: !!r.text } });
}

// Runs one change of the switches with the busy flag and the error line.
export async function change(fn) {
  N.busy = true; N.error = ''; redraw();
  try { await fn(); } catch (e) { N.error = String(e && e.message || e); }
  N.busy = false; redraw();
}

export function offer() {
  const kind = offerKind(S.me, online(), storeGet('bt-notes-later') === '1', helpText(), navigator.userAgent);
  const later = () => { storeSet('bt-notes-later', '1'); redraw(); };
  if (kind === 'apple') {
    return h('div', { class: 'offer calm' }, h('b', { text: 'Notifications need one more step on an iPhone' }),
      h('p', { text: helpText() }), h('button', { class: 'btn', text: 'OK', onclick: later }));
  }
  if (kind !== 'offer') return null;
  return h('div', { class: 'offer' }, h('b', { text: 'Notifications are off on this phone' }),
    h('p', { text: 'Be told when a session needs you, also while this page is closed.' }),
    N.error ? note(N.error, true) : null,
    h('div', { class: 'row' },
      h('button', { class: 'btn primary', disabled: N.busy, text: N.busy ? 'Asking…' : 'Turn on',
        onclick: () => change(async () => { await subscribe(); await setSwitches({ needs: true }); }) }),
      h('button', { class: 'btn', text: 'Not now', onclick: later })));
}
