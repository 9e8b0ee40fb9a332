// The Models tab of Settings: the configured model entries as cards, and
// the form that adds or changes one. Texts and drafts come from
// models-model.js; this module draws and takes the clicks.
import { invoke, errText, shell } from './bridge.js';
import { $, el, confirmDialog } from './ui-kit.js';
import {
  INTRO, NONE_YET, PRESETS, presetLabel, keyPlaceholder, modelsText, draftOf, keyChange, cardTag, cardButtons, cardLines,
  checkBusyText, checkDoneText, checkFailText, keptText, bytesText, downloadText,
} from './models-model.js';

export class ModelsSettings {
  // ctx: { log, built, onChange(rows) }
  constructor(ctx) {
    this.ctx = ctx;
    this.rows = [];
    this.said = new Map();
    this.editing = null;
    this.formOpen = false;
    this.download = null;
    this.source = null;
    this.folder = null;
    this.info = null;
  }

  async load() {
    try {
      const rows = await invoke('models_list', {});
      this.rows = Array.isArray(rows) ? rows : [];
    } catch (e) {
      this.ctx.log('warn', 'models: ' + errText(e));
      this.rows = [];
    }
    this.render();
    this.ctx.onChange(this.rows);
  }

  say(id, text, bad = false, busy = false) {
    if (text) this.said.set(id, { text, bad, busy });
    else this.said.delete(id);
    this.render();
  }

  // Redrawing keeps what the person typed into the open form, unless the
  // form's values were just set anew.
  render(keepTyped = true) {
    const box = $('setModels');
    if (!box) return;
    if (keepTyped && this.formOpen && this.fields && $('modelForm')) this.readFields();
    box.classList.remove('hint');
    box.replaceChildren();
    box.append(el('p', { class: 'hint' }, INTRO));
    const list = el('div', { id: 'modelsList' });
    if (!this.rows.length) list.append(el('p', { class: 'hint' }, NONE_YET));
    for (const row of this.rows) list.append(this.card(row));
    box.append(list);
    if (!this.formOpen) box.append(el('button', { id: 'modelsAdd', onclick: () => this.openForm(null) }, 'Add a model'));
    else box.append(this.form());
  }

  card(row) {
    const said = this.said.get(row.id);
    const card = el('div', { class: 'modelCard', 'data-entry': row.id });
    card.append(el('div', {}, el('b', {}, row.name), ' ', el('span', { class: 'tag' }, cardTag(row))));
    const buttons = el('div', { class: 'row' });
    for (const b of cardButtons(row, !!(said && said.busy))) {
      const btn = el('button', { 'data-act': b.key, title: b.title || '', onclick: () => this.act(row, b.key) }, b.text);
      if (b.disabled) btn.disabled = true;
      buttons.append(btn);
    }
    card.append(buttons);
    const lines = cardLines(row);
    lines.forEach((line, i) => {
      const p = el('div', { class: 'hint' }, line);
      if (row.local && i === 1) p.title = row.local.file;
      // Where the prompts go is a warning when they leave the computer.
      if (row.reach && line === row.reach.says) p.className = row.reach.local ? 'hint modelReach' : 'modelReach away';
      card.append(p);
    });
    if (said) card.append(el('div', { class: said.bad ? 'modelSaid error' : 'modelSaid' }, said.text));
    return card;
  }

  async act(row, key) {
    if (key === 'edit') { this.openForm(row); return; }
    if (key === 'stop') {
      await invoke('models_stop', { id: row.id }).catch(() => {});
      this.load();
      return;
    }
    if (key === 'start') {
      this.say(row.id, 'Starting: loading the model takes a moment.', false, true);
      row.state = 'starting';
      this.render();
      try {
        await invoke('models_ready', { id: row.id });
        this.say(row.id, '');
      } catch (e) {
        this.say(row.id, 'It did not start: ' + errText(e), true);
      }
      this.load();
      return;
    }
    if (key === 'remove') {
      if (!await confirmDialog(`Remove ${row.name}?`, 'Its address, its models and its key are forgotten. Sessions running on it go on until they end.')) return;
      try { await invoke('models_remove', { id: row.id }); } catch (e) { this.say(row.id, errText(e), true); }
      this.load();
      return;
    }
    if (key === 'test' || key === 'try') {
      this.say(row.id, checkBusyText(row, key), false, true);
      try {
        const r = await invoke(key === 'try' ? 'models_try_claude' : 'models_test', { id: row.id, model: null });
        this.say(row.id, checkDoneText(key, r));
      } catch (e) {
        this.say(row.id, checkFailText(key, errText(e)), true);
      }
      if (row.local) this.load();
    }
  }

