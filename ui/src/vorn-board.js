// The project board: shown in the main area instead of the console for a
// session in a vorn project. It draws the board of the project's files,
// puts Claude's permission asks to the person as yes/no cards, collects
// answers to Claude's questions, opens the person's app and undoes the last
// step. Every request goes into the session's console as a step message
// through the top level (ctx.send).
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import {
  boardState, withWords, afterApproval, afterAnswers, readMessage, canOpen, openFixMessage, stepLabel, costText, undoableStep,
  outline, questionAnswer, optionShown, startingPicks, questionsSetKey, answerButton, runSummary, undoQuestion, askHint,
  stepMessage, timeWords, versionsHead, historyKey, launcherKey, showsLauncher, launcherParts, buildAllStrip, stageFlow,
  workWord, workSince, SPINNER, sofaNote, trustKeys,
  plainError, claudeFailure, retryNote, tooLongNote,
} from './vorn-board-model.js';
import { elapsed } from './jobs-model.js';

const READ_EVERY = 2500;
const SENT_GRACE = 60000;
const SPIN_EVERY = 160;
const SOFA_KEY = 'bt-vorn-sofa-closed';
const webAddress = (url) => typeof url === 'string' && /^https?:\/\//i.test(url);

export class VornBoard {
  // ctx: { status (session) -> {status, ask, running, pending}, send (session, message) -> Promise,
  //        showConsole (session), close (session, folder), openUrl (url), note (text), log (level, text),
  //        work (session) -> {since, word, steps}, failure (session) -> {error, said} of a turn that failed, trust (session) -> the console's trust answer keys,
  //        retry (session) -> {error, attempt, of} while Claude tries a refused request again, write (session, data),
  //        other (session) -> another session working in the same project folder, or null; goTo (session),
  //        phones () -> paired phones, showPanel (name) }
  constructor(ctx) {
    this.ctx = ctx;
    this.node = $('vornview');
    this.session = null;
    this.folder = null;
    this.timer = null;
    this.spinTimer = null;
    this.graceTimer = null;
    this.spinAt = 0;
    this.chain = Promise.resolve();
    this.reset();
  }

  reset() {
    this.files = null;
    this.text = '';
    this.error = '';
    this.readError = '';
    this.openError = '';
    this.runOut = null;
    this.opening = false;
    this.sentAt = 0;
    this.steps = [];
    this.asks = [];
    this.refusing = null;
    this.undoOpen = false;
    this.drafts = {};
    this.asking = null;
    this.picks = {};
    this.typed = {};
    this.qset = '';
    this.scanFor = null;
    this.scan = null;
    this.lastStatus = '';
    this.failureSeen = null;
    this.trustSeen = '';
    this.launcher = null;
    this.launcherFor = null;
    this.history = [];
    this.historyFor = null;
    this.historyOpen = false;
    this.otherSeen = '';
    this.envNote = '';
    this.halted = false;
    clearTimeout(this.graceTimer);
  }

  isOpen() { return !!this.node && !this.node.classList.contains('hidden'); }
  currentSession() { return this.isOpen() ? this.session : null; }

  open(session, folder) {
    if (session !== this.session) this.reset();
    this.session = session;
    this.folder = folder;
    for (const v of document.querySelectorAll('main > .view')) v.classList.add('hidden');
    $('work')?.classList.add('hidden');
    this.node.classList.remove('hidden');
    invoke('vorn_watch', { session }).catch((e) => this.ctx.log('warn', 'vorn watch: ' + errText(e)));
    this.asksChanged();
    this.draw();
    this.refresh(true);
    this.readSteps();
    clearInterval(this.timer);
    this.timer = setInterval(() => { this.trustChanged(); this.otherChanged(); this.refresh(false); }, READ_EVERY);
    clearInterval(this.spinTimer);
    this.spinTimer = setInterval(() => this.tick(), SPIN_EVERY);
  }

  hide() {
    clearInterval(this.timer);
    clearInterval(this.spinTimer);
    clearTimeout(this.graceTimer);
    this.timer = null;
    this.spinTimer = null;
    if (this.node) this.node.classList.add('hidden');
    invoke('vorn_watch', { session: null }).catch(() => {});
  }

  // ---- reading -------------------------------------------------------------------------

  async refresh(force) {
    const session = this.session;
    let files;
    try { files = await invoke('vorn_read', { folder: this.folder }); } catch (e) {
      // The last board stays, with the reason it could not be read again.
      if (session === this.session) { this.error = this.readError = errText(e); this.draw(); }
      return;
    }
    if (session !== this.session) return;
    // The folder (or its project record) went away: the board says so and sends nothing.
    if (!files) {
      const there = await folderThere(this.folder);
      if (session !== this.session) return;
      files = { ...this.keptNames(), ...(there ? { lost: true } : { gone: true }) };
    }
    if (this.readError) {
      if (this.error === this.readError) { this.error = ''; force = true; }
      this.readError = '';
    }
    const text = JSON.stringify(files);
    // A step's end is recorded a moment after Claude stops: read the steps again until it is.
    if (text !== this.text || this.steps.some((st) => !st.ended)) this.readSteps();
    if (text === this.text && !force) return;
    this.text = text;
    if (boardState(files).card.step === 'ship') {
      // The board is drawn at once; the scan's answer joins it when it comes.
      if (this.scanFor !== text) {
        this.scanFor = text;
        this.scan = null;
        this.readScan(text);
      }
      if (Array.isArray(this.scan)) files.scan = this.scan;
      else files.scanPending = true;
    }
    this.files = files;
    // A person typing on the board is not disturbed by the regular reads.
    if (force || !this.typing()) this.draw();
    this.readExtras(files, force);
  }

