// Stand-in for the sound core until the mixer and drivers land: no streams
// exist yet, so the device switches have nothing to act on.
#include "platform/sound/sound.h"

int kestrel_sound_global_init() { return 0; }
int kestrel_sound_global_deinit() { return 0; }
int kestrel_sound_device_play(kestrel_sound* sound) { return sound ? 0 : -1; }
int kestrel_sound_device_stop(kestrel_sound* sound) { return sound ? 0 : -1; }
