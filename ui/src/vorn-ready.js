// The readiness box of the New project dialog: whether this computer has
// what a project needs (Claude Code and its login, git, Node), and for each
// missing thing what to do about it.
import { invoke, errText } from './bridge.js';
import { el } from './ui-kit.js';
import { needsOf, isReady, readySentence, notReadyView, needButtons } from './vorn-new-model.js';

export class ReadinessBox {
  // ctx: { drawn (ready, becameReady), openUrl (url), log (level, text) }
  constructor(node, ctx) {
    this.node = node;
    this.ctx = ctx;
    this.needs = null;
    this.installing = null;
    this.error = '';
    this.seq = 0;
    this.wasReady = false;
  }

  ready() { return !!this.needs && isReady(this.needs); }

  // A newer check replaces an older one; until it answers the box says so.
  async check() {
    const seq = ++this.seq;
    this.needs = null;
    this.draw();
    let answer = null;
    try { answer = await invoke('vorn_ready', {}); } catch { answer = null; }
    if (seq !== this.seq) return;
    this.needs = needsOf(answer);
    this.draw();
  }

  async login() {
    try {
      await invoke('vorn_login', {});
      this.ctx.log('info', 'get ready: login window opened');
      this.error = '';
    } catch (e) {
      this.error = errText(e);
    }
    this.draw();
  }

  async install(need) {
    this.installing = need.id;
    this.draw();
    let failed = '';
    try { await invoke('vorn_install', { what: need.id }); } catch (e) { failed = errText(e); }
    this.installing = null;
    const checked = this.check();
    this.error = failed;
    this.draw();
    await checked;
  }

  draw() {
    const box = this.node;
    box.innerHTML = '';
    const ready = this.ready();
    if (!this.needs) {
      box.dataset.state = 'checking';
      box.append(el('div', { class: 'hint' }, 'Checking this computer…'));
    } else if (ready) {
      box.dataset.state = 'ready';
      box.append(el('div', { class: 'rbReady' }, readySentence(this.needs)));
    } else {
      box.dataset.state = 'missing';
      const v = notReadyView(this.needs);
      const busy = !!this.installing;
      box.append(el('h3', {}, v.title));
      for (const n of v.unmet) {
        const buttons = needButtons(n, this.installing).map((b) => el('button', {
          type: 'button', disabled: busy, dataset: { kind: b.kind },
          onclick: () => (b.kind === 'install' ? this.install(n) : b.kind === 'login' ? this.login() : this.ctx.openUrl(n.link)),
        }, b.label));
        box.append(el('div', { class: 'rbNeed', dataset: { need: n.id } },
          el('b', {}, n.name),
          el('div', {}, n.plain),
          n.steps.length ? el('ol', {}, ...n.steps.map((s) => el('li', {}, s))) : null,
          this.installing === n.id ? el('div', { class: 'hint' }, 'This can take a few minutes. Keep this window open.') : null,
          buttons.length ? el('div', { class: 'row' }, ...buttons) : null));
      }
      if (v.already) box.append(el('div', { class: 'hint' }, v.already));
      if (this.error) box.append(el('div', { class: 'err' }, this.error));
      box.append(el('button', { type: 'button', class: 'rbAgain', disabled: busy, onclick: () => { this.error = ''; this.check(); } }, 'Check again'));
    }
    const became = ready && !this.wasReady;
    this.wasReady = ready;
    this.ctx.drawn(ready, became);
  }
}
