// Wires the Models tab into the page: its events, and the model choices
// the new-session dialog offers from the configured entries.
import { listen } from './bridge.js';
import { $, el } from './ui-kit.js';
import { P, PAGE, log, built, redraw } from './page.js';
import { ModelsSettings } from './models.js';
import { modelChoices } from './models-model.js';
import { WorkersDialog } from './workers.js';
import { displayName } from './sessions.js';
import { recById } from './page.js';

function fillChoices(rows) {
  let list = $('modelChoices');
  if (!list) {
    list = el('datalist', { id: 'modelChoices' });
    document.body.append(list);
  }
  list.replaceChildren(...modelChoices(rows).map((c) => el('option', { value: c.value, label: c.label })));
  $('newModel')?.setAttribute('list', 'modelChoices');
}

export function bindModels() {
  if (!built('models_list')) return;
  const models = new ModelsSettings({
    log,
    built,
    onChange: (rows) => { P.models = rows; fillChoices(rows); redraw(); },
  });
  PAGE.models = models;
  listen('local-model', () => models.load());
  listen('model-download', (ev) => models.downloadChanged(ev || {}));
  models.load();
}

// The session bar's Workers button and the dialog behind it.
export function bindWorkers() {
  if (!built('workers_list')) return;
  const dialog = new WorkersDialog(log);
  PAGE.workers = dialog;
  $('btnWorkers')?.addEventListener('click', () => {
    const r = recById(P.state.activeId);
    if (r) dialog.open(r.id, displayName(r));
  });
  listen('worker', (w) => { if (w && w.tab) dialog.changed(w.tab); });
}
