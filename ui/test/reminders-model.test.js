import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  findDate, dateWords, relativeWords, laterChoices, remindersFrom, buckets, counts, badgeOf, headerCount, dueNow, notices, clip,
  calendarText, cleanRemembered, forPhone, setDue, newId,
} from '../src/reminders-model.js';

// Wednesday 18 November 2026, 08:00 local time.
const NOW = new Date(2026, 10, 18, 8, 0).getTime();
const local = (y, m, d, h = 9, min = 0) => new Date(y, m - 1, d, h, min).getTime();

test('a date found in a text: day, time, rank and place', () => {
  // [text, at or null, timed, words]
  const cases = [
    ['call the dentist Friday 10:00', local(2026, 11, 20, 10), true, 'Friday … 10:00'],
    ['dentist 17 Nov', local(2027, 11, 17), false, '17 Nov'], // that day has passed this year
    ['dentist 19 Nov', local(2026, 11, 19), false, '19 Nov'],
    ['taxes 2027-04-30', local(2027, 4, 30), false, '2027-04-30'],
    ['in 20 minutes, or on Friday', NOW + 20 * 60000, true, 'in 20 minutes'],
    ['in an hour', NOW + 3600000, true, 'in an hour'],
    ['may 3 we could', null],
    ['May 3', local(2027, 5, 3), false, 'May 3'],
    ['3 may', local(2027, 5, 3), false, '3 may'],
    ['lunch at 3', local(2026, 11, 18, 15), true, 'at 3'],
    ['call at 9', local(2026, 11, 18, 9), true, 'at 9'],
    ['rates at 3%', null],
    ['at 3 apples', null],
    ['7:00', local(2026, 11, 19, 7), true, '7:00'], // passed today: tomorrow
    ['12 am', local(2026, 11, 19, 0), true, '12 am'],
    ['10.30pm', local(2026, 11, 18, 22, 30), true, '10.30pm'],
    ['tonight', local(2026, 11, 18, 20), true, 'tonight'],
    ['tomorrow', local(2026, 11, 19), false, 'tomorrow'],
    ['next week', local(2026, 11, 23), false, 'next week'],
    ['next Wednesday', local(2026, 11, 25), false, 'next Wednesday'], // today's weekday: a week ahead
    ['in two weeks', local(2026, 12, 2), false, 'in two weeks'],
    ['the 3rd to 5th of December', local(2026, 12, 3), false, '3rd to 5th of December'],
    ['31 April', null],
    ['Friday, or 2026-12-01', local(2026, 12, 1), false, '2026-12-01'], // the lower rank wins
    ['friday or tomorrow', local(2026, 11, 19), false, 'tomorrow'],
    ['nothing here', null],
  ];
  for (const [text, when, timed, words] of cases) {
    const got = findDate(text, NOW);
    if (when === null) { assert.equal(got, null, text); continue; }
    assert.deepEqual(got, { at: when, timed, words }, text);
  }
});

test('date and relative words', () => {
  assert.equal(dateWords(local(2026, 11, 18, 14, 5), true, NOW), 'Today 14:05');
  assert.equal(dateWords(local(2026, 11, 19, 9, 30), true, NOW), 'Tomorrow 09:30');
  assert.equal(dateWords(local(2026, 11, 17), false, NOW), 'Yesterday');
  assert.equal(dateWords(local(2026, 11, 20, 14), true, NOW), 'Friday, 14:00');
  assert.equal(dateWords(local(2026, 11, 25), false, NOW), 'Wed 25 Nov');
  assert.equal(dateWords(local(2027, 1, 2), false, NOW), 'Sat 2 Jan 2027');
  const cases = [[NOW + 30000, 'now'], [NOW + 60000, 'in 1 minute'], [NOW - 59 * 60000, '59 minutes ago'], [NOW + 90 * 60000, 'in 2 hours'],
    [NOW + 60 * 60000, 'in 1 hour'], [NOW - 47 * 3600000, '47 hours ago'], [NOW + 3 * 86400000, 'in 3 days']];
  for (const [t, w] of cases) assert.equal(relativeWords(t, NOW), w);
});

