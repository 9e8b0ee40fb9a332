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
// A failed exec of the program is written as its errno to the report descriptor, which the
// child closes on a successful exec; the keeper closes its own copy at once.
//
// Lean: libc only, so the lean executable links it.

// `argv[1]` is "--keep". Never returns.
[[noreturn]] void keeper_main(int argc, char** argv);
