// The small interfaces the audio driver and the inter-app glue need from the
// system: an audio unit (a playback device and an optional capture device of
// the same format, SDL2 on Linux) and an inter-app host connection (JACK).
// The backends live in platform/linux/.
#pragma once
#include <cstdint>

typedef void (*audio_unit_proc)(void* ref, void* data, int bytes);

struct audio_unit {
    uint32_t out_device;  // 0 while closed
    uint32_t in_device;   // 0 without input
    int freq;             // rate the device opened with
    int channels;
    int mode;           // 1 int16, 2 float32
    int buffer_frames;  // device buffer in frames
    int in_channels;
    int running;
    audio_unit_proc out_proc;
    audio_unit_proc in_proc;
    void* ref;  // the unit must not move while a device is open
};

// The system's audio service: 0 or -1.
int audio_unit_system_init();
void audio_unit_system_deinit();

// Opens the playback device with the wanted rate (the device may choose
// another: unit->freq holds it), channels, mode and buffer. 0, or -1 when
// no playback device opens. The device starts paused.
int audio_unit_open(audio_unit* unit, int freq, int channels, int mode, int buffer_frames,
                    audio_unit_proc output, void* ref);
// Opens capture in 16-bit at the unit's rate with `channels`; 0 or -1.
int audio_unit_open_input(audio_unit* unit, int channels, audio_unit_proc input, void* ref);
int audio_unit_start(audio_unit* unit);
// Pauses; when it returns no callback runs.
int audio_unit_stop(audio_unit* unit);
void audio_unit_close(audio_unit* unit);
const char* audio_unit_error();
// The system's audio driver and devices the next audio_unit_system_init and
// audio_unit_open use (null or empty: the system's choice; an environment
// choice such as SDL_AUDIODRIVER wins over the driver).
void audio_unit_choose(const char* driver, const char* output, const char* input);
// The system's audio drivers, and the output or input devices of a driver,
// for the preferences: managed arrays of managed texts (ids and
// descriptions), the count; 0 with null arrays when there are none.
int audio_unit_driver_list(char*** ids, char*** infos);
int audio_unit_device_list(const char* driver, int input, char*** ids, char*** infos);
// Appends copies of id and info to such a pair of arrays holding n entries;
// the new count (n when memory runs out).
int audio_unit_list_add(char*** ids, char*** infos, int n, const char* id, const char* info);

// Inter-app host connection. The glue calls these; they run the host's
// client with an audio sender ("Output", and "Output 2" for a second
// channel) and a MIDI receiver ("MIDI Input").
typedef void (*interapp_midi_proc)(const uint8_t* data, uint32_t size, uint64_t host_time);
// 0, or -1 when no host server runs.
int interapp_host_open(const char* client_name, interapp_midi_proc midi);
void interapp_host_close();
// 1 while "Output" has a connection.
int interapp_host_connected();
int interapp_host_rate();
// The host's physical playback (input 0) or capture (input 1) ports, as
// audio_unit_device_list gives them; 0 without a host server.
int interapp_host_port_list(int input, char*** ids, char*** infos);
// Connects the sender's "Output" (and "Output 2") to the port (and the port
// after it, in the host's order); 0, or -1.
int interapp_host_connect_output(const char* port);
// Render-thread side: queue mixed frames for the sender (dropped when full).
void interapp_host_write(const float* left, const float* right, int frames);
