// The sentences both pages use about phones: levels, pairing codes,
// Tailscale status cards, set-up steps and what a phone did.

export const PHONE_LEVELS = {
  view: 'See everything, change nothing',
  reply: 'Also answer, approve and stop',
  full: 'Also start sessions, type into consoles, commit and push',
};

const TAILSCALE_DOWNLOAD = 'https://tailscale.com/download';
const TAILSCALE_DNS = 'https://login.tailscale.com/admin/dns';

export function pairingCodeText(code) {
  const s = String(code ?? '');
  return s.length === 10 ? s.slice(0, 5) + ' ' + s.slice(5) : s;
}

export function countdownText(until, now) {
  const left = Math.max(0, Math.ceil((until - now) / 1000));
  return Math.floor(left / 60) + ':' + String(left % 60).padStart(2, '0');
}

// report: the Tailscale report or null; address: the phone address;
// manual: whether it was entered by hand; port: the gateway's port.
export function tailscaleCard(report, address, manual, port = 8790) {
  if (manual) return { kind: 'ready', title: 'Ready', text: 'Phones open ' + address + ', the address you entered.' };
  if (!report) return { kind: 'checking', title: 'Looking for Tailscale', text: 'One moment.' };
  const signIn = report.url ? { button: 'Sign in', open: report.url } : {};
  if (report.state === 'missing') {
    return {
      kind: 'missing', title: 'Tailscale is not installed on this computer',
      text: 'Tailscale is a private network between your own devices. It is how the phone reaches this computer with nothing open to the internet. Install it here and on the phone, with the same account.',
      button: 'Get Tailscale', open: TAILSCALE_DOWNLOAD,
    };
  }
  if (report.state === 'signin') {
    return { kind: 'signin', title: 'Tailscale is not signed in', text: 'Sign in on this computer, and with the same account on the phone.', ...signIn };
  }
  if (report.state === 'stopped') {
    return {
      kind: 'stopped', title: 'Tailscale is not connected',
      text: 'It is installed, but switched off or still starting. Open Tailscale on this computer and connect.', ...signIn,
    };
  }
  if (report.serve === 'ours') {
    return { kind: 'ready', title: 'Ready', text: 'Phones reach this computer at ' + (report.address || address) + '. Only your own Tailscale devices can.' };
  }
  if (report.serve === 'other') {
    return {
      kind: 'other', title: "Tailscale already uses this computer's address for something else",
      text: 'It is handed to ' + (report.other || 'another program') + '. Brambletide did not change that. Take it away in Tailscale, or enter another address under Advanced.',
    };
  }
  if (report.problem === 'https') {
    return {
      kind: 'https', title: 'One switch in your Tailscale account',
      text: 'Your Tailscale network has not switched on HTTPS addresses yet. It is done once per account.',
      button: 'Switch it on', open: report.url || TAILSCALE_DNS,
    };
  }
  if (report.problem === 'rights') {
    return { kind: 'rights', title: 'Tailscale did not let Brambletide set this up', text: 'Run this once in a terminal, then check again.', command: 'sudo tailscale set --operator=$USER' };
  }
  return {
    kind: 'failed', title: 'Tailscale did not take the setup',
    text: 'Check again. If it stays, run this in a terminal to see what Tailscale says.', command: 'tailscale serve --bg ' + port,
  };
}

