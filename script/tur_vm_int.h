// Internals shared by the VM's source files.
#pragma once
#include "script/tur_vm.h"

// Stops every thread slot's OS thread (deinit), all at once with one
// deadline, and frees the slots. stop_all gives the number of threads left
// running in a call that did not end: what they may use must then be left
// to them (smem_set_leaving), not freed.
int tur_vm_threads_stop_all(tur_vm* vm);
// left: threads left in their calls still use their records and the
// mutex, which stay (their blocks left to them).
void tur_vm_threads_free_all(tur_vm* vm, bool left = false);
// Starts the slot's OS thread, unless the VM's end has begun; 0, or -1
// (the slot's running flag is then cleared).
int32_t tur_vm_start_os_thread(tur_vm_thread* t, tur_vm* vm);
// Runs the interpreter loop on a slot already taken.
void tur_vm_execute(tur_vm_thread* t, tur_vm* vm);
// Frees the interpreter's decoded forms of the code (deinit); left: the
// current one stays published (its block left to a thread left in its call).
void tur_vm_xcode_free(tur_vm* vm, bool left = false);
// Frees a container record and everything it owns (not the slot).
void tur_vm_free_container_record(tur_container* c, tur_vm* vm);
// Loads a compiled-code file held in memory (path names it in messages).
int32_t tur_vm_load_code_data(const uint8_t* data, size_t size, const char* path, const char* base_path,
                              tur_vm* vm);
