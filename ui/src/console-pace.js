// How fast a console's output goes from its program to the screen, and how a console that
// floods is kept from taking the window: every pace the page's consoles keep, in one place,
// with the policy they make together. The numbers interact, so change one only with the rest
// of this page in mind.
//
// The flood policy, from the program to the screen:
//
// 1. The core's queue (src/console/outbox.h). A console whose output the page has not yet
//    taken passes its share (SHARE_BYTES) waits there, so its program slows to what the
//    window takes, as a terminal holds back a program that writes faster than it draws. The
//    share is several of the page's frames of parsing, so the program finds room again
//    before the page runs out of output to parse. A console the page does not draw never
//    waits: its output reaches the queue at the held pace (HELD_RATE after HELD_BURST), what
//    it writes faster waits in a store of its own (HELD_BACKLOG, oldest part dropped with a
//    notice), and a poll that finds only such output gathers it for HELD_GATHER first.
//
// 2. The poll (console-poll.js). One long poll carries every console's output, in frames of
//    at most POLL_FRAME_BYTES: the window hands a frame to the page in small messages and a
//    quick command's answer waits behind what is still in line. Each ask names the consoles
//    not drawn now (the held ones above). A frame is handed over once every console has
//    parsed its part, or after POLL_HAND_WAIT_MS: a console's write resolves only once its
//    writer has parsed it, so the core's share fills while the page is behind, and the
//    program waits.
//
// 3. The writer (FrameWriter, console-writer.js). A console parses its output into its
//    terminal PARSE_MS a frame, WRITER_SLICE at a time, and leaves the rest of the frame to
//    drawing, typing and answers. While more than FLOOD_BYTES wait (and FLOOD_HOLD_MS after)
//    the console floods: it parses in turns of FLOOD_PARSE_MS one task after another rather
//    than one a frame, so its program runs within a few times its speed in a plain terminal
//    while a key or an answer waits behind one turn at most. A flood's painting is held
//    (the terminal's synchronized output) and let go every FLOOD_PAINT_MS, then given
//    FLOOD_SETTLE_FRAMES frames with nothing parsed, over which the halving render
//    (halvedFloodRender, term-inner.js) draws half the screen a frame: drawing every row
//    costs more than parsing what scrolled through it. Its last screen is painted once no
//    output has come for FLOOD_IDLE_PAINT_MS.
//
// 4. The kept output (console-log.js). Every console keeps what it wrote; past LOG_CAP it is
//    folded into one serialized terminal once the console has been quiet for QUIET_MS (a
//    fold holds the page's thread, so a flood folds only past LOG_HARD_CAP), and a hidden
//    console past the cap holds its output in a small terminal until it pauses for QUIET_MS.
//    Once quiet for PACK_QUIET_MS it is packed, PACK_SLICE a task.
//
// 5. The rebuild (consoles.js). A console not on screen keeps only its screen and recent
//    lines in a terminal. Shown again, it rebuilds its whole scrollback once it has stayed on
//    screen STAY_MS, or at once when the person scrolls, clicks or searches in it: a console
//    switched past on the way to another is not rebuilt, as a whole scrollback is a terminal
//    of some 14 MB that the next switch would throw away. The rebuild starts once the screen
//    has caught up with the output on its way (or after REBUILD_WAIT_MS), and the rebuilt
//    terminal, like a fold's scratch terminal, is filled REBUILD_SLICE a task: a slice parses
//    in a few milliseconds, so an answer, a key or a frame waits behind one slice at most.

// ---- the poll ------------------------------------------------------------------------

export const POLL_FRAME_BYTES = 262144;
export const POLL_HAND_WAIT_MS = 250;
// A fetch of the page's own origin leaves some 5 KB of the web engine's own memory behind
// until the script engine next collects everything, which it counts as almost nothing: a
// console that prints a few lines at a time asks a score of frames a reply, and the web
// process grew by tens of MB an hour of use. So the next frame comes as a message while
// the last one was smaller than this (a few hundred bytes, mostly), and by a fetch, as
// bytes with nothing to decode, while a console floods.
export const POLL_SMALL_BYTES = 16384;

// ---- the writer ----------------------------------------------------------------------

export const PARSE_MS = 4;
export const WRITER_SLICE = 4096;
export const FLOOD_BYTES = 65536;
export const FLOOD_PARSE_MS = 4;
export const FLOOD_HOLD_MS = 300;
export const FLOOD_PAINT_MS = 200;
export const FLOOD_SETTLE_FRAMES = 2;
export const FLOOD_IDLE_PAINT_MS = 50;
// The writer waits for the next frame, or this long when the window draws none (minimized).
export const FRAME_OR_LATER_MS = 50;

// A console's writer, as FrameWriter takes it (with nextFrame and nextTask).
export const CONSOLE_WRITER = Object.freeze({
  budgetMs: PARSE_MS,
  slice: WRITER_SLICE,
  floodMs: FLOOD_PARSE_MS,
  floodBytes: FLOOD_BYTES,
  floodHoldMs: FLOOD_HOLD_MS,
  paintEveryMs: FLOOD_PAINT_MS,
  idlePaintMs: FLOOD_IDLE_PAINT_MS,
  settleFrames: FLOOD_SETTLE_FRAMES,
});

// ---- the kept output -----------------------------------------------------------------

export const LOG_CAP = 1 << 20;        // raw output kept before it is folded into the text
export const LOG_HARD_CAP = 8 << 20;   // folded at once past this, else when quiet
export const QUIET_MS = 1000;
export const PACK_QUIET_MS = 2000;
export const PACK_SLICE = 128 * 1024;  // a millisecond or two of the page's thread

// ---- the rebuild ---------------------------------------------------------------------

export const STAY_MS = 700;
export const REBUILD_WAIT_MS = 1000;
export const REBUILD_SLICE = 32 * 1024;
