// Go to file over 100,000 paths: the page-thread work each keystroke costs, run through the
// page's own sliced matcher (code-view-model.js) as the code viewer runs it. Budget: no
// uninterrupted piece of work longer than 16 ms of processor time (the machines are shared,
// so the clock on the wall also counts time the process was not running), whatever the
// list; the whole answer's time is shown beside it.
// Usage: node bench/go_to_file.mjs [files]
import fs from 'node:fs';
import { performance } from 'node:perf_hooks';
import { fuzzySteps, runSliced, goToQuery, pathOrder } from '../ui/src/code-view-model.js';

const count = Number(process.argv[2] || 100000);
const words = ['src', 'lib', 'core', 'test', 'model', 'view', 'index', 'main', 'util', 'data', 'page', 'shell'];
let seed = 12345;
const next = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed; };
const paths = [];
for (let i = 0; i < count; i++) {
  const depth = 1 + (next() % 5);
  paths.push(Array.from({ length: depth }, () => words[next() % words.length]).join('/') + `/file${i}.js`);
}

// One search first, not measured: the engine compiles the matcher once per page, and how
// long that takes is the engine's own (this one is not the page's).
// The viewer makes its collator for ties when it opens, as here.
pathOrder();
await runSliced(fuzzySteps(paths, 'warm'));

// Each keystroke as the viewer handles it: the search runs in slices, and a slice is
// measured from its start to the pause after it.
// The page thread's own processor time: the engine compiles hot code and marks its heap on
// threads of its own, and those are not time the page's thread is held.
const ownClock = `/proc/self/task/${process.pid}/schedstat`;
const cpuMs = fs.existsSync(ownClock)
  ? () => Number(fs.readFileSync(ownClock, 'utf8').split(' ')[0]) / 1e6
  : () => { const u = process.cpuUsage(); return (u.user + u.system) / 1000; };
let longest = 0;
let last = null;
const lowers = [];
const typed = 'coremodelindex';
let total = 0;
for (let n = 1; n <= typed.length; n++) {
  const q = goToQuery(typed.slice(0, n));
  const among = last && q.startsWith(last.q) ? last.matched : null;
  const run = fuzzySteps(paths, q, { limit: 100, among, lowers });
  let sliceStart = cpuMs();
  const began = performance.now();
  const done = await runSliced(run, {
    pause: async () => {
      longest = Math.max(longest, cpuMs() - sliceStart);
      await new Promise((r) => setTimeout(r, 0));
      sliceStart = cpuMs();
    },
  });
  longest = Math.max(longest, cpuMs() - sliceStart);
  total += performance.now() - began;
  last = { q, matched: done.matched };
}
const ok = longest <= 16;
console.log(`go to file over ${count.toLocaleString('en')} files: longest page work ${longest.toFixed(1)} ms a slice (budget 16 ms)`
  + `, ${(total / typed.length).toFixed(1)} ms a keystroke in all ${ok ? 'ok' : 'OVER'}`);
