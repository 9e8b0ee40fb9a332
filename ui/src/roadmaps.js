// The Roadmaps panel: every repository of the workspaces with a
// roadmap.yaml, as a card with its declared progress, what is in progress,
// what comes next and what needs a decision; a repository's own dashboard
// started and opened; the prompt that has Claude write a roadmap.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { ic } from './docs.js';
import { ROADMAP_PROMPT, sortCards, barParts, countsLine, inProgressShown, lastPart } from './roadmaps-model.js';

export class RoadmapsPanel {
  // ctx: { roots(), sessions() [{id, name, cwd, busy}], newSession(cwd, name, prompt), sendPrompt(id, text),
  //        copy(text) -> Promise, openUrl(url) -> Promise, log(level, text) }
  constructor(ctx) {
    this.ctx = ctx;
    this.cards = [];
    this.without = [];
    this.loadedAt = 0;
    this.loading = false;
    this.error = '';
    this.notes = new Map();
    this.open = new Set();
    this.makeNote = '';
    this.introOpen = null;
  }

  actions() { return [{ key: 'refresh', text: 'Refresh', title: 'Re-read roadmaps' }]; }

  onAction(key) {
    if (key !== 'refresh') return false;
    this.load(true);
    return true;
  }

  async load(force = false) {
    if (this.loading || (!force && Date.now() - this.loadedAt < 30000)) { this.render(); return; }
    this.loading = true;
    this.render();
    const roots = this.ctx.roots();
    try {
      const [cards, without] = await Promise.all([
        invoke('roadmaps', { roots }),
        invoke('repos_without_roadmap', { roots }).catch(() => []),
      ]);
      this.cards = cards;
      this.without = without;
      this.error = '';
      this.loadedAt = Date.now();
    } catch (e) {
      this.error = errText(e);
      this.ctx.log('warn', 'roadmaps: ' + this.error);
    } finally {
      this.loading = false;
      this.render();
    }
  }

  render() {
    const list = $('roadmapList');
    if (!list) return;
    list.innerHTML = '';
    if (!this.cards.length) {
      if (this.loading) { list.appendChild(el('div', { class: 'hint' }, 'Reading roadmaps…')); return; }
      if (this.error) { list.appendChild(el('div', { class: 'hint' }, 'The roadmaps could not be read: ' + this.error)); return; }
      list.appendChild(this.intro(true));
      list.appendChild(el('div', { class: 'hint' }, 'No ', el('code', {}, 'roadmap.yaml'), ' found in your workspaces yet.'));
      return;
    }
    list.appendChild(this.intro(this.introOpen === true));
    for (const c of sortCards(this.cards)) list.appendChild(this.card(c));
    list.appendChild(el('div', { class: 'hint' }, 'Progress counts declared statuses; open a dashboard to run the checks.'));
  }

  intro(open) {
    const box = el('details', { class: 'rmintro' }, el('summary', {}, 'What is this?'));
    if (open) box.open = true;
    box.addEventListener('toggle', () => { this.introOpen = box.open; });
    box.appendChild(el('p', {}, 'A project can keep its plan in a file named ', el('code', {}, 'roadmap.yaml'),
      ' at its root: phases, and in each the tasks with where they stand (done, in progress, pending, blocked). This panel finds those files in the repositories of your workspaces and shows how far each project is, what is in progress and what comes next. Vorn-mode projects get one by themselves.'));
    box.appendChild(el('p', {}, 'To make one, Claude reads the project and writes it for you:'));
    const sessions = this.ctx.sessions();
    const copyBtn = el('button', { title: 'Copy the prompt, to paste into any Claude session', onclick: () => this.copy() }, 'Copy the prompt');
    if (sessions.length || this.without.length) {
      const pick = el('select', { id: 'rmWho', 'aria-label': 'Which session makes it' });
      if (sessions.length) {
        const g = el('optgroup', { label: 'An open session' });
        for (const s of sessions.slice().sort((a, b) => Number(a.busy) - Number(b.busy))) {
          g.appendChild(el('option', { value: 's:' + s.id, title: s.cwd }, `${s.name} - ${lastPart(s.cwd)}${s.busy ? ' (busy)' : ''}`));
        }
        pick.appendChild(g);
      }
      if (this.without.length) {
        const g = el('optgroup', { label: 'A new session in' });
        for (const r of this.without) g.appendChild(el('option', { value: 'r:' + r, title: r }, `${lastPart(r)} (has no roadmap)`));
        pick.appendChild(g);
      }
      box.appendChild(el('label', {}, 'Which session makes it ', pick));
      box.appendChild(el('div', { class: 'row' },
        el('button', { title: 'Sends the prompt below to the session you chose', onclick: () => this.ask(pick.value) }, 'Ask Claude to make it'), copyBtn));
      box.appendChild(el('div', { class: 'hint rmnote' }, this.makeNote));
      box.appendChild(el('details', {}, el('summary', {}, 'See the prompt'), el('pre', {}, ROADMAP_PROMPT)));
    } else {
      box.appendChild(el('p', {}, 'Open a session in a project, or copy the prompt:'));
      box.appendChild(copyBtn);
      box.appendChild(el('div', { class: 'hint rmnote' }, this.makeNote));
    }
    return box;
  }

