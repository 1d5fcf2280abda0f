// The platform's system services on Linux: the clipboard (on X11 the system
// clipboard, with every kind under its MIME type; elsewhere files under
// "3:/" that only this application sees), URLs and mail links
// (xdg-open through SDL, no shell), the picture gallery and export (copies
// into the XDG pictures, videos and download folders under new names).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

struct kestrel_engine;

// Installs the hooks of base/sservices.h; uninstall restores the defaults.
void services_install();
void services_uninstall();

// The hooks (engine thread). copy takes a virtual path, gallery and export
// real paths; paste returns a malloc'ed real path or null.
int ios_kestrel_copy(void* engine, const char* path);
char* ios_kestrel_paste(void* engine, int type);
void ios_open_url(void* engine, const char* url);
void ios_send_mail(kestrel_engine* engine, const char* address, const char* subject, const char* body);
void ios_send_to_gallery(void* engine, const char* path);
void ios_show_export_import(void* engine, const char* path, uint32_t flags);
// The platform's MIDI options panel; Linux has none (ports come from JACK
// and the ALSA sequencer), so it only says so. Returns at once.
void ios_show_bluetooth_midi(kestrel_engine* engine);

// Host-transport requests (play, stop, a third one) and the play status a
// script reports. Nothing on Linux raises the requests or reads the status.
struct kestrel_audio_transport {
    std::atomic<uint8_t> play_request;
    std::atomic<uint8_t> stop_request;
    std::atomic<uint8_t> third_request;
    std::atomic<uint8_t> play_status;
};
extern kestrel_audio_transport g_kestrel_audio_transport;

// Which of the offered types a paste of the kind takes (1 image, 2 audio,
// 3 video, 4 movie, 5 audio-visual content, else text): the index, -1 none.
int services_clip_pick(int type, const char* const* offered, int count);

// Export/import request: mode in the low four bits, 0x10 delete the file
// once it was exported.
#define EIFILE_MODE_IMPORT 0
#define EIFILE_MODE_EXPORT 1
#define EIFILE_MODE_EXPORT2 2
#define EIFILE_FLAG_DELFILE 0x10

// 1 for an http, https or mailto URL (any case), else 0.
int services_url_allowed(const char* url);
// The XDG user folder for key ("PICTURES", "VIDEOS", "DOWNLOAD") from
// user-dirs.dirs, else $HOME/<fallback>; malloc'ed, null without a home.
char* services_xdg_user_dir(const char* key, const char* fallback);
// Copies the file at src into folder under its own name, or "name (N).ext"
// when that exists (never replacing anything); the new path (malloc'ed)
// goes to *out. 0 or -1.
int services_copy_unique(const char* src, const char* folder, char** out);

// Window-system side (sdl_services.cpp): 1 when SDL's video runs on X11,
// where the system clipboard is the X11 one.
int services_window_is_x11();
// Starts the URL's handler (UI thread); 0 or -1.
int services_open_url_now(const char* url);
