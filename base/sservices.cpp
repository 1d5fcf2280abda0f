// System services: thin engine-side wrappers that resolve virtual paths and
// call the platform's hooks. Only http, https and mailto links leave the
// engine, and a mail link always fits into one program argument.
#include "base/sservices.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"

// Checks or prepares each request from the engine and hands it to a hook in the shared table
// g_services. The table starts with defaults that log, so a call made before the platform installs
// its hooks still has a function to run. Mail takes an extra step: the body is first measured
// against the space a mailto link leaves, using the same escaping rules that later build the link.
// Hooks belong in place before other threads call in, because the table is read without a lock.
static int default_copy(void*, const char*) {
    slog_printf("kestrel_clipboard_copy_file(): no clipboard service\n");
    return -1;
}

static char* default_paste(void*, int) {
    slog_printf("kestrel_clipboard_paste(): no clipboard service\n");
    return nullptr;
}

static void default_open_url(void*, const char*) {
    slog_printf("kestrel_open_url(): no URL service\n");
}

static void default_send_mail(kestrel_engine*, const char*, const char*, const char*) {
    slog_printf("kestrel_send_mail(): no mail service\n");
}

static void default_send_to_gallery(void*, const char*) {
    slog_printf("kestrel_send_to_gallery(): no gallery service\n");
}

static void default_show_export_import(void*, const char*, uint32_t) {
    slog_printf("kestrel_export_import_file(): no export service\n");
}

static const kestrel_platform_services g_defaults = {
    default_copy,      default_paste,           default_open_url,
    default_send_mail, default_send_to_gallery, default_show_export_import,
};
// No entry is ever null, which is why the wrappers call through the table without checking.
static kestrel_platform_services g_services = g_defaults;

void kestrel_set_platform_services(const kestrel_platform_services* services) {
    // Start again from the defaults, so a hook left null in the new table falls back to its
    // default and not to the one installed before.
    g_services = g_defaults;
    if (!services) return;
    if (services->copy) g_services.copy = services->copy;
    if (services->paste) g_services.paste = services->paste;
    if (services->open_url) g_services.open_url = services->open_url;
    if (services->send_mail) g_services.send_mail = services->send_mail;
    if (services->send_to_gallery) g_services.send_to_gallery = services->send_to_gallery;
    if (services->show_export_import) g_services.show_export_import = services->show_export_import;
}

int kestrel_clipboard_copy_file(void* context, const char* path, int type) {
    (void)type;  // the platform takes the type from the file's contents
    if (!path) return -1;
    int err = 0;
    // A missing or empty file is refused here, before the platform sees it. The hook still
    // receives the virtual path.
    uint64_t size = sfs_get_file_size(path, &err);
    if (err || size == 0) return -1;
    return g_services.copy(context, path) == 0 ? 0 : -1;
}

char* kestrel_clipboard_paste(void* context, int type) {
    char* path = g_services.paste(context, type);
    if (!path) return nullptr;
    // The hook's block comes from malloc, while callers get one from the engine's memory manager.
    // Copy first, then release the original with plain free.
    char* r = smem_strdup(path);
    free(path);
    return r;
}

void kestrel_open_url(void* context, const char* url) {
    if (!url) return;
    if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0 &&
        strncasecmp(url, "mailto:", 7) != 0) {
        slog_printf("kestrel_open_url(): only http, https and mailto links are opened\n");
        return;
    }
    g_services.open_url(context, url);
}

int kestrel_send_to_gallery(void* context, const char* path) {
    // The gallery hook needs a real path. The converted name belongs to this function and is freed
    // after the hook returns, so a hook that works later must keep its own copy.
    char* real = sfs_make_filename(context, path, SFS_MAKE_REAL);
    if (!real) return 0;
    g_services.send_to_gallery(context, real);
    smem_free(real);
    return 0;
}

