// The Models tab's texts and values: the presets of the form, the models
// text, the drafts sent to the core, the card texts and the model choices
// that other dialogs offer. Pure: no page, no core.

export const INTRO = 'Models besides Claude: a server on this computer (llama.cpp, Ollama, LM Studio), a gateway, Google or OpenAI. Claude stays the model of every session unless you choose another. Anthropic does not support Claude Code on other models: what works is tried here first.';
export const NONE_YET = 'None yet. Claude is used for everything until you add one.';

export const PRESETS = [
  { id: 'run', name: 'A model on this computer', kind: 'anthropic', address: '', key: false, local: true,
    note: 'Brambletide runs it with llama.cpp: choose a .gguf file you have, or download one from Hugging Face. It starts when it is needed and stops when it is not.' },
  { id: 'llamacpp', name: 'llama.cpp on this computer', kind: 'anthropic', address: 'http://127.0.0.1:8080', key: false,
    note: 'llama-server answers in the Anthropic format, so Claude Code can run on it. The model\'s name is the one given with --alias; the context with -c (Claude Code wants 64k or more).' },
  { id: 'ollama', name: 'Ollama on this computer', kind: 'anthropic', address: 'http://127.0.0.1:11434', key: false,
    note: 'Ollama answers in the Anthropic format. Use its model names, as `ollama list` shows them.' },
  { id: 'lmstudio', name: 'LM Studio on this computer', kind: 'anthropic', address: 'http://127.0.0.1:1234', key: false,
    note: 'LM Studio\'s server answers in the Anthropic format. Use the model names it lists.' },
  { id: 'gateway', name: 'A gateway (LiteLLM)', kind: 'anthropic', address: 'http://127.0.0.1:4000', key: true,
    note: 'A gateway turns Google, OpenAI and other models into the Anthropic format, so that Claude Code can run on them.' },
  { id: 'gemini', name: 'Google Gemini', kind: 'openai', address: 'https://generativelanguage.googleapis.com/v1beta/openai', key: true,
    note: 'Google\'s own address takes questions (Ask). A Claude Code session on Gemini needs a gateway. The key comes from Google AI Studio.' },
  { id: 'openai', name: 'OpenAI', kind: 'openai', address: 'https://api.openai.com/v1', key: true,
    note: 'OpenAI\'s address takes questions (Ask). A Claude Code session on an OpenAI model needs a gateway.' },
  { id: 'other', name: '', shown: 'Another address', kind: 'anthropic', address: '', key: false,
    note: 'Any address that answers in the Anthropic or the OpenAI format.' },
];

export const presetLabel = (p) => p.shown || p.name;
export const keyPlaceholder = (p) => (p.key ? 'Needed' : 'None needed for a server on this computer');

// "64k", "1m", "1,000" -> tokens; below 1024 is no size.
export function readSize(word) {
  const m = /^([0-9][0-9,]*(?:\.[0-9]+)?)([km]?)$/i.exec(String(word).trim());
  if (!m) return null;
  const n = Number(m[1].replace(/,/g, ''));
  if (!Number.isFinite(n)) return null;
  const mult = { '': 1, k: 1024, m: 1048576 }[m[2].toLowerCase()];
  const v = Math.round(n * mult);
  return v >= 1024 ? v : null;
}

function readPrices(word) {
  const m = /^\$?([0-9]+(?:\.[0-9]+)?)\/\$?([0-9]+(?:\.[0-9]+)?)$/.exec(word);
  return m ? [Number(m[1]), Number(m[2])] : null;
}

// The models text: one model a line, "id [size] [in/out]".
export function parseModels(text) {
  const out = [];
  const seen = new Set();
  for (const line of String(text || '').split('\n')) {
    const words = line.trim().split(/\s+/).filter(Boolean);
    if (!words.length || seen.has(words[0])) continue;
    seen.add(words[0]);
    const m = { id: words[0], label: '', context: null, input: null, output: null };
    for (const w of words.slice(1)) {
      const prices = readPrices(w);
      if (prices) { [m.input, m.output] = prices; continue; }
      if (m.context == null) { const s = readSize(w); if (s != null) m.context = s; }
    }
    out.push(m);
  }
  return out;
}

export function sizeText(n) {
  if (n % 1048576 === 0) return `${n / 1048576}m`;
  if (n % 1024 === 0) return `${n / 1024}k`;
  return String(n);
}

export function modelsText(models) {
  return (models || []).map((m) => {
    const parts = [m.id];
    if (m.context != null) parts.push(sizeText(m.context));
    if (m.input != null && m.output != null) parts.push(`${m.input}/${m.output}`);
    return parts.join(' ');
  }).join('\n');
}

export function describeModel(m) {
  const bits = [];
  if (m.context != null) bits.push(`${sizeText(m.context)} context`);
  if (m.input != null && m.output != null) bits.push(`$${m.input} / $${m.output} per million tokens`);
  return (m.label || m.id) + (bits.length ? ` (${bits.join(', ')})` : '');
}