// access: { manual, address, on, port, phones }
export function phoneSetupSteps(report, access) {
  const byHand = !!access.manual;
  const installed = byHand || (!!report && report.state !== 'missing');
  const connected = byHand || (!!report && report.state === 'ready');
  const problem = !!access.on && !byHand && !!report && report.state === 'ready' && report.serve !== 'ours' &&
    (report.serve === 'other' || !!report.problem);
  const working = !!access.on && connected && !problem && (byHand || (!!report && report.serve === 'ours'));
  const notNeeded = 'Not needed: you entered the phone\'s address yourself (under Advanced).';
  const steps = [];

  if (byHand) steps.push({ state: 'done', text: notNeeded });
  else if (!report) steps.push({ state: 'now', text: 'Looking for Tailscale on this computer.' });
  else if (!installed) {
    steps.push({
      state: 'now',
      text: 'Tailscale is a private network between your own devices. It is how the phone reaches this computer, with nothing open to the internet. Install it here, and install the Tailscale app on the phone.',
      button: 'Get Tailscale', open: TAILSCALE_DOWNLOAD, recheck: true,
    });
  } else steps.push({ state: 'done', text: 'Installed on this computer. On the phone, install the Tailscale app from its app store.' });

  if (byHand) steps.push({ state: 'done', text: notNeeded });
  else if (!installed) steps.push({ state: 'todo', text: 'One Tailscale account for the computer and the phone.' });
  else if (connected) {
    const addr = String(report.address || '').replace(/^[a-z]+:\/\//i, '');
    steps.push({ state: 'done', text: 'Signed in on this computer: ' + addr + ". Sign in to the phone's Tailscale app with the same account, and switch it on." });
  } else {
    const text = report.state === 'signin'
      ? "Tailscale is not signed in on this computer. Sign in here, and sign in to the phone's Tailscale app with the same account."
      : "Tailscale is installed but not connected. Open Tailscale on this computer, sign in and connect. Sign in to the phone's Tailscale app with the same account.";
    steps.push({ state: 'now', text, ...(report.url ? { button: 'Sign in', open: report.url } : {}), recheck: true });
  }

  if (problem) {
    const card = tailscaleCard(report, access.address, false, access.port);
    const s = { state: 'now', text: card.title + '. ' + card.text, recheck: true };
    if (card.button) { s.button = card.button; s.open = card.open; }
    if (card.command) s.command = card.command;
    steps.push(s);
  } else if (working) steps.push({ state: 'done', text: 'On. Brambletide answers the phones you pair, over your own Tailscale network only.' });
  else if (access.on && !connected) steps.push({ state: 'todo', text: 'On, and waiting for Tailscale (step 2).' });
  else if (access.on) steps.push({ state: 'now', text: 'Setting it up.' });
  else steps.push({ state: connected ? 'now' : 'todo', text: 'Off: nothing listens. Switch it on and Brambletide sets up the rest by itself.' });

  const scan = 'With Tailscale switched on in the phone, point its camera at the code. The phone connects by itself.';
  const n = access.phones || 0;
  if (working && n > 0) steps.push({ state: 'done', text: n + ' ' + (n === 1 ? 'phone is' : 'phones are') + ' paired. For another one, show a code and scan it.' });
  else steps.push({ state: working ? 'now' : 'todo', text: scan });
  return steps;
}

export function phoneDidText(phone, cmd, args = {}, session = '', job = '') {
  const s = (t) => (session ? t + ': ' + session : t);
  switch (cmd) {
    case 'message': return s('Message sent from ' + phone);
    case 'answer': {
      const w = args.how === 'deny' ? 'Refused' : args.how === 'pick' ? 'Answered' : 'Allowed';
      return s(w + ' from ' + phone);
    }
    case 'commit': return 'Commit made from ' + phone + (args.push ? ', and pushed' : '');
    case 'git': return ['fetch', 'pull', 'push'].includes(args.action) ? 'git ' + args.action + ' run from ' + phone : '';
    case 'revert': return s("A prompt's changes taken back from " + phone);
    case 'restore': return s('Files put back to before a prompt, from ' + phone);
    case 'run_job': return 'Job started from ' + phone + (job ? ': ' + job : '');
    case 'start': return s('Started from ' + phone);
    case 'resume': return s('Resumed from ' + phone);
    case 'rename': return s('Renamed from ' + phone);
    case 'end': return 'Session ended from ' + phone;
    case 'remind':
      return args.action === 'add' ? 'Reminder added from ' + phone : args.action === 'done' ? 'Reminder ticked off from ' + phone : '';
    case 'vorn_do': return s('A board step pressed from ' + phone);
    default: return '';
  }
}

export function alsoOpenText(names) {
  const list = [...new Set(names)].sort();
  if (!list.length) return '';
  if (list.length > 2) return 'also open on ' + list.length + ' phones';
  return 'also open on ' + list.join(' and ');
}

export function phoneToldText(phone) {
  if (!phone.notified) return 'no notifications (switched on in the phone app, under More)';
  const n = phone.notify || {};
  const needs = n.needs !== false, done = n.done !== false;
  if (!needs && !done) return 'no notifications (both switches are off in the phone app, under More)';
  const what = needs && done ? 'when a session needs you or is done'
    : needs ? 'when a session needs you - not when one is done' : 'when a session is done - not when one needs you';
  return 'told ' + what + ', while it is on Tailscale and you are not at this computer';
}

export function photoNote(text, paths) {
  const t = String(text ?? '').trim();
  const lines = (paths || []).map((p, i) =>
    '[Photo' + (paths.length > 1 ? ' ' + (i + 1) : '') + ' from my phone, on this computer at: ' + p + ']');
  if (!lines.length) return t;
  return t ? t + '\n\n' + lines.join('\n') : lines.join('\n');
}

export const isRecent = (at, now) => !!at && now - at < 120000;

export function filterRepos(repos, query) {
  const words = String(query ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  return repos
    .filter((r) => {
      const hay = [r.name, r.branch, r.path].map((x) => String(x ?? '').toLowerCase()).join(' ');
      return words.every((w) => hay.includes(w));
    })
    .sort((a, b) => (b.changed_ms || 0) - (a.changed_ms || 0) || String(a.name).localeCompare(String(b.name)));
}
