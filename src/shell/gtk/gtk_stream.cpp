/*
 * Serves a string held in memory as a pollable GInputStream whose reads hand out at most PIECE
 * bytes each. piece_stream_new moves the string onto the heap and hangs it on a new object.
 * Blocking and non-blocking reads both end in take, which copies from the offset `at` and moves it
 * on, and finalize deletes the string with the last reference.
 */
#include "shell/gtk/gtk_stream.h"

#include <algorithm>
#include <cstring>

namespace {

// Below WebKit's 4096-byte limit for a message sent inline, with room for the message's own
// header and the task's identifiers around the data.
constexpr gsize PIECE = 3840;

struct BtPieceStream {
    GInputStream parent;
    std::string* body;
    gsize at;
};

struct BtPieceStreamClass {
    GInputStreamClass parent_class;
};

void bt_piece_stream_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(BtPieceStream, bt_piece_stream, G_TYPE_INPUT_STREAM,
    G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, bt_piece_stream_pollable_init))

gssize take(BtPieceStream* self, void* buffer, gsize count)
{
    gsize left = self->body->size() - self->at;
    // The cap holds however much the reader asks for: a body of 5000 bytes asked for 8192 at a
    // time gives 3840, then 1160, then 0, which GIO takes as the end of the stream.
    gsize n = std::min({ count, left, PIECE });
    std::memcpy(buffer, self->body->data() + self->at, n);
    self->at += n;
    return static_cast<gssize>(n);
}

gssize piece_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**)
{
    return take(reinterpret_cast<BtPieceStream*>(stream), buffer, count);
}

gssize piece_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError**)
{
    return take(reinterpret_cast<BtPieceStream*>(stream), buffer, count);
}

// TRUE lets GInputStream's default asynchronous read use the non-blocking call from the main loop
// instead of running read_fn on a worker thread.
gboolean piece_can_poll(GPollableInputStream*) { return TRUE; }
gboolean piece_is_readable(GPollableInputStream*) { return TRUE; }

GSource* piece_create_source(GPollableInputStream* stream, GCancellable* cancellable)
{
    // Always readable: a source that fires at once.
    GSource* ready = g_timeout_source_new(0);
    // The pollable source takes its own reference to the timeout, so the local one is dropped
    // below.
    GSource* source = g_pollable_source_new_full(stream, ready, cancellable);
    g_source_unref(ready);
    return source;
}

void bt_piece_stream_pollable_init(GPollableInputStreamInterface* iface)
{
    iface->can_poll = piece_can_poll;
    iface->is_readable = piece_is_readable;
    iface->create_source = piece_create_source;
    iface->read_nonblocking = piece_read_nonblocking;
}

void bt_piece_stream_finalize(GObject* object)
{
    delete reinterpret_cast<BtPieceStream*>(object)->body;
    G_OBJECT_CLASS(bt_piece_stream_parent_class)->finalize(object);
}

void bt_piece_stream_class_init(BtPieceStreamClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = bt_piece_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = piece_read;
}

void bt_piece_stream_init(BtPieceStream* self)
{
    self->body = nullptr;
    self->at = 0;
}

}

GInputStream* piece_stream_new(std::string body)
{
    auto* stream = static_cast<BtPieceStream*>(g_object_new(bt_piece_stream_get_type(), nullptr));
    stream->body = new std::string(std::move(body));
    return G_INPUT_STREAM(stream);
}
