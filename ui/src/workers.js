// The workers dialog: what one session handed to other models, newest first
// as the core answers them, with Stop for a running task.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { INTRO, NOTHING, runBlock } from './workers-model.js';

export class WorkersDialog {
  constructor(log) {
    this.log = log;
    this.session = null;
  }

  isOpen() { return $('dlgWorkers').open; }

  async open(id, name) {
    this.session = id;
    this.name = name;
    await this.refresh();
    if (!this.isOpen()) $('dlgWorkers').showModal();
  }

  changed(id) {
    if (this.isOpen() && id === this.session) this.refresh();
  }

  async refresh() {
    let runs = [];
    try { runs = await invoke('workers_list', { id: this.session }); } catch { runs = []; }
    const box = $('dlgWorkers').querySelector('.dlg');
    box.replaceChildren(
      el('h3', {}, `Workers of ${this.name}`),
      el('p', { class: 'hint' }, INTRO),
    );
    const list = el('div', { id: 'workersList' });
    if (!runs || !runs.length) list.append(el('p', { class: 'hint' }, NOTHING));
    for (const run of runs || []) {
      const b = runBlock(run);
      const block = el('div', { class: 'workerRun ' + b.mark, 'data-run': run.id });
      const head = el('div', {}, el('b', {}, b.head));
      if (b.stop) {
        const stop = el('button', { 'data-act': 'stop' }, 'Stop');
        stop.addEventListener('click', async () => {
          stop.disabled = true;
          try { await invoke('workers_stop', { run: run.id }); } catch (e) { this.log('warn', 'workers: ' + errText(e)); }
          this.refresh();
        });
        head.append(' ', stop);
      }
      block.append(head, el('div', { class: 'hint' }, b.facts));
      block.append(el('details', {}, el('summary', {}, 'What Claude asked'), el('pre', {}, b.task)));
      if (b.reportTitle) {
        const d = el('details', {}, el('summary', {}, b.reportTitle), el('pre', {}, run.report));
        d.open = b.reportOpen;
        block.append(d);
      }
      list.append(block);
    }
    box.append(list, el('div', { class: 'row' }, el('button', { onclick: () => $('dlgWorkers').close() }, 'Close')));
  }
}
