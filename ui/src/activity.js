// The Activity list's entries and the desktop notifications of a session.
// Kept small here; their panels fill them.
import { invoke, errText, shell } from './bridge.js';
import { displayName, lastComponent } from './sessions.js';
import { workspaceOf } from './lists.js';
import { notifyWanted, toastTexts } from './activity-model.js';
import { P, IS_MAIN, settings, log } from './page.js';

export function activityAdd(kind, text, session) {
  P.activity.push({ at: Date.now(), kind, text, session: session || null });
  if (P.activity.length > 500) P.activity.splice(0, P.activity.length - 500);
}

// Someone typed here or on another screen in the last two minutes.
export function someoneHere() {
  const now = Date.now();
  return (document.hasFocus() && now - P.lastKeyAt < 120000) || now - P.screenInputAt < 120000;
}

export function notify(kind, r, text) {
  if (!IS_MAIN) return;
  if (!notifyWanted(kind, settings())) return;
  invoke('attention', { critical: kind === 'needs' }).catch(() => {});
  const { title, body } = toastTexts(kind, displayName(r), lastComponent(workspaceOf(r.cwd, P.state.roots)), text);
  invoke('toast', { title, body, session: r.id }).catch((e) => {
    log('warn', 'toast: ' + errText(e));
    if (P.notifyOk && typeof Notification !== 'undefined') {
      try { new Notification(title, { body }); } catch { /* not shown */ }
    }
  });
}

// The page's own notifications, for when the core cannot show one.
export async function askNotifyPermission() {
  try {
    P.notifyOk = (await shell.notifyPermission()) === 'granted';
  } catch {
    try { P.notifyOk = typeof Notification !== 'undefined' && (await Notification.requestPermission()) === 'granted'; } catch { P.notifyOk = false; }
  }
}
