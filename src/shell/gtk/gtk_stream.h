#pragma once

// The body of a page-scheme answer as a stream WebKit reads in pieces small enough to travel to
// the web process inside one message. WebKit reads a scheme answer 8 KiB at a time and sends
// each read as one message; a message above 4 KiB goes through a shared-memory region made and
// unmapped for it, whose unmapping stalls every processor of the program (a TLB shootdown), so
// on a busy machine an 8 KiB read costs far more than two 4 KiB ones. Reads of this stream stay
// under that size and are answered at once, without a thread.
// Thread: made and read on the window thread.

#include <gio/gio.h>

#include <string>

// A stream that owns `body`; the caller holds the one reference.
GInputStream* piece_stream_new(std::string body);