  // The program's own look for secrets: until it answers, the ship card says it is
  // checking and its buttons wait.
  async readScan(text) {
    const session = this.session;
    let got;
    try { got = await invoke('vorn_scan', { folder: this.folder }); } catch (e) {
      // Asked again at the next change; meanwhile the card keeps waiting.
      if (this.scanFor === text) this.scanFor = null;
      this.ctx.log('warn', 'vorn scan: ' + errText(e));
      return;
    }
    if (session !== this.session || this.scanFor !== text || !this.files) return;
    this.scan = Array.isArray(got) ? got : [];
    this.files.scan = this.scan;
    delete this.files.scanPending;
    if (!this.typing()) this.draw();
  }

  // The launcher and the saved versions are asked again only when what they
  // were made for changed.
  async readExtras(files, force) {
    const session = this.session;
    const folder = this.folder;
    const b = boardState(files);
    let changed = false;
    const lkey = launcherKey(files);
    if (showsLauncher(b.card.kind, files) && lkey !== this.launcherFor) {
      this.launcherFor = lkey;
      let got = null;
      try { got = await invoke('vorn_launcher', { folder }); } catch (e) { this.ctx.log('warn', 'vorn launcher: ' + errText(e)); }
      if (session !== this.session) return;
      this.launcher = got && typeof got === 'object' ? got : null;
      changed = true;
    }
    const hkey = historyKey(files);
    if (files.idea && hkey !== this.historyFor) {
      this.historyFor = hkey;
      let got = [];
      try { got = await invoke('vorn_history', { folder }); } catch (e) { this.ctx.log('warn', 'vorn history: ' + errText(e)); }
      if (session !== this.session) return;
      const list = Array.isArray(got) ? got : [];
      if (JSON.stringify(list) !== JSON.stringify(this.history)) { this.history = list; changed = true; }
    }
    if (changed && (force || !this.typing())) this.draw();
  }

  async readSteps() {
    const session = this.session;
    try {
      const steps = await invoke('vorn_steps', { session });
      if (session === this.session && Array.isArray(steps)) { this.steps = steps; this.draw(); }
    } catch (e) { this.ctx.log('warn', 'vorn steps: ' + errText(e)); }
  }

  statusChanged(session) {
    if (session !== this.session || !this.isOpen()) return;
    const s = this.ctx.status(session) || {};
    const key = `${s.status}|${s.ask}|${s.running}|${s.pending}`;
    if (key === this.lastStatus) {
      this.workChanged();
      return;
    }
    this.lastStatus = key;
    this.halted = false;
    if (s.pending) {
      // The buttons come back by themselves when the first prompt is never taken in.
      clearTimeout(this.graceTimer);
      this.graceTimer = setTimeout(() => { if (this.isOpen() && !this.typing()) this.draw(); }, s.pending + SENT_GRACE + 100 - Date.now());
    }
    if (s.status === 'working' || s.status === 'needs') this.sentAt = 0;
    // A failed turn ends the wait at once: the board says why and the buttons come back.
    const failed = this.failure();
    if (failed && failed !== this.failureSeen) { this.failureSeen = failed; this.sentAt = 0; clearTimeout(this.graceTimer); }
    this.refresh(true);
    this.readSteps();
  }

  // The work record moved on: the work panel follows, typing is left alone.
  workChanged() {
    if (this.isOpen() && (this.working() || this.halted) && !this.typing()) this.draw();
  }

  // Claude Code's folder-trust question came up or went away in the console.
  trustChanged() {
    if (!this.isOpen()) return;
    const t = this.trust();
    const key = t ? t.yes + '|' + t.no : '';
    // While the person types, the next tick tries again.
    if (key === this.trustSeen || this.typing()) return;
    this.trustSeen = key;
    this.draw();
  }

  trust() { return this.ctx.trust ? trustKeys(this.ctx.trust(this.session)) : null; }

  // Another session of this project folder at work: this board waits for it.
  other() { return (this.ctx.other && this.ctx.other(this.session)) || null; }

  // That other session started or finished: the board follows, typing is left alone.
  otherChanged() {
    if (!this.isOpen()) return;
    const o = this.other();
    const key = o ? o.id : '';
    if (key === this.otherSeen || this.typing()) return;
    this.otherSeen = key;
    this.draw();
  }

  retry() { return (this.ctx.retry && this.ctx.retry(this.session)) || null; }

  // The spinner and the time of the work panel move without a redraw.
  tick() {
    const spin = this.node && this.node.querySelector('.vbSpin');
    if (!spin) return;
    if (!reducedMotion()) spin.textContent = SPINNER[(this.spinAt = (this.spinAt + 1) % SPINNER.length)];
    const since = this.node.querySelector('.vbSince');
    const from = workSince(this.ctx.work && this.ctx.work(this.session), this.sentAt);
    if (since && from) since.textContent = elapsed(from);
  }

  typing() {
    const a = document.activeElement;
    return !!a && this.node.contains(a) && /^(INPUT|TEXTAREA)$/.test(a.tagName);
  }

  async asksChanged() {
    if (!this.session) return;
    const session = this.session;
    // An ask coming or going often goes with Claude's files changing.
    if (this.isOpen()) this.refresh(false);
    let list = [];
    try { list = await invoke('vorn_asks', { session }); } catch { list = []; }
    if (session !== this.session) return;
    if (JSON.stringify(list) === JSON.stringify(this.asks)) return;
    this.asks = Array.isArray(list) ? list : [];
    // A refusal being typed for an ask answered elsewhere is dropped.
    if (this.refusing && !this.asks.some((a) => a.id === this.refusing.id)) this.refusing = null;
    this.draw();
  }

  // ---- doing, one press at a time -----------------------------------------------------

  guarded(fn) {
    this.chain = this.chain.then(async () => {
      this.error = '';
      try { await fn(); } catch (e) { this.error = errText(e); }
      await this.refresh(true);
    });
    return this.chain;
  }

  // Working: Claude reports work, its first prompt is on its way (from the New project dialog),
  // or a message went in less than a minute ago.
  working() {
    const s = this.ctx.status(this.session) || {};
    // Stopped from the board: Claude Code reports no end of an interrupted turn, so the work is
    // over once its console shows neither a retry nor a working word.
    if (this.halted && !this.retry() && !((this.ctx.work && this.ctx.work(this.session)) || {}).word) return false;
    if (s.pending && Date.now() - s.pending < SENT_GRACE && ['starting', 'idle', 'done'].includes(s.status)) return true;
    return s.status === 'working' || Date.now() - this.sentAt < SENT_GRACE;
  }

