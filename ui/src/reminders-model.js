// The reminders' rules, shared by the main page and the phone page: finding
// a date in a text, the words for a moment, the Later choices, the buckets,
// the due notices and the calendar file. Pure: "now" is always given.

const DAY = 86400000;
const WEEKDAYS = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];
const SHORT_DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const SHORT_MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const MONTH_WORDS = 'jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sept?(?:ember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?';
const COUNTS = { a: 1, an: 1, one: 1, two: 2, three: 3, four: 4, five: 5, six: 6, seven: 7, ten: 10 };
const COUNT_WORDS = '\\d+|an?|one|two|three|four|five|six|seven|ten';

const monthOf = (word) => {
  const w = word.toLowerCase().slice(0, 3);
  return ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'].indexOf(w);
};
const countOf = (w) => (/^\d+$/.test(w) ? Number(w) : COUNTS[w.toLowerCase()]);
const at = (y, m, d, h = 0, min = 0) => new Date(y, m, d, h, min, 0, 0).getTime();
const startOfDay = (ms) => { const d = new Date(ms); return at(d.getFullYear(), d.getMonth(), d.getDate()); };
const addDays = (ms, n) => { const d = new Date(ms); return at(d.getFullYear(), d.getMonth(), d.getDate() + n); };
// Calendar days from a to b (both moments), daylight saving aside.
export const dayDiff = (a, b) => Math.round((startOfDay(b) - startOfDay(a)) / DAY);

// A day of a month that exists; else null.
function realDay(y, m, d) {
  const t = new Date(y, m, d);
  return t.getFullYear() === y && t.getMonth() === m && t.getDate() === d ? at(y, m, d) : null;
}

// A day without a year: this year's, or next year's once it has passed.
function dayOfYear(m, d, year, now) {
  if (year) return realDay(year, m, d);
  const y = new Date(now).getFullYear();
  const t = realDay(y, m, d);
  if (t === null) return realDay(y + 1, m, d);
  return t < startOfDay(now) ? realDay(y + 1, m, d) : t;
}

// The coming weekday, 1 to 7 days ahead.
function comingWeekday(now, wd) {
  const today = new Date(now).getDay();
  const ahead = ((wd - today + 7) % 7) || 7;
  return addDays(now, ahead);
}

function addMonths(now, n) {
  const d = new Date(now);
  const t = new Date(d.getFullYear(), d.getMonth() + n, 1);
  const last = new Date(t.getFullYear(), t.getMonth() + 1, 0).getDate();
  return at(t.getFullYear(), t.getMonth(), Math.min(d.getDate(), last));
}

