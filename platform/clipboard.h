// The window system's clipboard, which carries any data under MIME type
// names to and from other applications. One backend:
// platform/linux/x11_clipboard.cpp (the X11 CLIPBOARD selection, served on
// a connection and a thread of its own). Callers may be on any thread; each
// call returns within its bounded wait.
#pragma once
#include <cstddef>

struct clip_backend;

// Picks the type to ask for among the types the owner offers, best first
// by the caller's own order; the index, or -1 when none fits.
typedef int (*clip_pick)(void* ctx, const char* const* offered, int count);

struct clipboard_ops {
    const char* name;
    // Connects to the display its environment names and starts serving;
    // null when there is no such display.
    clip_backend* (*open)();
    // Stops serving (what this application offered is gone) and frees all.
    void (*close)(clip_backend* b);
    // Takes the clipboard with data (malloc'ed; the backend owns it from
    // here, whatever the result) offered under each of the types. 0, or -1
    // when the clipboard could not be taken.
    int (*offer)(clip_backend* b, const char* const* types, int count, void* data, size_t size);
    // Asks the owner what it offers, picks a type and takes its data into
    // *data (malloc'ed, the caller frees it) and *size. 0; 1 when nothing
    // fits (or nothing is offered); -1 when the owner did not answer in time
    // or the data could not be taken.
    int (*fetch)(clip_backend* b, clip_pick pick, void* ctx, void** data, size_t* size);
};

// The X11 backend (platform/linux/).
const clipboard_ops* clipboard_x11();
