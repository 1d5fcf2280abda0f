// Internals shared by the VM's source files.
#pragma once
#include "script/tur_vm.h"

// Stops every thread slot's OS thread (deinit) and frees the slots.
void tur_vm_threads_stop_all(tur_vm* vm);
void tur_vm_threads_free_all(tur_vm* vm);
// Runs the interpreter loop on a slot already taken.
void tur_vm_execute(tur_vm_thread* t, tur_vm* vm);
// Frees the interpreter's decoded forms of the code (deinit).
void tur_vm_xcode_free(tur_vm* vm);
// Frees a container record and everything it owns (not the slot).
void tur_vm_free_container_record(tur_container* c, tur_vm* vm);
// Loads a compiled-code file held in memory (path names it in messages).
int32_t tur_vm_load_code_data(const uint8_t* data, size_t size, const char* path, const char* base_path,
                              tur_vm* vm);
