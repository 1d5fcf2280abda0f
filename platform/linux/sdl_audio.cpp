// Audio unit over SDL2 audio: a playback device and an optional capture
// device of the same rate, each calling the driver from SDL's audio threads.
#include <SDL.h>

#include <cstring>

#include "platform/sound/sound_unit.h"

int audio_unit_system_init() { return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 ? 0 : -1; }

void audio_unit_system_deinit() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

const char* audio_unit_error() { return SDL_GetError(); }

static void sdl_output(void* userdata, Uint8* stream, int len) {
    audio_unit* unit = (audio_unit*)userdata;
    unit->out_proc(unit->ref, stream, len);
}

static void sdl_input(void* userdata, Uint8* stream, int len) {
    audio_unit* unit = (audio_unit*)userdata;
    unit->in_proc(unit->ref, stream, len);
}

int audio_unit_open(audio_unit* unit, int freq, int channels, int mode, int buffer_frames, audio_unit_proc output,
                    void* ref) {
    if (!unit || !output) return -1;
    memset(unit, 0, sizeof(*unit));
    unit->out_proc = output;
    unit->ref = ref;
    SDL_AudioSpec want, have;
    SDL_zero(want);
    SDL_zero(have);
    want.freq = freq > 0 ? freq : 44100;
    want.format = mode == 2 ? AUDIO_F32SYS : AUDIO_S16SYS;
    want.channels = (Uint8)(channels > 0 && channels < 256 ? channels : 2);
    want.samples = (Uint16)(buffer_frames > 0 && buffer_frames <= 32768 ? buffer_frames : 1024);
    want.callback = sdl_output;
    want.userdata = unit;
    // Format and channels stay as asked (SDL converts when it must), so the
    // mixer's mode always matches the buffer; the rate follows the device.
    SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!dev) return -1;
    unit->out_device = dev;
    unit->freq = have.freq;
    unit->channels = want.channels;
    unit->mode = mode == 2 ? 2 : 1;
    unit->buffer_frames = have.samples;
    return 0;
}

int audio_unit_open_input(audio_unit* unit, int channels, audio_unit_proc input, void* ref) {
    if (!unit || !unit->out_device || !input) return -1;
    unit->in_proc = input;
    unit->ref = ref;
    SDL_AudioSpec want, have;
    SDL_zero(want);
    SDL_zero(have);
    want.freq = unit->freq;
    want.format = AUDIO_S16SYS;
    want.channels = (Uint8)(channels > 0 ? channels : 2);
    want.samples = (Uint16)unit->buffer_frames;
    want.callback = sdl_input;
    want.userdata = unit;
    SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
    if (!dev) return -1;
    unit->in_device = dev;
    unit->in_channels = want.channels;
    return 0;
}

int audio_unit_start(audio_unit* unit) {
    if (!unit || !unit->out_device) return -1;
    if (unit->in_device) SDL_PauseAudioDevice(unit->in_device, 0);
    SDL_PauseAudioDevice(unit->out_device, 0);
    unit->running = 1;
    return 0;
}

int audio_unit_stop(audio_unit* unit) {
    if (!unit || !unit->out_device) return -1;
    // Pausing takes the device lock, so a running callback finishes first.
    SDL_PauseAudioDevice(unit->out_device, 1);
    if (unit->in_device) SDL_PauseAudioDevice(unit->in_device, 1);
    unit->running = 0;
    return 0;
}

void audio_unit_close(audio_unit* unit) {
    if (!unit) return;
    if (unit->in_device) SDL_CloseAudioDevice(unit->in_device);
    if (unit->out_device) SDL_CloseAudioDevice(unit->out_device);
    unit->out_device = 0;
    unit->in_device = 0;
    unit->running = 0;
}
