// Sound core: the engine's sound streams with their slots and the device.
// For now only the process-wide start and the device switches that the engine
// main needs; the mixer and the drivers come with the sound core itself.
#pragma once

struct kestrel_sound;

int kestrel_sound_global_init();
int kestrel_sound_global_deinit();
int kestrel_sound_device_play(kestrel_sound* sound);
int kestrel_sound_device_stop(kestrel_sound* sound);
