// What the page reads about a session besides its hook events: the digest
// of its transcript and whether Remote Control is on.
import { invoke, errText } from './bridge.js';
import { short8, remoteOf } from './sessions.js';
import { IS_MAIN, PAGE, records, recById, facts, log, redraw, scheduleRedraw, built } from './page.js';

export function readDigestSoon(id, ms = 900) {
  if (!built('session_digest')) return;
  const f = facts(id);
  clearTimeout(f.timers.digest);
  f.timers.digest = setTimeout(async () => {
    try {
      f.digest = await invoke('session_digest', { session: recById(id)?.claudeId || id });
      const r = recById(id);
      if (r && !r.permMode && f.digest && f.digest.permission_mode) r.permMode = f.digest.permission_mode;
      if (PAGE.inspector && f.digest) PAGE.inspector.bindMedia(id, Number(f.digest.images) || 0);
      scheduleRedraw();
    } catch (e) { log('warn', 'digest: ' + errText(e)); }
  }, ms);
}

export function checkRemoteSoon(id, ms = 1200) {
  if (!IS_MAIN) return;
  const f = facts(id);
  clearTimeout(f.timers.remote);
  f.timers.remote = setTimeout(() => checkRemote(id), ms);
}

export async function checkRemote(id) {
  const r = recById(id);
  if (!r) return;
  const f = facts(id);
  let on = null;
  try {
    on = remoteOf(await invoke('session_remote', { session: r.claudeId || r.id }), r);
  } catch (e) { log('warn', 'remote: ' + errText(e)); }
  const was = !!f.remote;
  f.remote = on;
  if (was !== !!on) { log('info', `remote control ${on ? 'on' : 'off'} ${short8(id)}`); redraw(); }
}

// Remote Control can be turned on or off inside a console at any time.
export function checkAllRemotes() {
  for (const r of records()) if (r.running || facts(r.id).remote) checkRemote(r.id);
}