test('Later choices: the quarter hour past an hour; no evening from 17:00', () => {
  const at = new Date(2026, 10, 18, 16, 50).getTime();
  assert.deepEqual(laterChoices(at).map((c) => [c.key, c.at]), [
    ['hour', local(2026, 11, 18, 18, 0)], ['evening', local(2026, 11, 18, 18)], ['tomorrow', local(2026, 11, 19)], ['monday', local(2026, 11, 23)]]);
  assert.deepEqual(laterChoices(new Date(2026, 10, 18, 17, 0).getTime()).map((c) => c.key), ['hour', 'tomorrow', 'monday']);
  assert.equal(laterChoices(new Date(2026, 10, 23, 10, 0).getTime())[2].at, local(2026, 11, 24)); // on a Monday: the next one
  assert.equal(laterChoices(new Date(2026, 10, 23, 10, 0).getTime())[3].at, local(2026, 11, 30));
});

test('the stored list: only well-formed reminders, booleans made, created filled in', () => {
  const got = remindersFrom({ items: [
    { id: 'a', text: 'x', due: null, timed: 1, extra: 'kept' }, { id: 'b', text: 'y', due: 'soon' }, { id: 3, text: 'z', due: null },
    { id: 'c', text: 'w', due: 5, done: 'yes', created: 7 }, null] });
  assert.deepEqual(got, [
    { id: 'a', text: 'x', due: null, timed: true, done: false, created: 0, extra: 'kept' },
    { id: 'c', text: 'w', due: 5, timed: false, done: true, created: 7 }]);
  assert.deepEqual(remindersFrom({ items: 'no' }), []);
  assert.match(newId(NOW, () => 0.5), /^r[0-9a-z]+iiiii$/);
});

test('buckets, counts and the badge; an untimed reminder for today stays in Today and is due at 09:00', () => {
  const items = [
    { id: 'late', text: 'a', due: NOW - 60000, timed: true, created: 1 },
    { id: 'y', text: 'b', due: local(2026, 11, 17), timed: false, created: 2 },
    { id: 'today', text: 'c', due: local(2026, 11, 18), timed: false, created: 3 },
    { id: 'later', text: 'd', due: NOW + 3600000, timed: true, created: 4 },
    { id: 'up2', text: 'e', due: local(2026, 11, 20), timed: false, created: 6 },
    { id: 'up1', text: 'f', due: local(2026, 11, 20), timed: false, created: 5 },
    { id: 'n1', text: 'g', due: null, created: 10 }, { id: 'n2', text: 'h', due: null, created: 11 },
    { id: 'd1', text: 'i', due: null, done: true, doneAt: 5 }, { id: 'd2', text: 'j', due: NOW, done: true, doneAt: 9 },
  ];
  assert.deepEqual(buckets(items, NOW).map((b) => [b.name, b.items.map((r) => r.id)]), [
    ['Overdue', ['y', 'late']], ['Today', ['today', 'later']], ['Coming up', ['up1', 'up2']], ['No date', ['n2', 'n1']], ['Done', ['d2', 'd1']]]);
  assert.deepEqual(counts(items, NOW), { open: 8, overdue: 2, today: 2, done: 2 });
  assert.deepEqual(badgeOf(items, NOW), { text: '2', kind: 'needs' });
  assert.deepEqual(badgeOf(items.filter((r) => !['late', 'y'].includes(r.id)), NOW), { text: '2', kind: 'info' });
  assert.equal(badgeOf([], NOW), null);
  assert.deepEqual(headerCount(items, NOW), { text: '8 open', title: '8 open, 2 overdue, 2 due today, 2 done' });
  assert.deepEqual(headerCount([], NOW), { text: 'none open', title: '0 open' });
  // Due now: the untimed one of today counts from 09:00; fired ones are not due again.
  assert.deepEqual(dueNow(items, NOW).map((r) => r.id), ['late', 'y']);
  assert.deepEqual(dueNow(items, local(2026, 11, 18, 8, 59)).map((r) => r.id), ['late', 'y']);
  assert.deepEqual(dueNow(items, local(2026, 11, 18, 9)).map((r) => r.id), ['late', 'y', 'today', 'later']);
  const fired = { id: 'f', text: 'x', due: NOW - 1, timed: true, fired: NOW };
  assert.deepEqual(dueNow([fired], NOW), []);
  setDue(fired, NOW + 5, true);
  assert.equal('fired' in fired, false);
  setDue(fired, null, true);
  assert.equal(fired.timed, false);
});

