// System services on the engine side: clipboard, URLs, mail, the picture
// gallery and the system's export/import screen. They resolve virtual paths
// and call the platform through a table of hooks that the platform layer
// installs; until then every hook logs and fails.
#pragma once
#include <cstddef>
#include <cstdint>

struct kestrel_engine;

// Paths handed to copy are virtual; to gallery and export/import real.
// paste returns a malloc'ed real path (the caller frees it) or null.
struct kestrel_platform_services {
    int (*copy)(void* context, const char* path);
    char* (*paste)(void* context, int type);
    void (*open_url)(void* context, const char* url);
    void (*send_mail)(kestrel_engine* engine, const char* address, const char* subject, const char* body);
    void (*send_to_gallery)(void* context, const char* path);
    void (*show_export_import)(void* context, const char* path, uint32_t flags);
};

// Installs the platform's hooks (copied); null restores the defaults.
void kestrel_set_platform_services(const kestrel_platform_services* services);

// Clipboard types of kestrel_clipboard_paste; anything else is UTF-8 text.
#define KESTREL_CLIP_IMAGE 1
#define KESTREL_CLIP_AUDIO 2
#define KESTREL_CLIP_VIDEO 3
#define KESTREL_CLIP_MOVIE 4
#define KESTREL_CLIP_AUDIOVISUAL 5

int kestrel_clipboard_copy_file(void* context, const char* path, int type);
char* kestrel_clipboard_paste(void* context, int type);
void kestrel_open_url(void* context, const char* url);
int kestrel_send_to_gallery(void* context, const char* path);
void kestrel_send_mail(kestrel_engine* engine, const char* address, const char* subject, const char* body);
int kestrel_export_import_file(void* context, const char* path, uint32_t flags);

// A mail link is opened as one program argument, which Linux limits to
// 128 KiB: the whole "mailto:" URL stays below this size.
#define KESTREL_MAILTO_MAX (128 * 1024 - 1)

// "mailto:<address>?subject=<subject>&body=<body>", each part percent-escaped
// as UTF-8, in a managed block the caller frees; null on allocation failure.
char* kestrel_mailto_url(const char* address, const char* subject, const char* body);
// How many bytes of the body's end fit into a mail link with this address
// and subject (a cut never splits a UTF-8 sequence); the whole body when it
// fits.
size_t kestrel_mailto_body_fit(const char* address, const char* subject, const char* body);
