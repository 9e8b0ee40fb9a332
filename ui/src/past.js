// The earlier sessions: Claude's transcripts on this machine, merged with
// the names the person gave and the sessions closed here.
import { invoke, errText } from './bridge.js';
import { mergeEarlier, writeName } from './lists.js';
import { P, log, redraw, built } from './page.js';

export async function readPast() {
  if (P.pastReading || !built('past_sessions')) return;
  P.pastReading = true;
  try {
    const list = await invoke('past_sessions', { limit: 400 });
    P.past = Array.isArray(list) ? list : [];
    redraw();
  } catch (e) {
    log('error', 'past sessions: ' + errText(e));
  } finally {
    P.pastReading = false;
  }
}

export function earlier() {
  return mergeEarlier(P.past, { names: P.state.ui.names || {}, closed: P.closed, jobIds: P.jobIds });
}

export function markClosed(r, at) {
  P.closed[r.id] = at;
  if (r.claudeId) P.closed[r.claudeId] = at;
}

export function rememberName(r) {
  P.state.ui.names = writeName(P.state.ui.names || {}, [r.id, r.claudeId], r.name);
}

// Sessions that jobs ran are not listed among the earlier sessions.
export async function readJobIds() {
  if (!built('job_session_ids')) return;
  try { P.jobIds = new Set(await invoke('job_session_ids', {})); } catch { /* keep */ }
}
