// The engine main's entry points and the application's table, which the
// process entry hands to the shell.
#pragma once
#include "shell/kestrel.h"

extern const kestrel_app_info g_kestrel_app_info;

int kestrel_main(kestrel_engine* engine, int global_init);
int kestrel_global_init();
int kestrel_global_deinit();
void kestrel_set_paused(int paused, kestrel_engine* engine);
void kestrel_set_sound_suspended(int suspended, kestrel_engine* engine);
// What the process writes when it ends without the engine's orderly end:
// the programs' streams, then the window's size; at most timeout_ms.
void kestrel_last_words(int timeout_ms);
