// The Phone panel: phone access on and off, the four set-up steps, the
// pairing code with its picture, the paired phones and their levels, and the
// advanced address, port and keep-awake settings. It also hands the session
// lists to the phones while phone access runs.
import { invoke, errText } from './bridge.js';
import { $, el, confirmDialog } from './ui-kit.js';
import { P, openUrl, rail, redraw, scheduleRedraw, saveSoon } from './page.js';
import { displayName } from './sessions.js';
import { sessionRows, earlierRows } from './lists-model.js';
import {
  panelView, phoneRow, portCheck, lookingMap, readByPhones, connectedCount, placeOf, autoShowCode, codeBox, svgImage, fullConfirm,
  LEVEL_CHOICES, NO_PHONE, PROBE_MISS, PROBE_TRIES, PROBE_PAUSE_MS, NO_TAILSCALE_ADDRESS, SWITCH_ON, DISCONNECT_ALL, TOLD_TIP,
} from './phone-panel-model.js';

export class PhonePanel {
  constructor() {
    this.st = null;
    this.link = null;
    this.checking = false;
    this.testing = false;
    this.pairing = null;
    this.autoShown = false;
    this.sentList = null;
    this.sentPast = null;
    this.probe = 0;
    this.pushTimer = 0;
    this.ticker = 0;
    this.bind();
  }

  // Every call clears the error line first and shows its failure there.
  async call(cmd, args = {}) {
    $('phErr').classList.add('hidden');
    try {
      return await invoke(cmd, args);
    } catch (e) {
      $('phErr').textContent = errText(e);
      $('phErr').classList.remove('hidden');
      return null;
    }
  }

  running() { return !!this.st && !!this.st.running; }
  looking() { return lookingMap(this.st); }

  async refresh() {
    this.autoShown = false;
    const st = await this.call('phone_state');
    if (st) this.st = st;
    this.draw();
    this.pushSoon();
    await this.check(true);
  }

  async check(setup) {
    if (!this.st) return;
    // A check asked for while one runs (switching on during the panel's own check) runs
    // after it, rather than being dropped and leaving the steps as they were.
    if (this.checking) {
      this.again = { setup: !!setup || !!this.again?.setup };
      return;
    }
    this.checking = true;
    this.draw();
    const st = await this.call('phone_link', { setup: !!setup && this.running() });
    this.checking = false;
    if (st) {
      this.link = st.link || null;
      this.st = st;
    }
    this.draw();
    if (!$('pane-phone').classList.contains('hidden') &&
        autoShowCode(this.st, this.link, { autoShown: this.autoShown, codeShown: !!this.pairing })) {
      this.autoShown = true;
      await this.showCode();
    }
    const again = this.again;
    this.again = null;
    if (again) await this.check(again.setup);
  }

  onChanged = async () => {
    const before = this.st && Array.isArray(this.st.phones) ? this.st.phones.length : 0;
    const st = await this.call('phone_state');
    if (!st) return;
    this.st = st;
    if (this.pairing && st.phones.length > before) this.hideCode();
    this.draw();
    redraw();
  };

  draw() {
    const st = this.st;
    const v = panelView(st, this.link, { checking: this.checking, testing: this.testing, codeShown: !!this.pairing });
    $('phOn').checked = v.on;
    $('phBody').classList.toggle('off', v.off);
    $('phBody').inert = v.off;
    this.drawSteps(v);
    if (!st) return;
    const badge = connectedCount(st);
    if (rail) rail.setBadge('phone', badge ? String(badge) : '', 'info');
    P.phoneLooking = this.looking();
    if (readByPhones(P.state.sessions, P.phoneLooking)) { saveSoon(); scheduleRedraw(); }
    if (st.error) {
      $('phErr').textContent = st.error;
      $('phErr').classList.remove('hidden');
    }
    $('phKeyNote').textContent = st.push_key_notice || '';
    $('phKeyNote').classList.toggle('hidden', !st.push_key_notice);
    if (document.activeElement !== $('phAddress')) $('phAddress').value = st.address || '';
    if (document.activeElement !== $('phPort')) $('phPort').value = String(st.port);
    $('phServe').textContent = v.serve;
    $('phPair').disabled = v.pairDisabled;
    $('phPair').textContent = v.pairLabel;
    $('phRemoveAll').disabled = v.removeAllDisabled;
    $('phTest').disabled = v.testDisabled;
    $('phAwake').checked = v.awake;
    $('phAwakeNote').textContent = v.awakeNote;
    this.drawPhones();
  }

