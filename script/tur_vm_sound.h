// The VM's sound: its own sound stream (shared with its synth-engine
// instances), the script's audio function in one slot of that stream, and
// the render callback that resamples the script's buffers to the device.
#pragma once
#include <cstdint>

#include "script/tur_vm.h"

struct kestrel_sound;

#define AUDIO_FLAG_INTERP2 1

// One more user of the VM's stream, made and started on first use; 0, or -2
// when the stream cannot be started.
int32_t tur_vm_sound_acquire(tur_vm* vm);
// One user less; the last one stops and frees the stream.
void tur_vm_sound_release(tur_vm* vm);

// tur_vm_audio_set_callback is declared in tur_vm.h.
int32_t tur_vm_audio_render(kestrel_sound* sound, int slot);
int32_t tur_vm_audio_sample_rate(int32_t source, tur_vm* vm);
// Asks the stream, if there is one, for input (on) or one user of it less.
void tur_vm_sound_input(int on, tur_vm* vm);
// The audio function's lists and channel containers: the audio thread
// rewrites their description on every call, so programs may not change it.
bool tur_vm_audio_container(int32_t number, const tur_vm* vm);
