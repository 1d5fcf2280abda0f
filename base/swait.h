// Waits whose length someone else decides: a pipe, a terminal or a FIFO, a
// sleep, a semaphore, another thread's end or answer. Every blocking
// primitive of the engine passes swait_check first, so that a layer above
// can make sure a waiting thread holds nothing that other threads need
// meanwhile (the script VM checks its reclamation participants there).
// Short lock waits are not waits in this sense.
#pragma once

typedef void (*swait_hook)(const char* what);

// Installed once by the layer above (null: none); any thread may wait.
void swait_set_hook(swait_hook hook);

// Called by a thread about to block in `what`.
void swait_check(const char* what);