  failure() { return (this.ctx.failure && this.ctx.failure(this.session)) || null; }

  needsPerson() { return (this.ctx.status(this.session) || {}).status === 'needs'; }

  busy() { return this.working() || this.needsPerson() || !!this.other(); }

  async sendMessage(message) {
    this.sentAt = Date.now();
    this.halted = false;
    // The buttons come back by themselves when Claude never reports work.
    clearTimeout(this.graceTimer);
    this.graceTimer = setTimeout(() => { if (this.isOpen() && !this.typing()) this.draw(); }, SENT_GRACE + 100);
    this.draw();
    const { step, text } = readMessage(message);
    if (!(step === 'idea' && !text)) await invoke('vorn_remember', { folder: this.folder, step, text }).catch(() => {});
    await this.ctx.send(this.session, message);
  }

  // What names the project, kept for the board of a folder that went away.
  keptNames() {
    const f = this.files || {};
    return { project: f.project && !f.gone && !f.lost ? { name: f.project.name } : f.project, roadmap: f.roadmap, idea: f.idea };
  }

  press(action, words) {
    return this.guarded(async () => {
      // A step goes to Claude only while its folder is still there.
      if (!(await invoke('vorn_read', { folder: this.folder }).catch(() => ({})))) return;
      if (action.kind === 'send') {
        await this.sendMessage(withWords(action, words));
      } else if (action.kind === 'approve') {
        await invoke('vorn_approve', { folder: this.folder, what: action.what });
        const then = afterApproval(action.what, this.files);
        if (then) await this.sendMessage(then);
      } else if (action.kind === 'answer') {
        await this.sendAnswers();
      } else if (action.kind === 'ack') {
        await invoke('vorn_acknowledge', { folder: this.folder, id: action.id });
      } else if (action.kind === 'open') {
        await this.openApp();
      }
    });
  }

  async sendAnswers() {
    const qs = (this.files && this.files.questions && this.files.questions.questions) || [];
    const answers = {};
    for (const q of qs) {
      let a = questionAnswer(q, this.picks[q.id], this.typed[q.id]);
      if (q.secret && typeof a === 'string' && a) {
        // The key itself goes to the project's .env, never into the questions file. The core
        // says when an earlier .env is in the project's history: its keys should be changed.
        const said = await invoke('vorn_secret', { folder: this.folder, name: q.secret, value: a });
        if (typeof said === 'string' && said) this.envNote = said;
        a = 'Saved in .env as ' + q.secret;
      }
      answers[q.id] = a;
    }
    await invoke('vorn_answer', { folder: this.folder, answers });
    await this.sendMessage(afterAnswers(this.files));
  }