function dayCandidates(text, now) {
  const out = [];
  const add = (rank, m, day, hour) => { if (day !== null) out.push({ rank, index: m.index, end: m.index + m[0].length, words: m[0], day, hour }); };
  let m;
  const iso = /(?<![\w-])(\d{4})-(\d{2})-(\d{2})(?![\w-])/g;
  while ((m = iso.exec(text))) add(0, m, realDay(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  const dayFirst = new RegExp(`\\b(\\d{1,2})(?:st|nd|rd|th)?(?:\\s*(?:to|-|–|and|&)\\s*\\d{1,2}(?:st|nd|rd|th)?)?\\s+(?:of\\s+)?(${MONTH_WORDS})\\b\\.?(?:,?\\s+(\\d{4})\\b)?`, 'gi');
  while ((m = dayFirst.exec(text))) add(1, m, dayOfYear(monthOf(m[2]), Number(m[1]), m[3] ? Number(m[3]) : 0, now));
  const monthFirst = new RegExp(`\\b(${MONTH_WORDS})\\b\\.?\\s+(\\d{1,2})(?:st|nd|rd|th)?(?![\\d:])(?:,?\\s+(\\d{4})\\b)?`, 'gi');
  while ((m = monthFirst.exec(text))) {
    if (m[1].toLowerCase() === 'may' && m[1] !== 'May') continue;
    add(1, m, dayOfYear(monthOf(m[1]), Number(m[2]), m[3] ? Number(m[3]) : 0, now));
  }
  const rel = /\b(day after tomorrow|tomorrow|today|tonight|next week)\b/gi;
  while ((m = rel.exec(text))) {
    const w = m[1].toLowerCase();
    if (w === 'day after tomorrow') add(2, m, addDays(now, 2));
    else if (w === 'tomorrow') add(2, m, addDays(now, 1));
    else if (w === 'today') add(2, m, startOfDay(now));
    else if (w === 'tonight') add(2, m, startOfDay(now), 20);
    else add(2, m, comingWeekday(now, 1));
  }
  const inN = new RegExp(`\\bin\\s+(${COUNT_WORDS})\\s+(days?|weeks?|months?)\\b`, 'gi');
  while ((m = inN.exec(text))) {
    const n = countOf(m[1]);
    const unit = m[2].toLowerCase();
    if (unit.startsWith('day')) add(2, m, addDays(now, n));
    else if (unit.startsWith('week')) add(2, m, addDays(now, 7 * n));
    else add(2, m, addMonths(now, n));
  }
  const wd = new RegExp(`\\b(?:(?:next|this|on|coming)\\s+)?(${WEEKDAYS.join('|')})\\b`, 'gi');
  while ((m = wd.exec(text))) add(3, m, comingWeekday(now, WEEKDAYS.indexOf(m[1].toLowerCase())));
  return out;
}

function timeOf(text) {
  let m = /\b(\d{1,2})(?:[:.](\d{2}))?\s?(a\.m\.|p\.m\.|am|pm)(?![a-z])/i.exec(text);
  if (m) {
    let h = Number(m[1]);
    const min = m[2] ? Number(m[2]) : 0;
    if (h >= 1 && h <= 12 && min < 60) {
      const pm = m[3].toLowerCase().startsWith('p');
      if (h === 12) h = 0;
      return { h: h + (pm ? 12 : 0), min, index: m.index, end: m.index + m[0].length, words: m[0] };
    }
  }
  const re24 = /(?<![\d.:])(\d{1,2}):(\d{2})(?![\d])/g;
  while ((m = re24.exec(text))) {
    const h = Number(m[1]);
    const min = Number(m[2]);
    if (h <= 23 && min <= 59) return { h, min, index: m.index, end: m.index + m[0].length, words: m[0] };
  }
  const atN = /\bat\s+(\d{1,2})(?!\d|[:.]\d|st|nd|rd|th|%|\s[a-z])/gi;
  while ((m = atN.exec(text))) {
    const n = Number(m[1]);
    if (n >= 1 && n <= 12) return { h: n <= 7 ? n + 12 : n, min: 0, index: m.index, end: m.index + m[0].length, words: m[0] };
  }
  m = /\b(noon|midday|morning|afternoon|evening|tonight)\b/i.exec(text);
  if (m) {
    const h = { noon: 12, midday: 12, morning: 9, afternoon: 14, evening: 18, tonight: 20 }[m[1].toLowerCase()];
    return { h, min: 0, index: m.index, end: m.index + m[0].length, words: m[0] };
  }
  return null;
}

// The date written in a text: {at, timed, words} or null.
export function findDate(text, now) {
  const s = String(text || '');
  const soon = new RegExp(`\\bin\\s+(${COUNT_WORDS})\\s+(minutes?|mins?|hours?|hrs?)\\b`, 'i').exec(s);
  if (soon) {
    const n = countOf(soon[1]);
    const ms = soon[2].toLowerCase().startsWith('h') ? n * 3600000 : n * 60000;
    return { at: now + ms, timed: true, words: soon[0] };
  }
  const days = dayCandidates(s, now).sort((a, b) => a.rank - b.rank || a.index - b.index);
  const time = timeOf(s);
  const day = days[0];
  if (!day) {
    if (!time) return null;
    const d = new Date(now);
    let t = at(d.getFullYear(), d.getMonth(), d.getDate(), time.h, time.min);
    if (t <= now) { const n = new Date(addDays(now, 1)); t = at(n.getFullYear(), n.getMonth(), n.getDate(), time.h, time.min); }
    return { at: t, timed: true, words: time.words };
  }
  const d = new Date(day.day);
  const overlaps = time && time.index < day.end && day.index < time.end;
  if (time && !overlaps) return { at: at(d.getFullYear(), d.getMonth(), d.getDate(), time.h, time.min), timed: true, words: `${day.words} … ${time.words}` };
  const hour = time ? time.h : day.hour;
  if (hour !== undefined) return { at: at(d.getFullYear(), d.getMonth(), d.getDate(), hour, time ? time.min : 0), timed: true, words: day.words };
  return { at: at(d.getFullYear(), d.getMonth(), d.getDate(), 9), timed: false, words: day.words };
}

const two = (n) => String(n).padStart(2, '0');
export const hhmm = (ms) => { const d = new Date(ms); return two(d.getHours()) + ':' + two(d.getMinutes()); };

// "Today", "Tomorrow 09:30", "Friday, 14:00", "Sun 17 Nov", "Tue 2 Feb 2027".
export function dateWords(ms, timed, now) {
  const d = dayDiff(now, ms);
  const t = new Date(ms);
  let w;
  if (d === 0) w = 'Today';
  else if (d === 1) w = 'Tomorrow';
  else if (d === -1) w = 'Yesterday';
  else if (d >= 2 && d <= 6) { const n = WEEKDAYS[t.getDay()]; w = n[0].toUpperCase() + n.slice(1); }
  else {
    w = `${SHORT_DAYS[t.getDay()]} ${t.getDate()} ${SHORT_MONTHS[t.getMonth()]}`;
    if (t.getFullYear() !== new Date(now).getFullYear()) w += ' ' + t.getFullYear();
  }
  if (!timed) return w;
  return w + (d >= -1 && d <= 1 ? ' ' : ', ') + hhmm(ms);
}

// "in 5 minutes", "3 hours ago", "now".
export function relativeWords(ms, now) {
  const m = Math.floor(Math.abs(ms - now) / 60000);
  if (m < 1) return 'now';
  let t;
  if (m < 60) t = `${m} ${m === 1 ? 'minute' : 'minutes'}`;
  else if (m < 2880) { const h = Math.round(m / 60); t = `${h} ${h === 1 ? 'hour' : 'hours'}`; }
  else t = `${Math.round(m / 1440)} days`;
  return ms > now ? 'in ' + t : t + ' ago';
}

// The Later choices at this moment: [{key, text, at}].
export function laterChoices(now) {
  const q = 15 * 60000;
  const out = [{ key: 'hour', text: 'In an hour', at: Math.ceil((now + 3600000) / q) * q }];
  const d = new Date(now);
  if (d.getHours() < 17) out.push({ key: 'evening', text: 'This evening', at: at(d.getFullYear(), d.getMonth(), d.getDate(), 18) });
  const tm = new Date(addDays(now, 1));
  out.push({ key: 'tomorrow', text: 'Tomorrow morning', at: at(tm.getFullYear(), tm.getMonth(), tm.getDate(), 9) });
  const mo = new Date(comingWeekday(now, 1));
  out.push({ key: 'monday', text: 'Next Monday', at: at(mo.getFullYear(), mo.getMonth(), mo.getDate(), 9) });
  return out;
}

// ---- the list ---------------------------------------------------------------------------

export function newId(now, random = Math.random) {
  let tail = '';
  for (let i = 0; i < 5; i++) tail += Math.floor(random() * 36).toString(36);
  return 'r' + now.toString(36) + tail;
}

// The stored value's reminders, kept only when they look like reminders.
export function remindersFrom(stored) {
  const items = stored && typeof stored === 'object' && Array.isArray(stored.items) ? stored.items : [];
  const out = [];
  for (const it of items) {
    if (!it || typeof it !== 'object' || typeof it.id !== 'string' || typeof it.text !== 'string') continue;
    if (!(it.due === null || (typeof it.due === 'number' && Number.isFinite(it.due)))) continue;
    out.push({ ...it, timed: !!it.timed, done: !!it.done, created: typeof it.created === 'number' ? it.created : 0 });
  }
  return out;
}

// A new due time re-arms the notice.
export function setDue(r, due, timed) {
  r.due = due;
  r.timed = due === null ? false : !!timed;
  delete r.fired;
}

export const BUCKETS = [['overdue', 'Overdue'], ['today', 'Today'], ['upcoming', 'Coming up'], ['nodate', 'No date'], ['done', 'Done']];

export function bucketOf(r, now) {
  if (r.done) return 'done';
  if (r.due === null || r.due === undefined) return 'nodate';
  const d = dayDiff(now, r.due);
  if (r.timed ? r.due <= now : d < 0) return 'overdue';
  if (d === 0) return 'today';
  return 'upcoming';
}

// [{key, name, items}] for the buckets that hold any, each sorted.
export function buckets(items, now) {
  const by = Object.fromEntries(BUCKETS.map(([k]) => [k, []]));
  for (const r of items) by[bucketOf(r, now)].push(r);
  by.done.sort((a, b) => (b.doneAt || 0) - (a.doneAt || 0));
  by.nodate.sort((a, b) => (b.created || 0) - (a.created || 0));
  for (const k of ['overdue', 'today', 'upcoming']) by[k].sort((a, b) => a.due - b.due || (a.created || 0) - (b.created || 0));
  return BUCKETS.filter(([k]) => by[k].length).map(([key, name]) => ({ key, name, items: by[key] }));
}

export function counts(items, now) {
  const c = { open: 0, overdue: 0, today: 0, done: 0 };
  for (const r of items) {
    const b = bucketOf(r, now);
    if (b === 'done') c.done++; else c.open++;
    if (b === 'overdue') c.overdue++;
    if (b === 'today') c.today++;
  }
  return c;
}

// The rail badge: overdue ones as "needs", else those due today as "info".
export function badgeOf(items, now) {
  const c = counts(items, now);
  if (c.overdue) return { text: String(c.overdue), kind: 'needs' };
  if (c.today) return { text: String(c.today), kind: 'info' };
  return null;
}

export function headerCount(items, now) {
  const c = counts(items, now);
  const extra = [[c.overdue, 'overdue'], [c.today, 'due today'], [c.done, 'done']].filter(([n]) => n).map(([n, w]) => `, ${n} ${w}`).join('');
  return { text: c.open ? `${c.open} open` : 'none open', title: `${c.open} open${extra}` };
}

export const dueNow = (items, now) => items.filter((r) => !r.done && r.due !== null && r.due !== undefined && r.due <= now && !r.fired);

// The first non-empty line with runs of whitespace made one blank, clipped.
export function clip(text, n) {
  const line = String(text || '').split('\n').map((l) => l.replace(/\s+/g, ' ').trim()).find((l) => l) || '';
  const chars = [...line];
  if (chars.length <= n) return line;
  return chars.slice(0, n - 1).join('').trimEnd() + '…';
}

// The desktop notices for the reminders due now: [{title, body, id}].
export function notices(due, now, sessionName) {
  if (due.length > 3) {
    return [{ title: `⏰ ${due.length} reminders are due`, body: due.slice(0, 3).map((r) => clip(r.text, 50)).join('\n'), id: 'rem:' }];
  }
  return due.map((r) => {
    let body = r.timed ? 'Now' : 'Today';
    if (now - r.due > 600000) body += ` (was due ${dateWords(r.due, r.timed, now).toLowerCase()})`;
    const name = r.from ? sessionName(r.from) : '';
    if (name) body += ' - from ' + name;
    return { title: '⏰ ' + clip(r.text, 70), body: body + '. Click to open Reminders.', id: 'rem:' + r.id };
  });
}

// ---- the calendar file -------------------------------------------------------------------

const icsText = (s) => String(s).replace(/\\/g, '\\\\').replace(/;/g, '\\;').replace(/,/g, '\\,').replace(/\r?\n/g, '\\n');
const ymd = (d) => `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}`;

function fold(line) {
  if (line.length <= 74) return [line];
  const out = [line.slice(0, 74)];
  for (let i = 74; i < line.length; i += 73) out.push(' ' + line.slice(i, i + 73));
  return out;
}

// The iCalendar text of a dated reminder; throws for an undated one.
export function calendarText(r, now, sourceName = '') {
  if (r.due === null || r.due === undefined) throw new Error('a reminder without a date has no place in a calendar');
  const u = new Date(now);
  const stamp = `${u.getUTCFullYear()}${two(u.getUTCMonth() + 1)}${two(u.getUTCDate())}T${two(u.getUTCHours())}${two(u.getUTCMinutes())}${two(u.getUTCSeconds())}Z`;
  const start = new Date(r.due);
  const summary = icsText(clip(r.text, 120));
  let desc = String(r.text).trim();
  if (sourceName) desc += `\n\nFrom the session "${sourceName}" in Brambletide.`;
  const lines = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//ferncastle//Brambletide//EN', 'CALSCALE:GREGORIAN', 'METHOD:PUBLISH',
    'BEGIN:VEVENT', `UID:${r.id}@brambletide`, `DTSTAMP:${stamp}`];
  if (r.timed) {
    const end = new Date(r.due + 30 * 60000);
    const local = (d) => `${ymd(d)}T${two(d.getHours())}${two(d.getMinutes())}00`;
    lines.push(`DTSTART:${local(start)}`, `DTEND:${local(end)}`);
  } else {
    lines.push(`DTSTART;VALUE=DATE:${ymd(start)}`, `DTEND;VALUE=DATE:${ymd(new Date(addDays(r.due, 1)))}`);
  }
  lines.push(`SUMMARY:${summary}`, `DESCRIPTION:${icsText(desc)}`, 'BEGIN:VALARM', r.timed ? 'TRIGGER:PT0M' : 'TRIGGER;RELATED=START:PT9H',
    'ACTION:DISPLAY', `DESCRIPTION:${summary}`, 'END:VALARM', 'END:VEVENT', 'END:VCALENDAR');
  return lines.flatMap(fold).map((l) => l + '\r\n').join('');
}

// ---- text from a console ---------------------------------------------------------------------

export function cleanRemembered(text) {
  let lines = String(text || '').replace(/\r/g, '').split('\n').map((l) => l.replace(/[ \t]+$/, ''));
  const indents = lines.filter((l) => l.trim()).map((l) => /^[ \t]*/.exec(l)[0].length);
  const cut = indents.length ? Math.min(...indents) : 0;
  lines = lines.map((l) => l.slice(Math.min(cut, /^[ \t]*/.exec(l)[0].length)));
  let s = lines.join('\n').replace(/^\s*[●⏺•]\s*/, '');
  s = s.replace(/\n{3,}/g, '\n\n');
  return s.trim();
}

// What a phone is shown: the open ones in stored order, then the 30 most recently done.
export function forPhone(items, sessionName, isOpen) {
  const open = items.filter((r) => !r.done);
  const done = items.filter((r) => r.done).sort((a, b) => (b.doneAt || 0) - (a.doneAt || 0)).slice(0, 30);
  return [...open, ...done].map((r) => {
    const row = { id: r.id, text: r.text, due: r.due ?? null, timed: !!r.timed, done: !!r.done, doneAt: r.doneAt ?? null, created: r.created || 0,
      from: r.from ? sessionName(r.from) : '' };
    if (r.from && r.from.session && isOpen(r.from.session)) row.sid = r.from.session;
    return row;
  });
}