  drawSteps(v) {
    v.steps.forEach((s, i) => {
      const li = $('phS' + (i + 1));
      li.className = 'phstep ' + s.state;
      li.innerHTML = '';
      li.appendChild(el('span', { class: 'num' }, s.state === 'done' ? '✓' : String(i + 1)));
      li.appendChild(el('span', { class: 'text' }, s.text));
      const row = el('div', { class: 'phrow' });
      if (s.command) row.appendChild(el('code', {}, s.command));
      if (s.open) row.appendChild(el('button', { onclick: () => this.openStep(s.open) }, s.button || 'Open'));
      if (s.recheck) row.appendChild(el('button', { class: 'phcheck', onclick: () => this.check(true) }, v.checkLabel));
      if (row.childNodes.length) li.appendChild(row);
    });
  }

  openStep(url) {
    try { openUrl(url); } catch { $('phErr').textContent = 'Could not open the page. Its address: ' + url; $('phErr').classList.remove('hidden'); }
  }

  drawPhones() {
    const list = $('phList');
    list.innerHTML = '';
    const phones = this.st.phones || [];
    if (!phones.length) {
      list.appendChild(el('div', { class: 'hint' }, NO_PHONE));
      return;
    }
    const now = Date.now();
    for (const p of phones) {
      const r = phoneRow(p, now);
      const select = el('select', { title: r.levelTip, dataset: { phone: r.id } },
        ...LEVEL_CHOICES.map(([value, label]) => el('option', { value, selected: value === r.level }, label)));
      select.addEventListener('change', () => this.setLevel(p, select));
      const result = el('div', { class: 'hint phresult' });
      const row = el('div', { class: 'phphone', dataset: { phone: r.id } },
        el('div', { class: 'phname' }, r.name),
        el('div', { class: 'hint', title: TOLD_TIP }, r.line),
        el('div', { class: 'phrow' }, select,
          r.canTest ? el('button', { title: 'Send a notification to this phone now, to see that it arrives', onclick: (e) => this.pushTest(p, e.target, result) }, 'Test') : '',
          el('button', { onclick: () => this.remove(p.id) }, 'Remove')),
        result);
      list.appendChild(row);
    }
  }

  async setLevel(p, select) {
    if (select.value === 'full') {
      if (!(await confirmDialog(...fullConfirm(p.name)))) { select.value = p.level; return; }
    }
    const st = await this.call('phone_level', { id: p.id, level: select.value });
    this.st = st || (await this.call('phone_state')) || this.st;
    this.draw();
  }

  async remove(id) {
    const st = await this.call('phone_remove', id === undefined ? {} : { id });
    if (st) this.st = st;
    this.draw();
  }

  async pushTest(p, button, result) {
    button.disabled = true;
    result.classList.remove('error');
    result.textContent = 'Sending...';
    try {
      result.textContent = await invoke('phone_push_test', { id: p.id });
    } catch (e) {
      result.textContent = errText(e);
      result.classList.add('error');
    }
    button.disabled = false;
  }

  async showCode() {
    const pairing = await this.call('phone_pair_start');
    if (!pairing) return;
    this.pairing = pairing;
    $('phQr').src = svgImage(pairing.svg);
    const box = codeBox(pairing, Date.now());
    $('phUrl').textContent = box.url;
    $('phCode').textContent = box.code;
    $('phPairBox').classList.remove('hidden');
    this.tick();
    clearInterval(this.ticker);
    this.ticker = setInterval(() => this.tick(), 1000);
    this.draw();
    this.runProbe();
  }

  tick() {
    if (!this.pairing) return;
    const box = codeBox(this.pairing, Date.now());
    $('phLeft').textContent = box.left;
    if (box.over) this.hideCode();
  }

  hideCode() {
    this.pairing = null;
    this.probe++;
    clearInterval(this.ticker);
    $('phPairBox').classList.add('hidden');
    $('phProbe').classList.add('hidden');
    this.draw();
  }