  async openApp() {
    if (this.opening) return;
    this.opening = true;
    this.openError = '';
    this.draw();
    try {
      const got = await invoke('vorn_open', { folder: this.folder });
      if (got && got.ran) {
        this.runOut = got.ran;
        if (got.ran.finished && !got.ran.ok) this.openError = 'It stopped with a problem: ' + runSummary(got.ran.output);
      }
      if (got && got.url && /^https?:\/\//.test(got.url)) this.ctx.openUrl(got.url);
    } catch (e) {
      this.openError = errText(e);
    } finally {
      this.opening = false;
    }
  }

  reply(ask, allow, words) {
    this.asks = this.asks.filter((a) => a.id !== ask.id);
    this.refusing = null;
    this.draw();
    invoke('vorn_reply', { id: ask.id, allow, words: allow ? '' : String(words || '').trim() })
      .catch((e) => this.ctx.note(errText(e)))
      .finally(() => this.asksChanged());
  }

  undo() {
    const step = undoableStep(this.steps);
    this.undoOpen = false;
    return this.guarded(async () => {
      // The core answers the undone step's label.
      const done = await invoke('vorn_undo', { session: this.session, folder: this.folder });
      const raw = typeof done === 'string' ? done : (step && step.label) || '';
      const label = step && step.label && raw.startsWith(step.label) ? stepLabel(step.label) + raw.slice(step.label.length) : stepLabel(raw);
      this.ctx.note('Undone: ' + label);
      await this.readSteps();
    });
  }

  // Words typed for a send button: empty words only focus its box; otherwise
  // the message goes with them and the draft and the box are cleared.
  sendWords(action, key) {
    let words = String(this.drafts[key] || '');
    if (!words.trim() && key === 'card:0' && this.files && boardState(this.files).card.kind === 'describe') {
      const last = this.files.project && this.files.project.last;
      words = last && last.step === 'idea' ? String(last.text || '') : '';
    }
    words = words.trim();
    if (!words) {
      this.node.querySelector(key === 'card:0' && !this.asking ? '.vbDescribe' : '.vbWords')?.focus();
      return null;
    }
    this.drafts[key] = '';
    this.asking = null;
    return this.press(action, words);
  }

  // Build all on or off; switched on while Claude is free, the first build goes in at once.
  switchBuildAll(on, next) {
    const free = !this.busy();
    return this.guarded(async () => {
      await invoke('vorn_auto', { folder: this.folder, on });
      if (on && free && next) await this.sendMessage(stepMessage('build', next.id));
    });
  }

  answerTrust(yes) {
    const t = this.trust();
    if (!t) return;
    invoke('session_write', { id: this.session, data: yes ? t.yes : t.no }).catch((e) => this.ctx.note(errText(e)));
  }

  // ---- drawing -------------------------------------------------------------------------

  draw() {
    const box = this.node;
    if (!box || !this.session) return;
    box.innerHTML = '';
    const files = this.files;
    const b = files ? boardState(files) : null;
    const cost = this.steps.reduce((sum, s) => sum + (Number(s.cost) || 0), 0);
    box.appendChild(el('div', { class: 'vhead vbHead' },
      el('h2', {}, b ? b.name : 'Project'),
      el('span', { class: 'hint' }, this.folder || ''),
      cost > 0 ? el('span', { class: 'vbCost', title: "What Claude's work on this project cost at list price, step by step. On a Pro or Max plan it is part of your plan's use." }, 'So far: ' + costText(cost)) : '',
      el('button', { id: 'vbConsole', title: 'The console where Claude works: every step it takes', onclick: () => this.ctx.showConsole(this.session) }, 'Show what Claude is doing'),
      el('button', { id: 'vbClose', title: 'End Claude in this project and take it off Active. The project stays in its folder; it is under Earlier sessions, and opening it brings this board back.', onclick: () => this.ctx.close(this.session, this.folder) }, 'Close')));
    if (!b) {
      box.appendChild(el('div', { class: 'vbBody' }, this.error || 'Reading the project…'));
      return;
    }
    const working = this.working();
    const trust = this.trust();
    const body = el('div', { class: 'vbBody' });
    body.appendChild(el('ol', { class: 'vbSteps' + (working ? ' busy' : '') }, b.steps.map((s, i) =>
      el('li', { class: 'vbStep ' + s.state, dataset: { step: s.id } },
        el('span', { class: 'vbNum' }, s.state === 'done' ? '✓' : String(i + 1)),
        el('b', {}, s.title), el('span', { class: 'hint' }, s.sub)))));
    const other = this.other();
    this.otherSeen = other ? other.id : '';
    if (other) body.appendChild(this.drawOther(other));
    if (working) body.appendChild(this.drawWork(b));
    if (trust) body.appendChild(this.drawTrust());
    const askCard = this.drawAsk();
    if (askCard) body.appendChild(askCard);
    if (files.running) body.appendChild(this.drawRunning(files.running));
    // The card waits while Claude works, asks, or waits for the folder-trust answer.
    const busy = working || this.needsPerson() || !!trust || !!(askCard && this.asks.length) || !!other;
    body.appendChild(this.drawCard(b, busy));
    if (showsLauncher(b.card.kind, files) && this.launcher) body.appendChild(this.drawLauncher());
    if (files.idea && this.history.length) body.appendChild(this.drawHistory());
    body.appendChild(el('p', { class: 'hint vbStays' },
      `You can close Brambletide any time: your project stays in ${this.folder}, and when you open Brambletide again this page is back where you left it. Every task and where it stands is also in the `,
      el('a', { href: '#', id: 'vbRoadmaps', onclick: (e) => { e.preventDefault(); this.ctx.showPanel && this.ctx.showPanel('roadmaps'); } }, 'Roadmaps panel'),
      ' (the file roadmap.yaml in your project).'));
    body.appendChild(this.drawAlways(b, busy));
    box.appendChild(body);
  }

  // What Claude is doing now: its word and time, the stages of a build, the last steps.
  drawWork(b) {
    const w = (this.ctx.work && this.ctx.work(this.session)) || { steps: [] };
    const steps = w.steps || [];
    const since = workSince(w, this.sentAt);
    const build = b.card.step === 'build';
    const retry = this.retry();
    const box = el('div', { class: 'vbWork' }, el('div', { class: 'vbWorkHead' },
      el('span', { class: 'vbSpin', 'aria-hidden': 'true' }, reducedMotion() ? '✻' : SPINNER[this.spinAt]),
      el('b', {}, workWord(w) + '…'), el('span', { class: 'hint vbSince' }, since ? elapsed(since) : '')));
    if (retry) box.appendChild(this.drawRetry(retry));
    if (build) {
      box.appendChild(el('ol', { class: 'vbStages' }, stageFlow(steps).map((s) =>
        el('li', { class: s.state, title: s.what, dataset: { stage: s.id } }, s.name))));
    }
    const chain = steps.slice(-5);
    box.appendChild(el('div', { class: 'vbChain' }, chain.length
      ? chain.map((s, i) => el('span', { class: 'chip' + (i === chain.length - 1 ? ' on' : '') }, (i ? '→ ' : '') + s.text))
      : el('span', { class: 'chip' }, 'Getting ready')));
    box.appendChild(el('div', { class: 'vbBar' }, el('span', {})));
    box.appendChild(el('p', { class: 'hint' }, 'This page follows along. Show what Claude is doing to see every detail.'));
    if (build && !sofaClosed()) box.appendChild(this.drawSofa());
    return box;
  }

  // Two sessions changing one project at once lose work: this one waits for the other.
  drawOther(other) {
    return el('div', { class: 'vbAsk vbOther', id: 'vbOther' },
      el('p', {}, el('b', {}, 'Claude is already working on this project in the other session.'),
        ' The buttons here wait until it is done, so that the two do not change the same files at once.'),
      el('button', { class: 'primary', id: 'vbGoOther', onclick: () => this.ctx.goTo && this.ctx.goTo(other.id) }, 'Go there'));
  }

  // Claude Code tries a refused request again by itself: said at once, with a way to stop it.
  drawRetry(retry) {
    return el('div', { class: 'vbRetry', id: 'vbRetry' }, errorNote(retryNote(retry)),
      el('button', { id: 'vbRetryStop', onclick: () => this.stopClaude() }, 'Stop'));
  }

  // Escape in the console stops Claude's current request.
  stopClaude() {
    if (this.ctx.write) this.ctx.write(this.session, '\x1b').catch((e) => this.ctx.note(errText(e)));
    this.sentAt = 0;
    this.halted = true;
    this.draw();
  }

  drawSofa() {
    const phones = (this.ctx.phones && this.ctx.phones()) || 0;
    const n = sofaNote(phones);
    const note = el('div', { class: 'vbSofa' },
      el('button', { class: 'vbSofaX quiet', title: 'Close this note', 'aria-label': 'Close this note', onclick: () => { closeSofa(); note.remove(); } }, '×'),
      el('p', {}, el('b', {}, 'Building takes a while. Go back to the sofa and enjoy your thing.')),
      el('p', {}, n.text),
      el('button', { id: 'vbPhone', onclick: () => this.ctx.showPanel && this.ctx.showPanel('phone') }, n.button));
    return note;
  }

  // Claude Code asks in the console whether it may work in this folder.
  drawTrust() {
    return el('div', { class: 'vbAsk vbTrust' },
      el('h3', {}, 'Claude asks first: may it work in this folder?'),
      el('p', { class: 'vbFolder' }, this.folder || ''),
      el('p', { class: 'hint' }, 'Claude will read, change and run the files in it. It is the project folder you made, so say yes. No stops Claude.'),
      el('button', { class: 'primary', id: 'vbTrustYes', onclick: () => this.answerTrust(true) }, 'Yes, trust it'),
      el('button', { id: 'vbTrustNo', onclick: () => this.answerTrust(false) }, 'No'));
  }

  drawAsk() {
    const ask = this.asks[0];
    const s = this.ctx.status(this.session) || {};
    if (!ask) {
      if (s.status !== 'needs') return null;
      return el('div', { class: 'vbAsk' }, el('p', {}, 'Claude needs a yes or no: ' + (s.ask || 'Claude is asking you something.')),
        el('button', { onclick: () => this.ctx.showConsole(this.session) }, 'Answer it'));
    }
    const card = el('div', { class: 'vbAsk', dataset: { ask: String(ask.id) } }, el('h3', {}, ask.title || ''));
    if (ask.detail) card.appendChild(el('pre', { class: 'vbDetail' }, ask.detail));
    if (ask.cut) card.appendChild(el('p', { class: 'hint' }, 'This is long, so only part of it is shown here. See all of it in the console before you allow it there.'));
    card.appendChild(el('p', { class: 'hint' }, askHint(ask.tool, this.asks.length - 1)));
    if (this.refusing && this.refusing.id === ask.id) {
      const words = el('textarea', { id: 'vbRefuseWords', rows: 2, oninput: (e) => { this.refusing.words = e.target.value; } });
      words.value = this.refusing.words || '';
      card.append(el('p', {}, 'Tell Claude why, or what to do instead (you can leave it empty)'), words,
        el('button', { class: 'primary', onclick: () => this.reply(ask, false, this.refusing.words) }, 'Say no'),
        el('button', { onclick: () => { this.refusing = null; this.draw(); } }, 'Back'));
      return card;
    }
    card.append(
      ask.cut ? el('button', { onclick: () => this.ctx.showConsole(this.session) }, 'See all of it')
        : el('button', { class: 'primary', id: 'vbAllow', onclick: () => this.reply(ask, true) }, 'Allow'),
      el('button', { id: 'vbDont', onclick: () => { this.refusing = { id: ask.id, words: '' }; this.draw(); } }, "Don't"));
    return card;
  }

  drawRunning(running) {
    const url = typeof running === 'string' && /^https?:\/\//.test(running) ? running : '';
    const stop = el('button', { onclick: () => this.guarded(() => invoke('vorn_stop', { folder: this.folder }).catch(() => {})) }, 'Stop it');
    if (!url) return el('div', { class: 'vbRun' }, 'Your program is running on this computer', stop);
    return el('div', { class: 'vbRun' }, 'Your app is running at ', el('a', { href: '#', onclick: (e) => { e.preventDefault(); this.ctx.openUrl(url); } }, url),
      el('button', { onclick: () => this.ctx.openUrl(url) }, 'Open'), stop);
  }

  drawCard(b, busy) {
    const c = b.card;
    const f = this.files;
    const card = el('div', { class: 'vbCard ' + c.kind + (c.bad ? ' bad' : ''), dataset: { kind: c.kind } }, el('h3', {}, c.title));
    const status = f.status || {};
    const todo = (Array.isArray(status.todo) ? status.todo : []).filter((t) => typeof t === 'string' && t.trim());
    const todoList = () => el('div', { class: 'vbTodo' }, el('b', {}, 'What you need to do'), el('ul', {}, todo.map((t) => el('li', {}, t))));
    if (c.said) {
      const said = el('div', { class: 'vbSaid' }, el('b', {}, 'Claude:'), ' ', c.said);
      if (c.kind === 'build' && typeof status.see === 'string' && status.see.trim()) said.appendChild(el('p', {}, el('b', {}, 'To see it:'), ' ', status.see));
      card.appendChild(said);
      if (todo.length) card.appendChild(todoList());
      const last = [...this.steps].reverse().find((s) => s.ended && !s.undone);
      if (last && Number(last.cost) > 0) {
        const minutes = Math.max(1, Math.round((last.ended - last.started) / 60000));
        card.appendChild(el('p', { class: 'hint vbStepCost', title: stepLabel(last.label) + ' at list price' }, `This step: ${costText(last.cost)}, ${minutes} min`));
      }
    } else if (todo.length) {
      // Claude's note concerns another step: only what it asks of the person is shown.
      if (typeof status.said === 'string' && status.said.trim()) card.appendChild(el('div', { class: 'vbSaid' }, el('b', {}, 'Claude:'), ' ', status.said));
      card.appendChild(todoList());
    }
    if (c.note) card.appendChild(el('p', { class: 'vbNote' }, c.note));
    const failed = !busy && this.failure();
    if (failed) card.appendChild(errorNote(claudeFailure(failed.error, failed.said), 'vbClaudeFailed'));
    card.appendChild(this.drawKind(b));
    if (this.error) card.appendChild(errorNote(this.error, 'vbError'));
    if (this.envNote) {
      card.appendChild(el('div', { class: 'err vbEnvNote', id: 'vbEnvNote' }, this.envNote,
        el('button', { onclick: () => { this.envNote = ''; this.draw(); } }, 'OK')));
    }
    if (typeof f.stopped === 'string' && f.stopped && !f.running) card.appendChild(errorNote(f.stopped, 'vbAppStopped'));
    if (this.runOut) {
      const r = this.runOut;
      const head = r.finished ? (r.ok ? 'It ran and finished. This is what it said:' : 'It stopped. This is what it said:')
        : 'It is running. A window may have opened. This is what it said so far:';
      card.appendChild(el('div', { class: 'vbRunOut' }, el('p', {}, head), el('pre', {}, r.output || 'Nothing yet.'),
        el('button', { onclick: () => { this.runOut = null; this.draw(); } }, 'Close')));
    }
    if (this.openError) {
      card.appendChild(el('div', { class: 'err vbOpenErr' }, errorNote(this.openError),
        el('button', { onclick: () => { const m = openFixMessage(this.openError); this.openError = ''; this.guarded(() => this.sendMessage(m)); } }, 'Ask Claude to fix it')));
    }
    const describe = c.kind === 'describe';
    const actions = describe ? c.actions.slice(0, 1) : c.actions;
    const row = el('div', { class: 'vbActions' });
    actions.forEach((a, i) => row.appendChild(this.actionButton(a, 'card:' + i, busy, describe)));
    // With the folder gone nothing goes to Claude, so it is not offered.
    if (!describe && c.kind !== 'gone') {
      row.appendChild(el('button', {
        id: 'vbAskClaude',
        title: 'Opens the console: type a question or what you want, then press Enter',
        onclick: () => { this.ctx.note('Type your question or what you want in the console, then press Enter. Board (top right) brings you back here.'); this.ctx.showConsole(this.session); },
      }, 'Ask Claude'));
    }
    card.appendChild(row);
    // A box whose button left the board (the card changed meanwhile) is not drawn.
    if (this.asking && this.asking.startsWith('card:')) card.append(this.askBox(c.actions[Number(this.asking.slice(5))], this.asking, busy));
    if ((c.kind === 'build' || c.kind === 'stuck') && b.next) card.appendChild(this.drawBuildAll(b, busy));
    return card;
  }

  drawBuildAll(b, busy) {
    const on = !!(this.files.project && this.files.project.autoBuild);
    const strip = buildAllStrip(on, b.tasks);
    return el('div', { class: 'vbAuto' + (on ? ' on' : ''), dataset: { on: on ? '1' : '0' } },
      el('b', {}, strip.title), el('p', { class: 'hint' }, strip.text),
      el('button', { id: 'vbAuto', class: on ? '' : 'primary', disabled: !on && busy, onclick: () => this.switchBuildAll(!on, b.next) }, strip.button));
  }

  actionButton(a, key, busy, describe) {
    if (a.kind === 'open') {
      const ready = canOpen(this.files);
      return el('button', {
        class: a.primary ? 'primary' : '', dataset: { key }, disabled: !ready || this.opening,
        title: ready ? null : 'Claude says how to open it once the first part is built', onclick: () => this.press(a),
      }, this.opening ? 'Starting it…' : a.label);
    }
    let disabled = busy || !!a.waiting;
    let label = a.label;
    if (a.kind === 'answer') {
      const qs = this.files.questions;
      const answers = {};
      for (const q of (qs && qs.questions) || []) answers[q.id] = questionAnswer(q, this.picks[q.id], this.typed[q.id]);
      const state = answerButton(qs, answers);
      label = state.label;
      disabled = !state.ready || busy;
    }
    const onclick = () => {
      if (describe) return this.sendWords(a, key);
      if (a.kind === 'send' && a.ask) {
        // The same button again closes its box.
        this.asking = this.asking === key ? null : key;
        this.draw();
        if (this.asking) this.node.querySelector('.vbWords')?.focus();
        return null;
      }
      return this.press(a);
    };
    return el('button', { class: a.primary ? 'primary' : '', dataset: { key }, disabled, onclick }, label);
  }

  askBox(action, key, busy) {
    if (!action) return '';
    const send = () => this.sendWords(action, key);
    const long = el('p', { class: 'hint vbTooLong' }, tooLongNote(this.drafts[key]) || '');
    const box = el('textarea', {
      rows: 3, class: 'vbWords', 'aria-label': action.ask,
      oninput: (e) => { this.drafts[key] = e.target.value; long.textContent = tooLongNote(e.target.value) || ''; },
      onkeydown: (e) => { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); if (!busy) send(); } },
    });
    box.value = this.drafts[key] || '';
    return el('div', { class: 'vbAskBox' }, el('label', {}, action.ask), box, long,
      el('button', { class: 'primary', id: 'vbSendWords', disabled: busy, onclick: send }, 'Send'),
      el('button', { onclick: () => { this.asking = null; this.draw(); } }, 'Cancel'));
  }

  drawKind(b) {
    const f = this.files;
    const c = b.card;
    const box = el('div', { class: 'vbKind' });
    if (c.kind === 'describe') {
      const key = 'card:0';
      if (this.drafts[key] === undefined) {
        const last = f.project && f.project.last;
        this.drafts[key] = last && last.step === 'idea' ? last.text || '' : '';
      }
      // Said before sending: a step message carries only the first 2,000 characters.
      const long = el('p', { class: 'hint vbTooLong' }, tooLongNote(this.drafts[key]) || '');
      const t = el('textarea', {
        rows: 4, class: 'vbDescribe', placeholder: 'For example: a place where my family keeps our recipes, with photos, that works on our phones',
        oninput: (e) => { this.drafts[key] = e.target.value; long.textContent = tooLongNote(e.target.value) || ''; },
        onkeydown: (e) => {
          if (e.key !== 'Enter' || e.shiftKey) return;
          e.preventDefault();
          if (!this.busy() && !this.trust()) this.sendWords(c.actions[0], key);
        },
      });
      t.value = this.drafts[key];
      box.append(t, long, el('p', { class: 'hint' }, 'Claude asks a few questions next, then writes it down for you to approve. Nothing is built until you say so.'));
    } else if (c.kind === 'questions') {
      box.appendChild(this.drawQuestions());
    } else if (c.kind === 'idea' && f.idea) {
      box.appendChild(drawDoc(f.idea.text, false));
    } else if (c.kind === 'make-plan') {
      box.appendChild(el('p', {}, 'Claude turns the idea into the screens it will have and a list of small tasks. Nothing is built yet: you approve the plan first.'));
    } else if (c.kind === 'plan') {
      if (f.plan) box.appendChild(drawDoc(f.plan.text, true));
      box.append(el('h4', {}, 'The tasks, in order'), drawTasks(b.tasks, null));
    } else if (c.kind === 'build' || c.kind === 'stuck') {
      const done = b.tasks.filter((t) => t.status === 'done').length;
      box.append(el('progress', { max: String(b.tasks.length || 1), value: String(done) }), drawTasks(b.tasks, b.next));
    } else if (c.kind === 'check') {
      box.appendChild(el('p', {}, 'Claude starts it, tries each thing it must do and tells you what works. It changes nothing while checking.'));
    } else if (c.kind === 'checked') {
      box.appendChild(el('ul', { class: 'vbItems' }, checkItems(f).map((i) =>
        el('li', { class: i.ok ? 'ok' : i.needs_you ? 'you' : 'bad' }, i.ok ? '✓ ' : i.needs_you ? '! ' : '✗ ', el('b', {}, i.name || ''),
          !i.ok && i.needs_you ? ' Waits for you' : '', ' ', i.plain || ''))));
    } else if (c.kind === 'ship') {
      box.appendChild(el('p', {}, 'Before anyone else sees it, Claude looks for what could go wrong: passwords in the code, pages that should be private, risky packages. Then it says where to put it online and how. It never does that part itself.'));
      const waiting = checkItems(f).filter((i) => !i.ok && i.needs_you);
      const failing = checkItems(f).filter((i) => !i.ok && !i.needs_you);
      if (waiting.length) box.appendChild(el('ul', { class: 'vbItems' }, waiting.map((i) => el('li', { class: 'you' }, '! ', el('b', {}, i.name || ''), ' Waits for you ', i.plain || ''))));
      if (failing.length) {
        box.appendChild(el('ul', { class: 'vbItems' }, failing.map((i) => el('li', { class: 'bad' }, '✗ ', el('b', {}, i.name || ''), ' Not working yet - you moved on ', i.plain || ''))));
        box.appendChild(el('p', { class: 'hint' }, 'Something is wrong (below) fixes one any time.'));
      }
      box.appendChild(drawScan(f.scan));
    } else if (c.kind === 'shipped') {
      const ship = f.ship || {};
      const word = (x) => (x.fixed ? 'Fixed' : x.level === 'must' ? 'Must fix first' : 'Good to know');
      box.appendChild(drawScan(f.scan));
      box.append(el('h4', {}, 'What the safety check found'), el('ul', {}, (ship.findings || []).map((x) => el('li', {}, el('b', {}, word(x)), ' ', x.plain || ''))));
      if ((ship.ok || []).length) box.append(el('h4', {}, 'Checked and fine'), el('ul', {}, ship.ok.map((t) => el('li', {}, t))));
      if ((ship.where || []).length) {
        box.append(el('h4', {}, 'Where to put it online'), ...ship.where.map((w) => el('details', {}, el('summary', {}, w.name || ''),
          el('p', {}, w.why || ''), el('ol', {}, (w.steps || []).map((s) => el('li', {}, s))))));
      }
    }
    return box;
  }

  // "How to see it": open it now, or another day with the launcher in the folder.
  drawLauncher() {
    const parts = launcherParts(this.launcher, this.files.running);
    const piece = (p) => {
      if (typeof p === 'string') return p;
      if (p.link) return el('a', { href: '#', onclick: (e) => { e.preventDefault(); if (webAddress(p.link)) this.ctx.openUrl(p.link); } }, p.link);
      if (p.button === 'open') {
        return el('button', { id: 'vbSeeOpen', disabled: this.opening || !canOpen(this.files), onclick: () => this.press({ kind: 'open' }) },
          this.opening ? 'Starting it…' : 'Open it');
      }
      return el('button', { id: 'vbShowFolder', onclick: () => invoke('vorn_show', { folder: this.folder }).catch((e) => this.ctx.note(errText(e))) }, 'Show the folder');
    };
    return el('div', { class: 'vbSee' }, el('h4', {}, 'How to see it'),
      el('p', {}, parts.now.map(piece)), el('p', {}, parts.later.map(piece)));
  }

  // The saved versions of the project, newest first.
  drawHistory() {
    const fold = el('details', { class: 'vbHistory', ontoggle: (e) => { this.historyOpen = e.target.open; } },
      el('summary', {}, 'What you have made so far ', el('span', { class: 'hint' }, versionsHead(this.history.length))),
      el('ul', {}, this.history.map((v) => el('li', {}, '✓ ', v.text || '', ' ', el('span', { class: 'hint' }, timeWords(v.at))))),
      el('p', { class: 'hint' }, 'Each one is kept: Undo the last step takes the newest back, and every version stays in the project\'s history.'));
    if (this.historyOpen) fold.open = true;
    return fold;
  }

  drawQuestions() {
    const qs = this.files.questions;
    const key = questionsSetKey(qs);
    if (key !== this.qset) {
      // A new set of questions starts from its suggested picks and no typing.
      this.qset = key;
      this.picks = {};
      this.typed = {};
      for (const q of qs.questions || []) this.picks[q.id] = startingPicks(q);
    }
    return el('div', { class: 'vbQuestions' }, (qs.questions || []).map((q, n) => {
      const item = el('div', { class: 'vbQ', dataset: { q: q.id } }, el('b', {}, `${n + 1}. ${q.ask || ''}`));
      if (q.why) item.appendChild(el('p', { class: 'hint' }, q.why));
      const options = q.options || [];
      if (options.length) {
        item.appendChild(el('div', { class: 'vbChips' }, options.map((o) => {
          const shown = optionShown(o);
          const on = (this.picks[q.id] || []).includes(o);
          return el('button', {
            class: 'chip' + (on ? ' on' : ''),
            onclick: () => {
              const now = this.picks[q.id] || [];
              if (q.multi) this.picks[q.id] = on ? now.filter((x) => x !== o) : [...now, o];
              else { this.picks[q.id] = on ? [] : [o]; this.typed[q.id] = ''; }
              this.draw();
            },
          }, shown.text, shown.suggested ? el('span', { class: 'tag' }, 'suggested') : '');
        })));
      }
      const input = el('input', {
        type: q.secret ? 'password' : 'text',
        placeholder: q.secret ? 'Paste it here' : options.length ? 'Or in your own words' : 'Your answer',
        oninput: (e) => { this.typed[q.id] = e.target.value; this.updateAnswerButton(); },
      });
      input.value = this.typed[q.id] || '';
      item.appendChild(input);
      if (q.secret) item.appendChild(el('p', { class: 'hint' }, `It is kept only on this computer, in the project's .env file (never saved with the project's history), as ${q.secret}.`));
      return item;
    }));
  }

  // Typing changes only the answer button, so the field keeps its focus.
  updateAnswerButton() {
    const btn = this.node.querySelector('.vbActions [data-key="card:0"]');
    const qs = this.files && this.files.questions;
    if (!btn || !qs) return;
    const answers = {};
    for (const q of qs.questions || []) answers[q.id] = questionAnswer(q, this.picks[q.id], this.typed[q.id]);
    const state = answerButton(qs, answers);
    btn.textContent = state.label;
    btn.disabled = this.busy() || !state.ready;
  }

  drawAlways(b, busy) {
    const row = el('div', { class: 'vbAlways' });
    b.always.forEach((a, i) => row.appendChild(this.actionButton(a, 'always:' + i, busy, false)));
    for (const btn of row.children) btn.classList.add('quiet');
    // Where the steps cannot be told apart (the folder gone, its record unreadable), nothing
    // is offered that would take one back.
    const step = b.unknown ? null : undoableStep(this.steps);
    if (step) row.appendChild(el('button', { class: 'quiet', id: 'vbUndo', disabled: busy, onclick: () => { this.undoOpen = true; this.draw(); } }, 'Undo the last step'));
    const out = el('div', {}, row);
    if (this.asking && this.asking.startsWith('always:')) out.append(this.askBox(b.always[Number(this.asking.slice(7))], this.asking, busy));
    if (this.undoOpen && step) {
      out.appendChild(el('div', { class: 'vbUndoAsk' }, el('p', {}, undoQuestion({ ...step, label: stepLabel(step.label) })),
        el('button', { class: 'primary', id: 'vbUndoIt', disabled: busy, onclick: () => this.undo() }, 'Undo it'),
        el('button', { onclick: () => { this.undoOpen = false; this.draw(); } }, 'Keep it')));
    }
    return out;
  }
}