  // ---- the form ----

  openForm(row) {
    this.editing = row;
    this.formOpen = true;
    this.source = null;
    this.found = null;
    this.downloadLine = '';
    const preset = row ? null : PRESETS[0];
    this.fields = {
      preset: preset ? preset.id : null,
      local: row ? !!row.local : !!preset.local,
      name: row ? row.name : preset.name,
      kind: row ? row.kind : preset.kind,
      address: row ? row.address : preset.address,
      modelsText: row ? modelsText(row.models) : '',
      file: row && row.local ? row.local.file : '',
      context: row && row.local ? row.local.context : 65536,
      key: '', forget: false, error: '', note: preset ? preset.note : '', keyNeeded: preset ? preset.key : false,
    };
    this.render(false);
    $('modelName')?.focus();
    if (this.fields.local) this.localInfo();
  }

  closeForm() {
    this.formOpen = false;
    this.editing = null;
    this.fields = null;
    this.render();
  }

  async localInfo() {
    try { this.info = await invoke('models_local_info', {}); } catch { this.info = null; }
    if (this.info && !this.folder) this.folder = this.info.folder;
    if (this.formOpen) this.render();
  }

  readFields() {
    const f = this.fields;
    const v = (id) => ($(id) ? $(id).value : undefined);
    f.name = v('modelName') ?? f.name;
    if (!f.local) {
      f.kind = v('modelKind') ?? f.kind;
      f.address = v('modelAddress') ?? f.address;
      f.modelsText = v('modelModels') ?? f.modelsText;
      f.key = v('modelKey') ?? f.key;
      f.forget = $('modelForget') ? $('modelForget').checked : f.forget;
    } else {
      f.file = v('modelFile') ?? f.file;
      f.link = v('modelLink') ?? f.link;
      f.context = Number(v('modelContext') ?? f.context);
    }
    return f;
  }

  choosePreset(id) {
    const p = PRESETS.find((x) => x.id === id);
    if (!p) return;
    Object.assign(this.fields, { preset: id, local: !!p.local, name: p.name, kind: p.kind, address: p.address, modelsText: '', note: p.note, keyNeeded: p.key });
    this.render(false);
    if (p.local) this.localInfo();
  }

