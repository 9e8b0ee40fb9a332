// The phone page's service worker: shows the computer's notices and opens
// the right view when one is tapped. It keeps nothing and fetches nothing.
import { noticeFor, parsePush } from './phone-push-model.js';

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));

self.addEventListener('push', (e) => {
  let text = '';
  try { text = e.data ? e.data.text() : ''; } catch { text = ''; }
  const n = noticeFor(parsePush(text));
  e.waitUntil(self.registration.showNotification(n.title, n.options));
});

self.addEventListener('notificationclick', (e) => {
  e.notification.close();
  const go = (e.notification.data && e.notification.data.go) || '#/';
  e.waitUntil((async () => {
    const wins = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
    if (wins.length) {
      wins[0].postMessage({ go });
      try { await wins[0].focus(); } catch { /* focus may be refused */ }
      return;
    }
    await self.clients.openWindow('/' + go);
  })());
});