// Whether the project folder itself is still there (its project record may not be).
async function folderThere(folder) {
  const f = String(folder || '').replace(/\/+$/, '');
  const cut = f.lastIndexOf('/');
  if (cut < 0 || cut === f.length - 1) return false;
  try { return !!(await invoke('code_stat', { root: f.slice(0, cut) || '/', path: f.slice(cut + 1) })); } catch { return false; }
}

const checkItems = (f) => (f.check && Array.isArray(f.check.items) ? f.check.items : []);

// A failure in plain words, with what was said behind "Details".
function errorNote(text, id) {
  const { plain, detail } = typeof text === 'object' && text ? text : plainError(text);
  return el('div', { class: 'err', id: id || null }, plain,
    detail ? el('details', { class: 'vbDetails' }, el('summary', {}, 'Details'), el('span', {}, detail)) : '');
}

// The safety scan's findings (Brambletide's own look at the project).
function drawScan(scan) {
  if (!Array.isArray(scan) || !scan.length) return '';
  return el('div', { class: 'vbScan' }, el('h4', {}, 'What Brambletide found'), el('ul', {}, scan.map((x) =>
    el('li', {}, el('b', {}, x.history ? 'In an earlier version' : x.level === 'must' ? 'Must fix first' : 'Good to know'), ' ', x.plain || ''))));
}

