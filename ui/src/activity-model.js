// Whether a session's news becomes a desktop notification, and its words.

// kind: 'needs' or 'done'. Needing the person is told unless turned off;
// being done only when turned on.
export function notifyWanted(kind, settings) {
  return kind === 'needs' ? settings.notifyNeeds !== false : !!settings.notifyDone;
}

// name: the session's name; place: its workspace's last folder name;
// text: what it said last, if anything.
export function toastTexts(kind, name, place, text) {
  const title = kind === 'needs' ? `⚠ ${name} needs you` : `✓ ${name} is done`;
  return { title, body: text ? `${place} · ${text}` : place };
}
