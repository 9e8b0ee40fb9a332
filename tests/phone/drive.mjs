// Drives one phone-sized headless Chromium for the black-box tests in
// Python: one JSON request per line on standard input, one JSON answer per
// line on standard output ({ok, value} or {ok: false, error}).
//   {"do": "goto", "url": ...}            {"do": "text", "has": ..., "timeout": ms}
//   {"do": "tap", "role": ..., "name": ...} or {"do": "tap", "css": ...}
//   {"do": "fill", "label" | "placeholder": ..., "value": ...}
//   {"do": "eval", "js": "() => ..."}     {"do": "shot", "path": ...}
//   {"do": "grant", "origin": ...}        {"do": "responses"}  {"do": "quit"}
//   {"do": "init", "js": source run before each page's scripts}
//   {"do": "push", "data": the decrypted payload for the service worker}
import { createInterface } from 'node:readline';
import { chromium, devices } from 'playwright-core';

const browser = await chromium.launch({ executablePath: process.env.BT_CHROMIUM || '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
const context = await browser.newContext({ ...devices['Pixel 7'], serviceWorkers: 'allow' });
const page = await context.newPage();
const dialogs = [];
const responses = [];
page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
page.on('response', async (r) => {
  let bytes = 0;
  try { bytes = (await r.body()).length; } catch { /* a socket or a redirect */ }
  responses.push({ url: r.url(), status: r.status(), bytes });
});

function locate(m) {
  if (m.css) return page.locator(m.css).first();
  if (m.label) return page.getByLabel(m.label, { exact: true });
  if (m.placeholder) return page.getByPlaceholder(m.placeholder, { exact: true });
  return page.getByRole(m.role, { name: m.name, exact: true });
}

async function run(m) {
  const timeout = m.timeout || 30000;
  switch (m.do) {
    case 'goto': await page.goto(m.url); return page.url();
    case 'text':
      await page.waitForFunction((x) => document.body.textContent.includes(x), m.has, { timeout });
      return true;
    case 'gone':
      await page.waitForFunction((x) => !document.body.textContent.includes(x), m.has, { timeout });
      return true;
    case 'tap': await locate(m).tap({ timeout }); return true;
    case 'fill': await locate(m).fill(m.value, { timeout }); return true;
    case 'press': await locate(m).press(m.key, { timeout }); return true;
    case 'eval': return page.evaluate(`(${m.js})()`);
    case 'shot': await page.screenshot({ path: m.path }); return m.path;
    case 'grant': await context.grantPermissions(m.permissions || ['notifications'], { origin: m.origin }); return true;
    case 'init': await context.addInitScript(m.js); return true;
    case 'push': return deliverPush(m.data);
    case 'responses': return responses.splice(0);
    case 'dialogs': return dialogs.splice(0);
    default: throw new Error('unknown step ' + m.do);
  }
}

// Hands a push message to the page's service worker as the browser's push service would.
let cdp = null;
const registrations = [];
async function deliverPush(data) {
  if (!cdp) {
    cdp = await context.newCDPSession(page);
    cdp.on('ServiceWorker.workerRegistrationUpdated', (e) => registrations.push(...e.registrations));
    await cdp.send('ServiceWorker.enable');
  }
  const scope = await page.evaluate(async () => {
    const reg = await navigator.serviceWorker.ready;
    if (reg.active.state !== 'activated') await new Promise((res) => reg.active.addEventListener('statechange', () => reg.active.state === 'activated' && res()));
    return reg.scope;
  });
  let id = '';
  for (const end = Date.now() + 15000; !id && Date.now() < end;) {
    id = (registrations.find((r) => r.scopeURL === scope && !r.isDeleted) || {}).registrationId || '';
    if (!id) await new Promise((r) => setTimeout(r, 25));
  }
  if (!id) throw new Error('no service worker registration for ' + scope);
  await cdp.send('ServiceWorker.deliverPushMessage', { origin: new URL(scope).origin + '/', registrationId: id, data });
  return true;
}

const lines = createInterface({ input: process.stdin });
process.stdout.write(JSON.stringify({ ok: true, value: 'ready' }) + '\n');
for await (const line of lines) {
  let m;
  try { m = JSON.parse(line); } catch { continue; }
  if (m.do === 'quit') break;
  try {
    const value = await run(m);
    process.stdout.write(JSON.stringify({ ok: true, value: value === undefined ? null : value }) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ ok: false, error: String(e && e.message || e).split('\n')[0] }) + '\n');
  }
}
await browser.close();
process.exit(0);
