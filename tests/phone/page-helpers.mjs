// What the phone page tests share: reading the page's text and waiting for what it shows or
// for a call it sends to the stand-in gateway.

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