  form() {
    const f = this.fields;
    const box = el('div', { id: 'modelForm', class: 'modelForm' });
    if (!this.editing) {
      const sel = el('select', { id: 'modelPreset', onchange: (e) => { this.readFields(); this.choosePreset(e.target.value); } });
      for (const p of PRESETS) sel.append(el('option', { value: p.id }, presetLabel(p)));
      sel.value = f.preset;
      box.append(el('label', {}, 'Start from ', sel));
      if (f.note) box.append(el('p', { class: 'hint' }, f.note));
    }
    const name = el('input', { id: 'modelName', maxlength: '60', placeholder: 'Local Qwen', spellcheck: 'false' });
    name.value = f.name;
    box.append(el('label', {}, 'Name ', name));

    if (f.local) {
      const info = this.info;
      if (info) {
        box.append(info.server
          ? el('p', { class: 'hint' }, `llama.cpp is installed (${info.server}).`)
          : el('p', { class: 'error' }, 'llama.cpp is not installed. Build llama.cpp or take a Linux release of it, so that llama-server is on your PATH (for example in ~/.local/bin). Then open this form again.'));
      }
      const file = el('input', { id: 'modelFile', spellcheck: 'false' });
      file.value = f.file;
      const browse = el('button', { onclick: async () => {
        this.readFields();
        const picked = await shell.pickFile('A model file (.gguf)', [{ name: 'GGUF model', extensions: ['gguf'] }]).catch(() => null);
        if (picked) { this.fields.file = picked; this.render(false); }
      } }, 'Browse…');
      box.append(el('label', {}, 'Model file ', file, browse));
      if (this.ctx.built('models_hf_info')) box.append(this.downloadArea());
      const ctxSel = el('select', { id: 'modelContext' });
      for (const [v, t] of [[32768, '32k tokens'], [65536, '64k tokens (what Claude Code wants)'], [131072, '128k tokens']]) ctxSel.append(el('option', { value: String(v) }, t));
      ctxSel.value = String(f.context);
      box.append(el('label', {}, 'Context ', ctxSel));
      box.append(el('p', { class: 'hint' }, 'Brambletide starts the model when a session, worker or job on it begins, and stops it after 15 minutes with nothing using it, and when Brambletide quits. A larger context needs more of the graphics card.'));
    } else {
      const kind = el('select', { id: 'modelKind', onchange: () => { this.readFields(); this.render(); } });
      kind.append(el('option', { value: 'anthropic' }, 'Anthropic (/v1/messages)'), el('option', { value: 'openai' }, 'OpenAI (/chat/completions)'));
      kind.value = f.kind;
      box.append(el('label', {}, 'Format ', kind));
      box.append(el('p', { class: 'hint' }, f.kind === 'openai'
        ? 'Answers in OpenAI\'s format (/chat/completions): good for questions; a Claude Code session on it needs a gateway.'
        : 'Answers in Anthropic\'s format (/v1/messages): Claude Code itself can run on it.'));
      const addr = el('input', { id: 'modelAddress', placeholder: 'http://127.0.0.1:8081', spellcheck: 'false' });
      addr.value = f.address;
      box.append(el('label', {}, 'Address ', addr));
      const key = el('input', { id: 'modelKey', type: 'password', autocomplete: 'off', placeholder: keyPlaceholder({ key: f.keyNeeded }) });
      key.value = f.key;
      box.append(el('label', {}, 'Key ', key));
      if (this.editing && this.editing.hasKey) {
        const forget = el('input', { id: 'modelForget', type: 'checkbox' });
        forget.checked = f.forget;
        box.append(el('p', { class: 'hint' }, 'A key is kept for it. Leave the field empty to keep it. ', el('label', {}, forget, ' Forget the key')));
      }
      box.append(el('p', { class: 'hint' }, 'The key is kept encrypted with a key in your keyring. It goes only to this address, never into a log or a file of Claude\'s.'));
      const models = el('textarea', { id: 'modelModels', rows: '4', placeholder: 'qwen-coder 64k', spellcheck: 'false' });
      models.value = f.modelsText;
      box.append(el('label', {}, 'Models, one a line ', models));
      box.append(el('p', { class: 'hint' }, 'The model\'s name as the address knows it, then if you like how much it reads at once (64k) and its price per million tokens read and written (1.25/10).'));
      box.append(el('button', { id: 'modelAsk', onclick: () => this.askModels() }, f.asking ? 'Asking...' : 'Ask the address for its models'));
    }
    box.append(el('div', { id: 'modelError', class: 'error' }, f.error || ''));
    box.append(el('div', { class: 'row' },
      el('button', { id: 'modelKeep', onclick: () => this.save() }, 'Keep'),
      el('button', { id: 'modelCancel', onclick: () => this.closeForm() }, 'Cancel')));
    return box;
  }