  async copy() {
    try {
      await this.ctx.copy(ROADMAP_PROMPT);
      this.makeNote = 'The prompt is copied: paste it into a Claude session in that project.';
    } catch {
      this.ctx.message('Could not copy the prompt.');
    }
    this.render();
  }

  async ask(choice) {
    if (!choice) return;
    this.makeNote = 'Asking Claude…';
    this.render();
    try {
      if (choice.startsWith('s:')) {
        const id = choice.slice(2);
        const s = this.ctx.sessions().find((x) => x.id === id);
        if (!s) throw new Error('That session is not running any more.');
        if (s.busy) throw new Error('That session is busy. Choose another, or wait until it is done.');
        await this.ctx.sendPrompt(id, ROADMAP_PROMPT);
        this.ctx.log('info', `roadmaps: the make-a-roadmap prompt went to ${id.slice(0, 8)}`);
      } else {
        await this.ctx.newSession(choice.slice(2), 'Make the roadmap', ROADMAP_PROMPT);
        this.ctx.log('info', 'roadmaps: a session was started to make a roadmap');
      }
      this.makeNote = 'Claude is making it in its session. It shows up here when it is written (Refresh reads again).';
    } catch (e) {
      this.makeNote = errText(e);
    }
    this.render();
  }

  card(c) {
    const box = el('div', { class: 'rmcard', dataset: { repo: c.repo } });
    if (c.error) {
      box.append(el('b', {}, c.project), el('div', { class: 'hint' }, c.error));
      return box;
    }
    const unfolded = this.open.has(c.repo);
    const head = el('div', { class: 'rmhead', tabindex: '0', role: 'button', title: `${unfolded ? 'Fold' : 'Show the details'} - ${c.repo}` },
      el('span', { class: 'caret' }, ic(unfolded ? 'caretDown' : 'caretRight')), el('b', {}, c.project), ` ${Math.round(c.pct_done)}%`);
    const flip = () => { if (this.open.has(c.repo)) this.open.delete(c.repo); else this.open.add(c.repo); this.render(); };
    head.addEventListener('click', flip);
    head.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); flip(); } });
    const bar = barParts(c);
    box.append(head, el('div', { class: 'rmbar', title: bar.title },
      el('span', { class: 'done', style: `width:${bar.done}%` }), el('span', { class: 'doing', style: `width:${bar.inProgress}%` })));
    if (!unfolded) return box;
    if (c.tagline) box.appendChild(el('div', {}, c.tagline));
    box.appendChild(el('div', { class: 'hint' }, countsLine(c)));
    const section = (title, items, more) => {
      if (!items.length) return;
      box.appendChild(el('div', { class: 'rmsec' }, title));
      for (const it of items) box.appendChild(el('div', { class: 'rmitem' }, el('span', { class: 'hint' }, it.id + ' '), it.title));
      if (more) box.appendChild(el('div', { class: 'hint' }, more));
    };
    const ip = inProgressShown(c);
    section('In progress', ip.shown, ip.more);
    section('Next up', c.next_up);
    section('Needs a decision', c.open_decisions);
    const row = el('div', { class: 'row' });
    if (c.belvane_port != null) row.appendChild(el('button', { onclick: () => this.dashboard(c) }, 'Open dashboard'));
    row.appendChild(el('button', { onclick: () => this.ctx.newSession(c.repo) }, ic('plus'), ' Session'));
    box.appendChild(row);
    const note = this.notes.get(c.repo);
    if (note) box.appendChild(el('div', { class: 'hint rmnote' }, note));
    return box;
  }

  async dashboard(c) {
    this.notes.set(c.repo, 'starting dashboard…');
    this.render();
    try {
      await invoke('belvane_ensure', { repo: c.repo, port: c.belvane_port });
      const url = `http://127.0.0.1:${c.belvane_port}`;
      await this.ctx.openUrl(url);
      this.notes.set(c.repo, url);
    } catch (e) {
      this.notes.set(c.repo, errText(e));
    }
    this.render();
  }
}
