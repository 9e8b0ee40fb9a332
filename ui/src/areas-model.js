// Which parts of the page have their work built in the core yet. A control
// whose part is missing stays hidden, and the page calls none of that part's
// commands, so nothing ends in a refusal the person cannot act on. When a
// part lands, its one line in BUILT brings its controls and calls back.

// The parts built today.
export const BUILT = new Set([
  'consoles', 'sessions', 'screens', 'settings', 'activity', 'rules', 'transcripts', 'usage', 'search', 'plan', 'browser', 'git', 'models',
  'workers',
  'digest', 'compose',
  'docs', 'roadmaps', 'editor', 'phone',
  'jobs', 'templates',
  'turns', 'code',
  'shells', 'background', 'updates',
  'rulesView', 'shortcuts', 'palette', 'reminders', 'guide',
  'turns', 'code', 'tries', 'vorn',
]);

// What each part needs of the core, by command.
const COMMAND_PARTS = {
  code_places: 'code',
  session_digest: 'digest',
  past_sessions: 'transcripts',
  last_reply: 'transcripts',
  project_folders: 'transcripts',
  transcript_search: 'search',
  sessions_touching: 'search',
  session_plan: 'plan',
  job_session_ids: 'jobs',
  jobs_list: 'jobs',
  templates_list: 'templates',
  template_save: 'templates',
  template_delete: 'templates',
  templates_folder: 'templates',
  models_list: 'models',
  models_ready: 'models',
  workers_allow: 'workers',
  workers_list: 'workers',
  workers_stop: 'workers',
  history_config: 'turns',
  turns_list: 'turns',
  browser_ask_sites: 'browser',
  open_in_editor: 'editor',
  docs_list: 'docs',
  docs_search: 'docs',
  docs_render: 'docs',
  roadmaps: 'roadmaps',
  belvane_ensure: 'roadmaps',
  usage_report: 'usage',
  usage_sessions: 'usage',
  phone_state: 'phone',
  work_owners: 'turns',
  commit_origin: 'turns',
  history_list: 'turns',
  shell_log: 'shells',
  shell_stop: 'shells',
  'updater:check': 'updates',
  tries_compare: 'tries',
  vorn_read: 'vorn',
  vorn_flags: 'vorn',
};

// The page's controls that belong to a part, by element id (or, for the
// More menu, by its data-more value).
export const CONTROL_PARTS = {
  btnCode: 'code',
  btnDetails: 'digest',
  btnHistory: 'transcripts',
  btnHistory2: 'transcripts',
  btnRun: 'templates',
  newSaveTpl: 'templates',
  btnShells: 'shells',
  btnConsoleBg: 'background',
  setBgChoose: 'background',
  pillQuote: 'compose',
  pillRemember: 'reminders',
  setWhatsNew: 'guide',
  setCheckUpdate: 'updates',
  keymapReset: 'shortcuts',
  'more:compose': 'compose',
  'more:commit': 'git',
  'more:localHistory': 'turns',
  'more:rules': 'rulesView',
  'more:tries': 'tries',
  'more:workers': 'workers',
  btnWorkers: 'workers',
  btnBoard: 'vorn',
  newVorn: 'vorn',
};

export const partBuilt = (part, built = BUILT) => built.has(part);

// A command of a part not built is not asked at all; commands of the
// core's own foundation are always there.
export function commandBuilt(cmd, built = BUILT) {
  const part = COMMAND_PARTS[cmd];
  return part === undefined || partBuilt(part, built);
}

// The controls to hide: [key, part] for each whose part is not built.
export function unbuiltControls(built = BUILT) {
  return Object.entries(CONTROL_PARTS).filter(([, part]) => !partBuilt(part, built)).map(([key]) => key);
}
