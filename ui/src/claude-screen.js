// What Claude Code's own screen says, read off a console's bottom lines: the folder-trust
// question and the keys that answer it, a question or its prompt, the working word, the retry
// line, the permission mode of the footer and its copy message. Each is a pattern over what
// Claude Code draws, so a release that draws it otherwise breaks it: each is checked against the
// real Claude Code's screen by tests/e2e/test_claude_screen_window.py (the trust question, the
// working word, the retry line, the mode footer) and tests/e2e/test_main_page.py (a question and
// its prompt), last with Claude Code 2.1.358 (2.1.348 before it); `make test-claude-newest`
// runs them against the newest release. Pure: lines in, readings out.

// The bottom lines: the last non-blank line of the screen and up to 15
// lines above it. lines: the visible screen's lines, top to bottom.
export function bottomLines(lines) {
  let last = lines.length - 1;
  while (last >= 0 && !String(lines[last]).trim()) last--;
  if (last < 0) return [];
  return lines.slice(Math.max(0, last - 15), last + 1);
}

// The key strings that answer Claude's folder-trust question, or null.
export function trustAnswer(lines) {
  if (!lines.some((l) => /trust this folder/i.test(l))) return null;
  const yes = lines.findIndex((l) => /Yes,? I trust this folder/i.test(l));
  const no = lines.findIndex((l) => /No,? exit/i.test(l));
  const cur = lines.findIndex((l) => /^\s*❯/.test(l));
  if (yes < 0 || no < 0 || cur < 0) return null;
  const keys = (to) => {
    const d = to - cur;
    return (d >= 0 ? '\x1b[B'.repeat(d) : '\x1b[A'.repeat(-d)) + '\r';
  };
  return { yes: keys(yes), no: keys(no) };
}

// What holds Claude Code's bottom lines: 'question' while it asks (a permission, a question, the
// folder trust: a numbered choice under its cursor mark, or its "esc to cancel"; or a permission
// put to a phone, which it shows as "Waiting for permission…" under the tool), 'working' while it
// is at work (its spinner's word, or "esc to interrupt" in its footer: a permission held for a
// phone shows only the footer, or the spinner, checked with 2.1.358), 'prompt' when its own
// prompt waits for a message with nothing at work above it, else null. Claude Code sends no
// event when a question is dismissed with Esc; its prompt coming back is how that is seen.
export function promptState(lines) {
  if (lines.some((l) => /^[\s│|]*❯\s*\d+\.\s/.test(l) || /\besc to cancel\b/i.test(l) || /^\s*Waiting for permission\b/.test(l))) return 'question';
  if (workingWord(lines) || lines.some((l) => /\besc to interrupt\b/i.test(l))) return 'working';
  return lines.some((l) => /^[\s│|]*❯(?:\s|$)/.test(l)) ? 'prompt' : null;
}

// The spinner's word while Claude works: a spinner line ("✢ Cultivating…") that says it runs,
// by its seconds or tokens, or by "esc to interrupt", which Claude Code (2.1.348 to 2.1.358) writes in its
// footer rather than on the spinner's line. A line like it with neither is left from a turn that
// has ended.
const WORKING = /^\s*[✻✽✶✳✢·*●]\s+([A-Z][a-zA-Z' -]{1,30})(?:…|\.\.\.)/;
export function workingWord(lines) {
  const interruptible = lines.some((l) => /esc to interrupt/i.test(l));
  for (let i = lines.length - 1; i >= 0; i--) {
    const m = WORKING.exec(lines[i]);
    if (m && (interruptible || /\(\d+s\)|tokens/i.test(lines[i]))) return m[1];
  }
  return null;
}

// Claude Code's line while it tries a refused request again: the error, then "retrying in 3s"
// (or "…" while the next try is on its way) and "attempt 3/10". Read as {error, attempt, of}, or null.
const RETRY = /^\s*(?:[✻✽✶✳✢·*●]\s+)?(.+?)\s+·\s+(?:retrying\b[^·]*|…)\s*·\s+attempt\s+(\d+)\/(\d+)/;
export function retryLine(lines) {
  for (let i = lines.length - 1; i >= 0; i--) {
    const m = RETRY.exec(lines[i]);
    if (m) return { error: m[1].trim(), attempt: Number(m[2]), of: Number(m[3]) };
  }
  return null;
}

const MODE_WORDS = {
  'accept edits': 'acceptEdits', 'plan mode': 'plan', 'auto mode': 'auto',
  'bypass permissions': 'bypassPermissions', "don't ask": 'dontAsk', 'dont ask': 'dontAsk',
  'manual mode': 'default',
};
export function permissionMode(lines) {
  const tail = lines.slice(-8);
  for (let i = tail.length - 1; i >= 0; i--) {
    const m = /(?:⏵⏵|⏸)\s*([a-z' ]+?) on\b/i.exec(tail[i]);
    if (m) return MODE_WORDS[m[1].toLowerCase()] || null;
  }
  if (tail.some((l) => l.includes('? for shortcuts'))) return 'default';
  return null;
}

// Claude's own message after it copied its selection.
export function claudeCopied(lines) {
  return lines.some((l) => /\bcopied\s+([\d,.\s]*\d)\s+(?:chars?|characters?)\s+to\s+(?:the\s+)?clipboard\b/i.test(l) ||
    /\bcopied\s+to\s+(?:the\s+)?clipboard\b/i.test(l));
}