  // "Or download it from Hugging Face": look the link up, then download
  // into the chosen folder with progress and cancel.
  downloadArea() {
    const f = this.fields;
    const area = el('div', { id: 'modelDownload' });
    const link = el('input', { id: 'modelLink', placeholder: 'https://huggingface.co/…/resolve/main/model.gguf', spellcheck: 'false' });
    link.value = f.link || '';
    area.append(el('label', {}, 'Or download it from Hugging Face ', link,
      el('button', { id: 'modelLookUp', onclick: () => this.lookUp() }, f.looking ? 'Looking…' : 'Look it up')));
    if (this.found) {
      const h = this.found;
      const name = h.path.split('/').pop();
      area.append(el('p', { class: 'hint', id: 'modelFound' },
        `${name} from ${h.repo}: ${h.size ? bytesText(h.size) : 'size unknown'}${h.sha256 ? ", checked against Hugging Face's checksum when done" : ''}.`));
      area.append(el('div', { class: 'hint' }, 'Into ', el('code', {}, this.folder || ''), ' ',
        el('button', { onclick: async () => {
          const picked = await shell.pickFolder('Where the model is downloaded to', this.folder).catch(() => null);
          if (picked) { this.folder = picked; this.render(); }
        } }, 'Another folder…')));
      if (this.download) {
        area.append(el('button', { id: 'modelDownloadCancel', onclick: () => invoke('models_download_cancel', { id: this.download }).catch(() => {}) }, 'Cancel'));
        area.append(el('progress', { id: 'modelProgress', max: String(this.progress.total || 1), value: String(this.progress.done || 0) }));
      } else {
        area.append(el('button', { id: 'modelDownloadGo', onclick: () => this.startDownload() }, 'Download'));
      }
      if (this.downloadLine) area.append(el('div', { class: 'hint', id: 'modelDownloadText' }, this.downloadLine));
    }
    return area;
  }

  async lookUp() {
    const f = this.readFields();
    f.link = ($('modelLink') ? $('modelLink').value : f.link || '').trim();
    f.looking = true;
    f.error = '';
    this.render(false);
    try {
      this.found = await invoke('models_hf_info', { link: f.link });
      if (!this.folder && this.info) this.folder = this.info.folder;
    } catch (e) {
      this.found = null;
      f.error = errText(e);
    }
    f.looking = false;
    this.render(false);
  }

  async startDownload() {
    const f = this.readFields();
    f.error = '';
    try {
      const folder = this.info && this.folder === this.info.folder ? null : this.folder;
      this.download = await invoke('models_download', { link: f.link, folder });
      this.progress = { done: 0, total: this.found ? this.found.size : 0 };
      this.downloadLine = '';
    } catch (e) {
      f.error = errText(e);
    }
    this.render(false);
  }

  async askModels() {
    const f = this.readFields();
    f.asking = true;
    f.error = '';
    this.render();
    const draft = { ...draftOf(f, this.editing), models: [] };
    try {
      const ids = await invoke('models_fetch', { id: this.editing ? this.editing.id : null, draft, key: f.key.trim() ? f.key : null });
      const have = new Set(f.modelsText.split('\n').map((l) => l.trim().split(/\s+/)[0]).filter(Boolean));
      const add = (ids || []).filter((id) => !have.has(id));
      if (!(ids || []).length) f.error = 'The address answered but named no model. Type the model\'s name.';
      else if (add.length) f.modelsText = [f.modelsText.trim(), ...add].filter(Boolean).join('\n');
    } catch (e) {
      f.error = 'The list could not be had: ' + errText(e);
    }
    f.asking = false;
    this.render(false);
  }

  async save() {
    const f = this.readFields();
    if (this.download) { f.error = 'The model is still downloading: keep the entry when it is done.'; this.render(); return; }
    const entry = draftOf({ ...f, source: this.source }, this.editing);
    const key = keyChange({ typed: f.key, forget: f.forget, local: f.local, editing: this.editing });
    try {
      const row = await invoke('models_save', { entry, key });
      this.closeForm();
      this.said.set(row.id, { text: keptText(row), bad: false, busy: false });
      await this.load();
    } catch (e) {
      f.error = errText(e);
      this.render();
    }
  }

  downloadChanged(ev) {
    if (!this.download || ev.id !== this.download) return;
    if (this.fields && $('modelForm')) this.readFields();
    const text = downloadText(ev);
    if (ev.state === 'done' && ev.file) {
      this.download = null;
      this.source = ev.source || null;
      if (this.fields) this.fields.file = ev.file;
    } else if (text === null) {
      this.download = null;
      if (this.fields) this.fields.error = ev.error || 'The download stopped.';
    }
    if (ev.state === 'downloading' || ev.state === 'checking') this.progress = { done: ev.done || 0, total: ev.total || 0 };
    else if (ev.state === 'done' && ev.file) this.progress = { done: 1, total: 1 };
    this.downloadLine = text || '';
    this.render(false);
  }
}

export { bytesText };
