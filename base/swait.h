// Waits whose length someone else decides: a pipe, a terminal or a FIFO, a
// sleep, a semaphore, another thread's end or answer. Every blocking
// primitive of the engine passes swait_check first, so that a layer above
// can make sure a waiting thread holds nothing that other threads need
// meanwhile (the script VM checks its reclamation participants there).
// Short lock waits are not waits in this sense.
#pragma once

typedef void (*swait_hook)(const char* what);
typedef int (*swait_holding_hook)();

// Installed once by the layer above (null: none); any thread may wait.
void swait_set_hook(swait_hook hook);
// Whether the calling thread holds what others need and so must not wait
// now (null: no thread does). Installed with the check.
void swait_set_holding_hook(swait_holding_hook hook);

// Called by a thread about to block in `what`.
void swait_check(const char* what);
// 1 when the calling thread must not wait now: a wait it could put off
// (the console's copy of a log line) is put off until it may.
int swait_holding();