  // The page may not ask the phone address itself, so the core asks it.
  async runProbe() {
    const mine = ++this.probe;
    for (let i = 0; i < PROBE_TRIES && this.pairing && mine === this.probe; i++) {
      let answer = null;
      try { answer = await invoke('phone_test', {}); } catch { answer = null; }
      if (!this.pairing || mine !== this.probe) return;
      if (answer && answer.ok) { $('phProbe').classList.add('hidden'); return; }
      $('phProbe').textContent = PROBE_MISS;
      $('phProbe').classList.remove('hidden');
      await new Promise((res) => setTimeout(res, PROBE_PAUSE_MS));
    }
  }

  async switchOn(on) {
    if (on) {
      const [title, text] = SWITCH_ON;
      if (!(await confirmDialog(title, text))) { $('phOn').checked = false; return; }
    } else this.hideCode();
    const st = (await this.call('phone_enable', { on })) || (await this.call('phone_state'));
    if (st) this.st = st;
    this.sentList = null;
    this.sentPast = null;
    this.autoShown = false;
    this.draw();
    this.pushSoon();
    if (on) await this.check(true);
  }

  bind() {
    $('phOn').addEventListener('change', () => this.switchOn($('phOn').checked));
    $('phPair').addEventListener('click', () => this.showCode());
    $('phPairCancel').addEventListener('click', () => {
      invoke('phone_pair_cancel', {}).catch(() => {});
      this.hideCode();
    });
    $('phRemoveAll').addEventListener('click', async () => {
      const [title, text] = DISCONNECT_ALL;
      if (await confirmDialog(title, text)) await this.remove(undefined);
    });
    $('phAddress').addEventListener('change', async () => {
      const st = await this.call('phone_set', { address: $('phAddress').value });
      if (st) this.st = st;
      this.draw();
    });
    $('phFind').addEventListener('click', async () => {
      const st = await this.call('phone_set', { address: '' });
      if (st) this.st = st;
      await this.check(true);
      if (this.st && !this.st.address) {
        $('phErr').textContent = NO_TAILSCALE_ADDRESS;
        $('phErr').classList.remove('hidden');
      }
    });
    $('phPort').addEventListener('change', async () => {
      const r = portCheck($('phPort').value);
      if (r.error) {
        $('phErr').textContent = r.error;
        $('phErr').classList.remove('hidden');
        return;
      }
      this.hideCode();
      const st = (await this.call('phone_set', { port: r.port })) || (await this.call('phone_state'));
      if (st) this.st = st;
      this.draw();
      await this.check(true);
    });
    $('phAwake').addEventListener('change', async () => {
      const st = await this.call('phone_set', { awake: $('phAwake').checked });
      if (st) this.st = st;
      this.draw();
    });
    $('phTest').addEventListener('click', async () => {
      this.testing = true;
      this.draw();
      $('phTestOut').className = '';
      $('phTestOut').textContent = 'Asking the address…';
      const r = await this.call('phone_test');
      this.testing = false;
      if (r) {
        $('phTestOut').textContent = r.text;
        $('phTestOut').className = r.ok ? 'ok' : 'error';
      } else $('phTestOut').textContent = '';
      this.draw();
    });
  }

  // The session lists for the phones: only while phone access runs, 250 ms
  // after the last change, and only when they differ from the last sent.
  pushSoon() {
    clearTimeout(this.pushTimer);
    this.pushTimer = setTimeout(() => this.push(), 250);
  }

  async push() {
    if (!this.running()) return;
    const roots = P.state.roots || [];
    const place = (cwd) => placeOf(cwd, roots);
    const rows = sessionRows(P.state.sessions || [], { name: displayName, place });
    const list = JSON.stringify({ rows, roots });
    if (list !== this.sentList) {
      this.sentList = list;
      try { await invoke('phone_sessions', { list: rows, roots }); } catch { this.sentList = null; }
    }
    const past = earlierRows(P.past || [], rows, place);
    const pastText = JSON.stringify(past);
    if (pastText !== this.sentPast) {
      this.sentPast = pastText;
      try { await invoke('phone_past', { list: past }); } catch { this.sentPast = null; }
    }
  }
}
