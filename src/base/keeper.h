#pragma once

// The keeper: a small process that stands between the program and one long-lived child
// (a worker, a job run, the local model server, a vorn app) so that nothing the child starts
// outlives the program or the child itself.
//
// It is the program's own executable run as `--keep <owner pid> <report descriptor or -> program
// args...`. It makes itself a child subreaper, so every descendant that loses its parent (one
// that left the tree with setsid and a cleared environment included) becomes its child, asks for
// SIGTERM when the thread that started it ends, starts the program and waits. When the program's
// child ends, when it is sent SIGTERM, SIGINT, SIGHUP or SIGQUIT, or when the owner dies, it
// kills every descendant it still has, reaps them all and ends the way the child ended (its exit
// code, or the same signal), so whoever waits for the keeper sees the child's status.
//
// With `--terminal <path>` before the program, the program gets a session of its own with that
// terminal as its controlling terminal and as 0, 1 and 2, as a console's program needs; the
// keeper stays outside that session, so the terminal's signals never reach it.
//
// The keeper writes the program's pid, negated, to the report descriptor, and closes its own
// copy; a failed exec of the program is written as its errno (positive), and the program's
// copy closes on a successful exec.
//
// Lean: libc only, so the lean executable links it.

// `argv[1]` is "--keep". Never returns.
[[noreturn]] void keeper_main(int argc, char** argv);
