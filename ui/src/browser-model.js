// The session browser pane's logic, without the page: each session's view
// of its browser (state, actions, the click spot), the texts the pane shows,
// the frame answer's header, the pane's width and the download dialog's
// texts. The pane module draws what these answer.

export const MAX_ACTS = 12;

export function newView() {
  return {
    open: false, starting: false, url: '', title: '', width: 1280, height: 800, mobile: false,
    frame: null, fw: 0, fh: 0, doing: '', busy: false, spot: null, why: '', error: '', acts: [], stopped: false,
  };
}

const num = (v) => typeof v === 'number' && Number.isFinite(v);

// A browser-state event (or an entry of browser_states) applied to a view.
// Answers the view to keep (a start makes a fresh one).
export function applyState(view, ev) {
  let v = view || newView();
  if (typeof ev.stopped === 'boolean') v.stopped = ev.stopped;
  if (ev.starting) {
    const fresh = newView();
    fresh.acts = v.acts;
    fresh.stopped = v.stopped;
    return Object.assign(fresh, { open: true, starting: true, doing: 'Starting the browser', busy: true });
  }
  if (!ev.open) {
    return Object.assign(v, {
      open: false, starting: false, busy: false,
      why: typeof ev.why === 'string' ? ev.why : '', error: typeof ev.error === 'string' ? ev.error : '',
    });
  }
  const wasStarting = v.starting;
  Object.assign(v, { open: true, starting: false, why: '', error: '', stopped: false });
  if (typeof ev.url === 'string') v.url = ev.url;
  if (typeof ev.title === 'string') v.title = ev.title;
  if (num(ev.width)) v.width = ev.width;
  if (num(ev.height)) v.height = ev.height;
  if (typeof ev.mobile === 'boolean') v.mobile = ev.mobile;
  if (wasStarting) { v.doing = ''; v.busy = false; }
  return v;
}

// A browser-act event applied to a view. Answers whether a new spot came.
export function applyAct(v, ev, now) {
  if (ev.done || !ev.what) {
    v.busy = false;
    const last = v.acts[v.acts.length - 1];
    if (last && last.ok === undefined && typeof ev.ok === 'boolean') last.ok = ev.ok;
    return false;
  }
  let spot = false;
  if (num(ev.x) && num(ev.y)) { v.spot = { x: ev.x, y: ev.y, at: now }; spot = true; }
  const last = v.acts[v.acts.length - 1];
  if (!(last && last.what === ev.what && last.ok === undefined)) {
    v.acts.push({ what: ev.what, at: now });
    if (v.acts.length > MAX_ACTS) v.acts.splice(0, v.acts.length - MAX_ACTS);
  }
  v.doing = ev.what;
  v.busy = true;
  return spot;
}

export function addrText(url) {
  if (!url || url === 'about:blank') return '';
  return url.replace(/^http:\/\/localhost/, 'localhost').replace(/^http:\/\/127\.0\.0\.1/, '127.0.0.1');
}

export function addrShown(v) {
  if (v.starting) return '';
  return addrText(v.url) || 'No page open yet';
}

export function addrTip(v) {
  const a = addrText(v.url);
  return v.title ? v.title + '\n' + a : a;
}

export function sizeText(v) {
  if (!v.open || v.starting) return '';
  let kind = '';
  if (v.mobile) kind = v.width < 600 ? 'Phone ' : 'Tablet ';
  else if (v.width === 1280 && v.height === 800) kind = 'Desktop ';
  return `${kind}${v.width}×${v.height}`;
}

// The doing line and its mark ('busy', 'err' or '').
export function doingLine(v) {
  if (v.error) return { text: 'Could not start: ' + v.error, mark: 'err' };
  if (v.stopped) return { text: 'Stopped. Claude is told to ask you first; let it run when you agree.', mark: '' };
  if (v.open) {
    if (v.starting) return { text: 'Starting the browser…', mark: 'busy' };
    if (v.busy) return { text: v.doing + '…', mark: 'busy' };
    if (v.doing) return { text: 'Last: ' + v.doing, mark: '' };
    return { text: 'Waiting for Claude.', mark: '' };
  }
  return { text: v.why ? `Closed: ${v.why}.` : 'Closed.', mark: '' };
}

export function ageText(ms) {
  const s = Math.floor(Math.max(0, ms) / 1000);
  if (s < 5) return 'just now';
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  return `${Math.floor(s / 3600)} h ago`;
}

// The recent actions, newest first, as the list shows them.
export function actLines(v, now) {
  return v.acts.slice().reverse().map((a) => ({
    text: a.what, age: ageText(now - a.at), bad: a.ok === false, tip: a.what + (a.ok === false ? ' - it did not work' : ''),
  }));
}

// The header of a browser_frame answer; null when it holds no frame.
export function readFrame(buf) {
  if (!buf || buf.byteLength <= 16) return null;
  const d = new DataView(buf instanceof ArrayBuffer ? buf : buf.buffer, buf.byteOffset || 0, buf.byteLength);
  const seq = d.getUint32(0, true);
  if (seq === 0) return null;
  return { seq, width: d.getUint32(4, true), height: d.getUint32(8, true), jpeg: new Uint8Array(d.buffer, d.byteOffset + 16, buf.byteLength - 16) };
}

// Where the click spot goes in the pane's picture area.
export function spotPlace(spot, v, area) {
  if (!spot || !v.fw || !v.fh) return null;
  const fx = spot.x * (v.fw / (v.width || v.fw));
  const fy = spot.y * (v.fh / (v.height || v.fh));
  const scale = Math.min(area.width / v.fw, area.height / v.fh);
  const left = (area.width - v.fw * scale) / 2;
  const top = (area.height - v.fh * scale) / 2;
  return { left: left + fx * scale, top: top + fy * scale };
}

export const paneWidth = (stored, windowWidth) => (num(stored) && stored > 0 ? stored : Math.max(420, windowWidth * 0.4));

// The width while the grip is dragged left by dx from a start width.
export function gripWidth(start, dx, areaWidth) {
  const max = Math.max(320, areaWidth - 360);
  return Math.min(max, Math.max(280, start - dx));
}

export const mb = (bytes) => `${Math.round(bytes / 1048576)} MB`;

export function offerText(offer) {
  const size = offer && num(offer.size) ? ', ' + mb(offer.size) : '';
  return `From Chrome for Testing (Google's builds for automated browsing): Chromium ${offer.version}${size}`;
}

export function barText(done, total) {
  if (num(total)) return `${done ? mb(done) : '0 MB'} of ${mb(total)}`;
  return done ? mb(done) : 'Starting…';
}

export const askText = (site) => `Claude wants to open ${site} in this session's browser. Allow it for this session?`;
