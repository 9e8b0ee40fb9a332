// Whether a session's news becomes a desktop notification, and its words.

// kind: 'needs' or 'done'. Needing the person is told unless turned off;
// being done only when turned on.
export function notifyWanted(kind, settings) {
  return kind === 'needs' ? settings.notifyNeeds !== false : !!settings.notifyDone;
}

// name: the session's name; place: its workspace's last folder name;
// text: what it said last, if anything.
export function toastTexts(kind, name, place, text) {
  const title = kind === 'needs' ? `⚠ ${name} needs you` : kind === 'failed' ? `✗ ${name} failed` : `✓ ${name} is done`;
  return { title, body: text ? `${place} · ${text}` : place };
}

// ---- the Activity timeline ----------------------------------------------------------

export const ACTIVITY_MAX = 500;

const MARKS = {
  done: '✓', needs: '!', start: '▶', end: '■', exit: '■', 'job-ok': '⏱', 'job-attention': '!',
};
// Marks a system font may lack are drawn as icons: the git and phone
// symbols, and the cross of an error.
const ICON_MARKS = { git: 'git', phone: 'phone', 'git-error': 'close', 'job-error': 'close' };
export const activityMark = (kind) => (ICON_MARKS[kind] ? { icon: ICON_MARKS[kind] } : { text: MARKS[kind] || '·' });

const IMPORTANT = new Set(['needs', 'done', 'git-error', 'job-attention', 'job-error']);

// The stored value's entries, kept only when they look like entries.
export function activityFrom(stored, now) {
  const v = stored && typeof stored === 'object' ? stored : {};
  const items = (Array.isArray(v.items) ? v.items : [])
    .filter((e) => e && typeof e === 'object' && Number.isFinite(e.t) && typeof e.kind === 'string' && typeof e.text === 'string')
    .slice(0, ACTIVITY_MAX);
  return { items, seenAt: Number.isFinite(v.seenAt) ? v.seenAt : now };
}

// A new entry, newest first; its time is unique (one past the newest when
// two come in the same millisecond). Answers the new list.
export function activityPut(items, entry, now) {
  const t = items.length ? Math.max(now, items[0].t + 1) : now;
  const e = { t, kind: entry.kind, text: entry.text, cwd: entry.cwd || '' };
  if (entry.sid) e.sid = entry.sid;
  return [e, ...items].slice(0, ACTIVITY_MAX);
}

export function activityBadge(items, seenAt) {
  return items.filter((e) => e.t > seenAt && IMPORTANT.has(e.kind)).length;
}

const lastPart = (p) => String(p || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop() || '';

// What a phone is given: the newest 150, with the folder's last part and
// the session id only when that session is still a record here.
export function activityForPhone(items, recordIds) {
  return items.slice(0, 150).map((e) => ({ t: e.t, kind: e.kind, text: e.text, where: lastPart(e.cwd), sid: e.sid && recordIds.has(e.sid) ? e.sid : '' }));
}

const two = (n) => String(n).padStart(2, '0');

// The drawn list: day headings and rows, newest first.
// dayName(date) gives a past day's heading in the system's language.
export function activityRows(items, seenAt, now, dayName) {
  const rows = [];
  let day = '';
  const today = new Date(now).toDateString();
  for (const e of items) {
    const d = new Date(e.t);
    const key = d.toDateString();
    if (key !== day) { day = key; rows.push({ head: key === today ? 'Today' : dayName(d) }); }
    const where = lastPart(e.cwd);
    rows.push({
      entry: e, cls: 'act k-' + e.kind + (e.t > seenAt ? ' new' : ''), mark: activityMark(e.kind), text: e.text,
      where: where && !e.text.includes(where) ? where : '', time: two(d.getHours()) + ':' + two(d.getMinutes()), tip: e.cwd || '',
    });
  }
  return rows;
}
