// Audio unit over SDL2 audio: a playback device and an optional capture
// device of the same rate, each calling the driver from SDL's audio threads.
#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"

#include "platform/sound/sound_unit.h"

// Carries sound between the driver's callbacks and SDL. The names stored by audio_unit_choose are
// read later, the driver at subsystem init and the devices at open, so it has to run before those
// calls. Opening the output clears the unit and settles rate and buffer size, which the input then
// takes over. Both devices open paused and stay silent until audio_unit_start. SDL holds the
// unit's address as callback data, so the unit must stay in place until audio_unit_close.
static char g_driver[64];
static char g_out_name[256];
static char g_in_name[256];

void audio_unit_choose(const char* driver, const char* output, const char* input) {
    // Null is stored as an empty string, which the code below reads as no choice. A longer name is
    // cut to fit, here to 63 characters and the terminator.
    snprintf(g_driver, sizeof(g_driver), "%s", driver ? driver : "");
    snprintf(g_out_name, sizeof(g_out_name), "%s", output ? output : "");
    snprintf(g_in_name, sizeof(g_in_name), "%s", input ? input : "");
}

int audio_unit_system_init() {
    // A normal-priority hint: SDL_AUDIODRIVER in the environment still wins.
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, g_driver[0] ? g_driver : nullptr, SDL_HINT_NORMAL);
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 ? 0 : -1;
}

int audio_unit_driver_list(char*** ids, char*** infos) {
    *ids = nullptr;
    *infos = nullptr;
    int n = 0;
    for (int i = 0; i < SDL_GetNumAudioDrivers(); i++) {
        const char* name = SDL_GetAudioDriver(i);
        // A skipped entry leaves n alone, so the list has no holes.
        if (!name) continue;
        char id[96], info[128];
        // The "sdl:" prefix marks the id as this layer's; audio_unit_device_list strips it again.
        snprintf(id, sizeof(id), "sdl:%s", name);
        snprintf(info, sizeof(info), "SDL: %s", name);
        n = audio_unit_list_add(ids, infos, n, id, info);
    }
    return n;
}

int audio_unit_device_list(const char* driver, int input, char*** ids, char*** infos) {
    *ids = nullptr;
    *infos = nullptr;
    // "sdl:alsa" gives "alsa". A null driver or one without the prefix leaves want null, meaning
    // the running driver, or SDL's own pick when none runs.
    const char* want = driver && strncmp(driver, "sdl:", 4) == 0 ? driver + 4 : nullptr;
    bool running = SDL_WasInit(SDL_INIT_AUDIO) != 0;
    const char* cur = running ? SDL_GetCurrentAudioDriver() : nullptr;
    bool temporary = false;
    if (running) {
        // Another driver cannot be asked while this one plays.
        if (want && (!cur || strcmp(cur, want) != 0)) return 0;
    } else {
        // Devices can be listed only with a driver up, so one is started just for the listing and
        // shut down again below.
        if (SDL_AudioInit(want) != 0) return 0;
        temporary = true;
    }
    int n = 0;
    // SDL may answer -1 when it can't tell the count; the loop then runs zero times and the list
    // stays empty.
    int count = SDL_GetNumAudioDevices(input ? 1 : 0);
    for (int i = 0; i < count; i++) {
        const char* name = SDL_GetAudioDeviceName(i, input ? 1 : 0);
        if (name) n = audio_unit_list_add(ids, infos, n, name, name);
    }
    if (temporary) SDL_AudioQuit();
    return n;
}

void audio_unit_system_deinit() {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// SDL keeps this text per thread, so ask on the thread whose call failed. A -1 caused by a bad
// argument sets no SDL error.
const char* audio_unit_error() {
    return SDL_GetError();
}

static void sdl_output(void* userdata, Uint8* stream, int len) {
    audio_unit* unit = (audio_unit*)userdata;
    unit->out_proc(unit->ref, stream, len);
}

static void sdl_input(void* userdata, Uint8* stream, int len) {
    audio_unit* unit = (audio_unit*)userdata;
    unit->in_proc(unit->ref, stream, len);
}

int audio_unit_open(audio_unit* unit, int freq, int channels, int mode, int buffer_frames,
                    audio_unit_proc output, void* ref) {
    if (!unit || !output) return -1;
    // Drops whatever the unit held, so a unit with open devices must be closed first.
    memset(unit, 0, sizeof(*unit));
    unit->out_proc = output;
    unit->ref = ref;
    SDL_AudioSpec want, have;
    SDL_zero(want);
    SDL_zero(have);
    want.freq = freq > 0 ? freq : 44100;
    // Only mode 2 means float samples; any other value gives 16-bit and is stored as mode 1 below.
    want.format = mode == 2 ? AUDIO_F32SYS : AUDIO_S16SYS;
    want.channels = (Uint8)(channels > 0 && channels < 256 ? channels : 2);
    // Values out of range fall back instead of being cut by the cast: 40000 frames become 1024.
    want.samples = (Uint16)(buffer_frames > 0 && buffer_frames <= 32768 ? buffer_frames : 1024);
    want.callback = sdl_output;
    want.userdata = unit;
    // Format and channels stay as asked (SDL converts when it must), so the
    // mixer's mode always matches the buffer; the rate follows the device.
    SDL_AudioDeviceID dev = 0;
    if (g_out_name[0]) {
        dev = SDL_OpenAudioDevice(g_out_name, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
        if (!dev)
            slog_printf("Audio: output device \"%s\" did not open (%s); the default is used\n", g_out_name,
                        SDL_GetError());
    }
    if (!dev) dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!dev) return -1;
    unit->out_device = dev;
    // The rate obtained, not the one asked for: a request for 44100 on a 48000 device may store
    // 48000, and the driver must mix at that.
    unit->freq = have.freq;
    unit->channels = want.channels;
    unit->mode = mode == 2 ? 2 : 1;
    unit->buffer_frames = have.samples;
    return 0;
}

int audio_unit_open_input(audio_unit* unit, int channels, audio_unit_proc input, void* ref) {
    if (!unit || !unit->out_device || !input) return -1;
    unit->in_proc = input;
    // The unit has one ref for both callbacks, so this replaces the one given to audio_unit_open
    // and must suit the output callback too.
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
    SDL_AudioDeviceID dev = 0;
    if (g_in_name[0]) {
        // No change is allowed here, so SDL converts the capture to the output's rate.
        dev = SDL_OpenAudioDevice(g_in_name, 1, &want, &have, 0);
        if (!dev)
            slog_printf("Audio: input device \"%s\" did not open (%s); the default is used\n", g_in_name,
                        SDL_GetError());
    }
    if (!dev) dev = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
    if (!dev) return -1;
    unit->in_device = dev;
    unit->in_channels = want.channels;
    return 0;
}

int audio_unit_start(audio_unit* unit) {
    if (!unit || !unit->out_device) return -1;
    // Capture is released first, so it is already on when the output begins to ask for samples.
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
    // Closing waits for the device's callback to end, so ref must stay valid until this returns.
    // The ids are zeroed afterwards, which makes a second close harmless.
    if (unit->in_device) SDL_CloseAudioDevice(unit->in_device);
    if (unit->out_device) SDL_CloseAudioDevice(unit->out_device);
    unit->out_device = 0;
    unit->in_device = 0;
    unit->running = 0;
}