// Decimal units, as disks are sold.
export function bytesText(n) {
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  if (n >= 1e7) return `${Math.round(n / 1e6)} MB`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(n / 1e3))} KB`;
}

// The draft the form sends. form: { local, name, kind, address, modelsText,
// file, context, source }; editing: the edited row or null.
export function draftOf(form, editing) {
  if (form.local) {
    const file = String(form.file || '').trim();
    const sameFile = editing && editing.local && editing.local.file === file;
    return {
      id: editing ? editing.id : '', name: form.name, kind: 'anthropic', address: '',
      models: sameFile ? editing.models : [],
      local: {
        file, context: Number(form.context), port: editing && editing.local ? editing.local.port : 0,
        gpu_layers: editing && editing.local ? editing.local.gpuLayers : 99, template: null,
        source: form.source || (editing && editing.local ? editing.local.source : null) || null,
      },
    };
  }
  return { id: editing ? editing.id : '', name: form.name, kind: form.kind, address: form.address, models: parseModels(form.modelsText) };
}

// The key sent with a save: typed (trimmed); "" to forget; null keeps an
// edited entry's key; a new entry and a local entry send "".
export function keyChange({ typed, forget, local, editing }) {
  if (local) return '';
  const t = String(typed || '').trim();
  if (t) return t;
  if (forget) return '';
  return editing ? null : '';
}

export function cardTag(row) {
  if (row.local) return 'Run by Brambletide';
  return row.claudeCode ? 'Claude Code can run on it' : 'Questions only (Ask)';
}

// The buttons of a card, in order: key, text, title, disabled.
export function cardButtons(row, busy = false) {
  const out = [];
  if (row.local) {
    if (row.state === 'running' || row.state === 'starting') out.push({ key: 'stop', text: 'Stop', title: 'Stop it now and free the graphics card; it starts again when it is needed' });
    else if (row.state !== 'outside') out.push({ key: 'start', text: 'Start' });
  }
  out.push({ key: 'test', text: 'Test', title: 'Ask the first model for one word, straight at the address', disabled: busy });
  if (row.claudeCode) out.push({ key: 'try', text: 'Try with Claude Code', title: 'Run Claude Code itself on the first model, in a home of its own (your login and sessions are not touched). Takes up to a minute.', disabled: busy });
  out.push({ key: 'edit', text: 'Edit' }, { key: 'remove', text: 'Remove' });
  return out;
}

const lastPart = (p) => String(p || '').split('/').filter(Boolean).pop() || '';

// The lines under a card's name.
export function cardLines(row) {
  const lines = [];
  if (row.local) {
    const l = row.local;
    lines.push(row.state === 'running' ? `Running on port ${l.port}`
      : row.state === 'outside' ? `Running on port ${l.port} (started outside Brambletide, so it is left as it is)`
        : row.state === 'starting' ? 'Starting…'
          : 'Stopped: starts when it is needed, stops after 15 minutes unused');
    lines.push(`${lastPart(l.file)} · ${Math.round(l.context / 1024)}k context${l.fixedTemplate ? ' · its chat template was fixed for Claude Code' : ''}`);
  } else {
    lines.push(row.address + (row.hasKey ? ' with a key' : ''));
  }
  lines.push(row.reach ? row.reach.says : '');
  lines.push((row.models || []).map(describeModel).join(' · '));
  return lines.filter(Boolean);
}

const secs = (ms) => (ms / 1000).toFixed(1);

export function checkBusyText(row, which) {
  const pre = row.local && row.state !== 'running' && row.state !== 'outside' ? 'Starting it, then ' : '';
  return pre + (which === 'try' ? 'running Claude Code on it...' : 'asking...');
}

export function checkDoneText(which, r) {
  if (which === 'try') return `Claude Code ran on ${r.model} and answered "${r.text}" in ${secs(r.ms)}s.`;
  return `${r.model} answered "${r.text}" in ${secs(r.ms)}s.`;
}

export function checkFailText(which, error) {
  return (which === 'try' ? 'Claude Code could not run on it' : 'No answer') + ': ' + error;
}

export function keptText(row) {
  return row.local
    ? 'Kept. Try it with Claude Code: Brambletide starts it first (the first start takes longer: it checks the model\'s chat template).'
    : 'Kept. Test it to see that it answers.';
}

// The suggestions of the model fields: Claude's names, then every model
// Claude Code can run on as "entry/model".
export function modelChoices(rows) {
  const out = ['opus', 'sonnet', 'haiku', 'fable'].map((v) => ({ value: v, label: v }));
  for (const r of rows || []) {
    if (!r.claudeCode) continue;
    for (const m of r.models || []) {
      out.push({ value: `${r.id}/${m.id}`, label: `${r.name}: ${m.label || m.id}${r.reach && r.reach.local ? ' (this computer)' : ''}` });
    }
  }
  return out;
}

// The text of a download's progress, or null for an end.
export function downloadText(ev) {
  const pct = ev.total ? Math.floor((ev.done / ev.total) * 100) : 0;
  if (ev.state === 'downloading') return `Downloading: ${bytesText(ev.done || 0)} of ${ev.total ? bytesText(ev.total) : 'unknown size'} (${pct}%)`;
  if (ev.state === 'checking') return `Checking it against Hugging Face's checksum: ${pct}%`;
  if (ev.state === 'done' && ev.file) return `Downloaded and checked: ${ev.file}. Keep the entry to use it.`;
  return null;
}
