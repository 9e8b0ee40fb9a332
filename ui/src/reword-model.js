// The commit message dialog's texts. Pure.

// The line under the heading: whether the commit may change, and what a change does to newer commits.
export function rewordInfo(t) {
  if (t.pushed) {
    return `${t.repoName} · ${t.short} · already pushed. Changing it would rewrite history others may have pulled and needs a force-push, so Brambletide only shows it.`;
  }
  let text = `${t.repoName} · ${t.short} · not pushed yet, safe to change.`;
  if (t.later === 1) text += ' The 1 newer commit gets a new id; its files do not change.';
  else if (t.later > 1) text += ` The ${t.later} newer commits get new ids; their files do not change.`;
  else if (t.later < 0) text += ' Newer commits on the branch get new ids; their files do not change.';
  return text;
}

export function savingText(later) {
  if (later > 0) return `Saving - re-creating ${later + 1} commits...`;
  if (later < 0) return 'Saving - the newer commits on the branch are being re-created...';
  return 'Saving...';
}

// The busy text after `seconds` whole seconds: the counter shows from 3 s on, once.
export const busyText = (base, seconds) => (seconds >= 3 ? `${base} (${seconds} s)` : base);