function sofaClosed() {
  try { return localStorage.getItem(SOFA_KEY) === '1'; } catch { return false; }
}
function closeSofa() {
  try { localStorage.setItem(SOFA_KEY, '1'); } catch { /* private storage: the note comes back next time */ }
}
const reducedMotion = () => !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);

function drawTasks(tasks, next) {
  return el('ol', { class: 'vbTasks' }, (tasks || []).map((t) => el('li', { class: t.status + (next && next.id === t.id ? ' next' : '') },
    t.status === 'done' ? '✓ ' : '', t.title || t.id,
    next && next.id === t.id && t.see ? el('p', { class: 'hint' }, 'When it is done: ' + t.see) : '')));
}

const unquote = (s) => String(s).replace(/`/g, '');

function drawDoc(markdown, tiles) {
  const o = outline(markdown);
  const box = el('div', { class: 'vbDoc' });
  if (!tiles && o.title) box.appendChild(el('h4', {}, o.title));
  if (o.lead) box.appendChild(el('p', { class: 'lead' }, unquote(o.lead)));
  for (const s of o.sections) {
    box.appendChild(el('h5', {}, s.heading));
    if (tiles && s.parts.length) {
      box.appendChild(el('div', { class: 'vbTiles' }, s.parts.map((p) => el('div', { class: 'tile' }, el('b', {}, p.heading), el('p', {}, unquote(p.text))))));
      continue;
    }
    const plain = s.lines.filter((l) => !/^[-*] /.test(l));
    for (const l of plain) box.appendChild(el('p', {}, unquote(l)));
    if (s.items.length) box.appendChild(el('ul', {}, s.items.map((i) => el('li', {}, unquote(i)))));
    for (const p of s.parts) box.appendChild(el('p', {}, el('b', {}, p.heading + ':'), ' ', unquote(p.text)));
  }
  return box;
}
