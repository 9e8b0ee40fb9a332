// Updates: when to look for one, the side panel's "Update" button, Settings'
// "Check for updates", and the dialog that installs one and restarts.
import { errText, listen, shell } from './bridge.js';
import { $, el } from './ui-kit.js';
import { reportMd } from './model.js';
import { P, PAGE, IS_MAIN, records, log, banner, saveNow } from './page.js';
import {
  FIRST_CHECK_MS, CHECK_EVERY_MS, checkSentence, restartWarning, versionLine, progressStart, progressStep, PACKAGE_MANAGED,
} from './update-model.js';

export class Updater {
  constructor() {
    this.found = null;
    this.busy = false;
    this.progress = progressStart();
    this.dlg = $('dlgUpdate');
    this.build();
    $('btnUpdate').addEventListener('click', () => this.openDialog());
    $('setCheckUpdate').addEventListener('click', async () => {
      $('setUpdateSay').textContent = 'Checking...';
      $('setUpdateSay').textContent = await this.check(true);
    });
    listen('updater-progress', (ev) => this.onProgress(ev));
  }

  running() { return (P.info && P.info.version) || ''; }

  schedule() {
    if (!(P.info && P.info.autostart_managed)) return;
    setTimeout(() => {
      this.check(false);
      setInterval(() => this.check(false), CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
  }

  // Looks for an update; the answer is a sentence for the person.
  async check(manual) {
    if (this.busy) return checkSentence({ busy: true });
    let offer;
    try {
      offer = await shell.updaterCheck();
    } catch (e) {
      log('info', 'update check failed: ' + errText(e));
      return checkSentence({ error: errText(e) });
    }
    this.found = offer && offer.version ? offer : null;
    const b = $('btnUpdate');
    b.classList.toggle('hidden', !this.found);
    this.drawVersion();
    if (!this.found) return checkSentence({ running: this.running() });
    b.textContent = 'Update to ' + this.found.version;
    log('info', 'update available: ' + this.found.version);
    if (manual) this.openDialog();
    return checkSentence({ found: this.found });
  }

  // The palette's command: a manual check, told in the banner when nothing is found.
  async checkFromCommand() {
    const said = await this.check(true);
    if (!this.found) banner.show(said, 'warn', 6000);
    return said;
  }

  drawVersion() {
    const v = $('setVersion');
    if (v) v.textContent = versionLine(this.running(), this.found);
  }

  build() {
    const box = this.dlg.querySelector('.dlg');
    box.innerHTML = '';
    this.title = el('h2', { id: 'updTitle' });
    this.info = el('div', { id: 'updInfo' });
    this.notes = el('div', { id: 'updNotes', class: 'report' });
    this.warn = el('div', { id: 'updWarn' });
    this.fill = el('div', { id: 'updFill' });
    this.progText = el('div', { id: 'updProgText' });
    this.prog = el('div', { id: 'updProgress', class: 'hidden' }, el('div', { class: 'updbar' }, this.fill), this.progText);
    this.err = el('div', { id: 'updErr', class: 'err' });
    this.go = el('button', { id: 'updGo', class: 'primary', onclick: () => this.install() }, 'Update and restart');
    this.later = el('button', { id: 'updLater', onclick: () => this.dlg.close() }, 'Later');
    box.append(this.title, this.info, this.notes, this.warn, this.prog, this.err, el('div', { class: 'actions' }, this.later, this.go));
  }

  openDialog() {
    const u = this.found;
    if (!u) return;
    this.title.textContent = `Brambletide ${u.version} is available`;
    this.info.textContent = `You have ${this.running()}.`;
    const notes = String(u.notes || u.body || '').trim();
    if (notes) { this.notes.className = 'report'; this.notes.innerHTML = reportMd(notes); }
    else { this.notes.className = 'report muted'; this.notes.textContent = 'No notes were published with this version.'; }
    const managed = u.installer === 'package';
    if (managed) {
      this.warn.textContent = PACKAGE_MANAGED;
      this.warn.className = '';
    } else {
      const live = records().filter((r) => r.running);
      const w = restartWarning(live.length, live.filter((r) => r.status === 'working').length);
      this.warn.textContent = w.text;
      this.warn.className = w.error ? 'err' : '';
    }
    this.prog.classList.add('hidden');
    this.err.textContent = '';
    this.go.classList.toggle('hidden', managed);
    this.go.disabled = false;
    this.later.textContent = managed ? 'Close' : 'Later';
    if (!this.dlg.open) this.dlg.showModal();
  }

  onProgress(ev) {
    if (!this.busy) return;
    this.progress = progressStep(this.progress, ev);
    this.drawProgress();
  }

  drawProgress() {
    this.fill.style.width = this.progress.fill + '%';
    this.progText.textContent = this.progress.text;
  }

  async install() {
    if (this.busy || !this.found || this.found.installer === 'package') return;
    const version = this.found.version;
    this.busy = true;
    this.go.disabled = true;
    this.progress = progressStart();
    this.prog.classList.remove('hidden');
    this.err.textContent = '';
    this.drawProgress();
    try {
      await saveNow();
      await shell.updaterInstall();
      this.progress = progressStep(this.progress, { event: 'Finished' });
      this.drawProgress();
      log('info', `update to ${version} installed, restarting`);
      await shell.restart();
    } catch (e) {
      this.busy = false;
      this.go.disabled = false;
      this.prog.classList.add('hidden');
      this.err.textContent = 'The update could not be installed: ' + errText(e);
      log('warn', 'update failed: ' + errText(e));
    }
  }
}

export function startUpdater() {
  if (!IS_MAIN) return null;
  const u = new Updater();
  PAGE.updater = u;
  PAGE.checkUpdate = () => u.checkFromCommand();
  u.drawVersion();
  u.schedule();
  return u;
}
