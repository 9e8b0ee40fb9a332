// The update dialog's words and the download's progress, as pure functions.

export const FIRST_CHECK_MS = 20000;
export const CHECK_EVERY_MS = 21600000;

// The answer of a check for the person: found is the offer or null.
export function checkSentence({ busy = false, error = null, found = null, running = '' }) {
  if (busy) return 'An update is being installed.';
  if (error !== null) return `Could not check for updates (${String(error).slice(0, 160)}).`;
  if (found) return `Version ${found.version} is available.`;
  return `You have the latest version (${running}).`;
}

// What the dialog warns about the running sessions.
export function restartWarning(running, working) {
  if (!running) return { text: 'Brambletide restarts to finish. No session is running.', error: false };
  let text = `Brambletide restarts to finish. ${running} running ${running === 1 ? 'session is' : 'sessions are'} ended and can be resumed afterwards`;
  if (working) text += ` - ${working} of them ${working === 1 ? 'is' : 'are'} working right now, so you may want to wait`;
  return { text: text + '.', error: working > 0 };
}

// A package-managed installation is updated by the system's package
// manager, never by replacing its files.
export const PACKAGE_MANAGED = 'Brambletide was installed with the system\'s package manager: update it there, for example with "sudo apt update && sudo apt upgrade".';

export const versionLine = (running, found) => `Brambletide ${running || ''}` + (found ? ` - version ${found.version} is available` : '');

// The download's progress from the updater's events: Started (with the
// content length), Progress (with a chunk length) and Finished.
export function progressStart() {
  return { length: 0, got: 0, text: 'Downloading...', fill: 0 };
}

export function progressStep(p, ev) {
  const kind = ev && ev.event;
  const data = (ev && ev.data) || {};
  if (kind === 'Started') return { ...p, length: Number(data.contentLength) || 0 };
  if (kind === 'Progress') {
    const got = p.got + (Number(data.chunkLength) || 0);
    if (!p.length) return { ...p, got, text: 'Downloading...' };
    const pct = Math.min(100, Math.floor(got * 100 / p.length));
    return { ...p, got, fill: pct, text: `Downloading... ${pct}%` };
  }
  if (kind === 'Finished') return { ...p, fill: 100, text: 'Installing - Brambletide will restart...' };
  return p;
}