void kestrel_send_mail(kestrel_engine* engine, const char* address, const char* subject, const char* body) {
    if (!body) body = "";
    size_t len = strlen(body);
    size_t fit = kestrel_mailto_body_fit(address, subject, body);
    if (fit < len) {
        slog_printf("kestrel_send_mail(): mail body cut to its last %zu of %zu bytes\n", fit, len);
        // Only the pointer moves, so the caller's text is untouched and the end of the body
        // survives. With len 10 and fit 4, the mail starts at byte 6.
        body += len - fit;
    }
    g_services.send_mail(engine, address, subject, body);
}

int kestrel_export_import_file(void* context, const char* path, uint32_t flags) {
    char* real = sfs_make_filename(context, path, SFS_MAKE_REAL);
    g_services.show_export_import(context, real, flags);
    smem_free(real);
    return -1;
}

// Mail links: unreserved bytes stay, everything else becomes %XX.
static int url_keeps(unsigned char c, int keep_at) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return 1;
    if (c == '-' || c == '.' || c == '_' || c == '~') return 1;
    // '@' stays readable only in the address; in subject and body it becomes %40.
    return keep_at && c == '@';
}

// Must count exactly what url_escape writes, since kestrel_mailto_url sizes its block from this.
// Null counts as empty text.
static size_t url_escaped_len(const char* s, int keep_at) {
    size_t n = 0;
    for (; s && *s; s++) n += url_keeps((unsigned char)*s, keep_at) ? 1 : 3;
    return n;
}

// Writes no terminator and returns the position after the last byte, so that parts can be chained.
// A space (0x20) becomes "%20", and each byte of a multibyte character is escaped by itself.
static char* url_escape(char* out, const char* s, int keep_at) {
    static const char hex[] = "0123456789ABCDEF";
    for (; s && *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (url_keeps(c, keep_at)) {
            *out++ = (char)c;
        } else {
            *out++ = '%';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
        }
    }
    return out;
}

static const char k_mailto[] = "mailto:";
static const char k_subject[] = "?subject=";
static const char k_body[] = "&body=";

char* kestrel_mailto_url(const char* address, const char* subject, const char* body) {
    size_t n = strlen(k_mailto) + url_escaped_len(address, 1) + strlen(k_subject) +
               url_escaped_len(subject, 0) + strlen(k_body) + url_escaped_len(body, 0);
    // The sum covers all the text, and the extra byte holds the final zero.
    char* url = (char*)smem_alloc(n + 1);
    if (!url) return nullptr;
    char* p = url;
    memcpy(p, k_mailto, strlen(k_mailto));
    p = url_escape(p + strlen(k_mailto), address, 1);
    memcpy(p, k_subject, strlen(k_subject));
    p = url_escape(p + strlen(k_subject), subject, 0);
    memcpy(p, k_body, strlen(k_body));
    p = url_escape(p + strlen(k_body), body, 0);
    *p = 0;
    return url;
}

size_t kestrel_mailto_body_fit(const char* address, const char* subject, const char* body) {
    if (!body) return 0;
    size_t len = strlen(body);
    size_t fixed = strlen(k_mailto) + url_escaped_len(address, 1) + strlen(k_subject) +
                   url_escaped_len(subject, 0) + strlen(k_body);
    // Address and subject alone fill the link, so no body byte fits; this also keeps the
    // subtraction below from wrapping.
    if (fixed >= KESTREL_MAILTO_MAX) return 0;
    // With empty address and subject the fixed parts take 7 + 9 + 6 = 22 bytes, leaving 131049 for
    // the escaped body.
    size_t room = KESTREL_MAILTO_MAX - fixed;
    size_t used = 0, start = len;
    // Walk back from the end, adding the escaped cost of each byte, until the next one would
    // overflow. For "a b" with room 4, 'b' costs 1 and the space 3, so start stops at 1 and 2
    // bytes fit.
    while (start > 0) {
        size_t c = url_keeps((unsigned char)body[start - 1], 0) ? 1 : 3;
        if (used + c > room) break;
        used += c;
        start--;
    }
    // Never begin inside a UTF-8 sequence.
    while (start < len && ((unsigned char)body[start] & 0xC0) == 0x80) start++;
    // Skipping continuation bytes moved start forward, so the result can only shrink and still
    // fits.
    return len - start;
}