test('notices: one for more than three, else one each with how late and from where', () => {
  const r = (id, text, due, timed, from) => ({ id, text, due, timed, from });
  const four = [r('a', '  first\nline', NOW, true), r('b', 'x'.repeat(60), NOW, true), r('c', 'c', NOW, true), r('d', 'd', NOW, true)];
  assert.deepEqual(notices(four, NOW, () => ''), [{ title: '⏰ 4 reminders are due', body: `first\n${'x'.repeat(49)}…\nc`, id: 'rem:' }]);
  const three = notices([
    r('a', 'Call   the dentist', NOW, true),
    r('b', 'Renew', local(2026, 11, 17), false, { session: 's1', name: 'api' }),
    r('c', 'Late one', NOW - 11 * 60000, true),
  ], NOW, (f) => f.name);
  assert.deepEqual(three, [
    { title: '⏰ Call the dentist', body: 'Now. Click to open Reminders.', id: 'rem:a' },
    { title: '⏰ Renew', body: 'Today (was due yesterday) - from api. Click to open Reminders.', id: 'rem:b' },
    { title: '⏰ Late one', body: 'Now (was due today 07:49). Click to open Reminders.', id: 'rem:c' },
  ]);
  assert.equal(clip('ab  cd', 4), 'ab…');
});

test('the calendar file: lines, escapes, folding, timed and whole-day events', () => {
  const timed = calendarText({ id: 'rx1', text: 'Call; the dentist, now\\', due: local(2026, 11, 19, 23, 45), timed: true }, Date.UTC(2026, 10, 18, 7, 5, 9));
  const lines = timed.split('\r\n');
  assert.equal(lines.pop(), ''); // the last line ends too
  assert.deepEqual(lines.slice(0, 13), ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//ferncastle//Brambletide//EN', 'CALSCALE:GREGORIAN',
    'METHOD:PUBLISH', 'BEGIN:VEVENT', 'UID:rx1@brambletide', 'DTSTAMP:20261118T070509Z', 'DTSTART:20261119T234500', 'DTEND:20261120T001500',
    'SUMMARY:Call\\; the dentist\\, now\\\\', 'DESCRIPTION:Call\\; the dentist\\, now\\\\', 'BEGIN:VALARM']);
  assert.deepEqual(lines.slice(13), ['TRIGGER:PT0M', 'ACTION:DISPLAY', 'DESCRIPTION:Call\\; the dentist\\, now\\\\', 'END:VALARM', 'END:VEVENT', 'END:VCALENDAR']);
  const day = calendarText({ id: 'r2', text: 'y'.repeat(200) + '\nmore', due: local(2026, 12, 31), timed: false }, NOW, 'web');
  const dl = day.split('\r\n');
  assert.ok(dl.includes('DTSTART;VALUE=DATE:20261231') && dl.includes('DTEND;VALUE=DATE:20270101') && dl.includes('TRIGGER;RELATED=START:PT9H'));
  const desc = dl.findIndex((l) => l.startsWith('DESCRIPTION:'));
  assert.equal(dl[desc].length, 74);
  assert.equal(dl[desc + 1].length, 74);
  assert.equal(dl[desc + 1][0], ' ');
  const unfolded = dl.slice(desc).join('\n').replace(/\n /g, '').split('\n')[0];
  assert.equal(unfolded, 'DESCRIPTION:' + 'y'.repeat(200) + '\\nmore\\n\\nFrom the session "web" in Brambletide.');
  assert.throws(() => calendarText({ id: 'r3', text: 'x', due: null }, NOW), /a reminder without a date has no place in a calendar/);
});

test('text remembered from a console is cleaned', () => {
  assert.equal(cleanRemembered('\r\n    ● Deploy the site  \r\n      then tell Ana\r\n\r\n\r\n\r\n    done  '), 'Deploy the site\n  then tell Ana\n\ndone');
  assert.equal(cleanRemembered('⏺   one'), 'one');
});

test('what a phone is shown: open ones in order, then the newest 30 done, the session id only while it is open', () => {
  const items = [{ id: 'a', text: 'a', due: null, from: { session: 's1', name: 'api' } }, { id: 'b', text: 'b', due: 5, timed: true, from: { session: 's2', name: 'web' } }];
  for (let i = 0; i < 35; i++) items.push({ id: 'd' + i, text: 'd', due: null, done: true, doneAt: i });
  const rows = forPhone(items, (f) => f.name, (sid) => sid === 's1');
  assert.equal(rows.length, 32);
  assert.deepEqual(rows[0], { id: 'a', text: 'a', due: null, timed: false, done: false, doneAt: null, created: 0, from: 'api', sid: 's1' });
  assert.equal('sid' in rows[1], false);
  assert.equal(rows[2].id, 'd34');
});
