// What the phone page tests share: one test clock, reading the page's text and waiting for what
// it shows or for a call it sends to the stand-in gateway.

// The test clock: it reads MOMENT when the test file starts and runs on from there, in ZONE and
// LOCALE, for the page (through the browser context) and for the times the test itself makes up,
// so that what a view shows does not hang on the day, hour, zone or language the tests run at.
// A Sunday morning a day before the year's first Monday, far from a change of the clocks.
export const ZONE = 'Pacific/Kiritimati';
export const LOCALE = 'en-US';
const MOMENT = Date.parse('2027-01-03T08:40:00+14:00');
const began = Date.now();
// The test's own dates are worked out in the page's zone.
process.env.TZ = ZONE;

// What the test clock reads now, in milliseconds since the epoch.
export const clockNow = () => MOMENT + (Date.now() - began);

// Options for browser.newContext that put the page in the test clock's zone and language;
// `onClock` then starts its clock.
export const clockContext = { timezoneId: ZONE, locale: LOCALE };
export const onClock = (context) => context.clock.install({ time: clockNow() });

export const bodyText = (page) => page.evaluate(() => document.body.textContent);

export async function waitForText(page, t, timeout = 15000) {
  await page.waitForFunction((x) => document.body.textContent.includes(x), t, { timeout });
}

export async function waitForCall(gw, cmd, pred = () => true, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const c = gw.callsOf(cmd).find((x) => pred(x.args));
    if (c) return c;
    if (Date.now() > end) throw new Error('the page never sent ' + cmd);
    await new Promise((r) => setTimeout(r, 25));
  }
}
