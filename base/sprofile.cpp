// The profile store: loading and parsing the key/value text, get/set/remove
// under a reader-writer lock, option strings, and the save that rewrites the
// loaded text line by line.
//
// A "line" is a logical line: line ends inside a quoted value do not count,
// for the loader and the saver alike, so a hand-written value that spans
// several lines is replaced or kept as one piece and its neighbours keep
// their keys.
#include "base/sprofile.h"

#include <atomic>
#include <cstring>

#include "base/shash.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sstr.h"

static sprofile g_default_profile;
static const char* const* g_profile_files;

void sprofile_set_files(const char* const* files) {
    g_profile_files = files;
}

static sprofile* profile_or_default(sprofile* p) {
    return p ? p : &g_default_profile;
}

static int32_t key_capacity(const sprofile* p) {
    return (int32_t)(smem_get_size(p->keys) / sizeof(sprofile_key));
}

static void mark_changed(sprofile* p, uint8_t v) {
    std::atomic_ref<uint8_t>(p->changed).store(v);
}

int sprofile_init(sprofile* profile) {
    sprofile* p = profile_or_default(profile);
    p->file_index = -1;
    p->name = nullptr;
    p->text = nullptr;
    p->text_size = 0;
    p->keys = nullptr;
    p->key_table = nullptr;
    p->count = 0;
    srwlock_init(&p->lock);
    p->keys = (sprofile_key*)smem_resize_zero(nullptr, 4 * sizeof(sprofile_key));
    if (!p->keys) return 3;
    p->key_table = shash_new(5);
    if (!p->key_table) return 2;
    mark_changed(p, 1);
    return 0;
}

int sprofile_close(sprofile* profile) {
    sprofile* p = profile_or_default(profile);
    p->name = (char*)smem_free(p->name);
    p->text = (char*)smem_free(p->text);
    p->text_size = 0;
    if (p->keys) {
        for (int32_t i = 0; i < p->count; i++) {
            smem_free(p->keys[i].key);
            smem_free(p->keys[i].value);
        }
    }
    p->keys = (sprofile_key*)smem_free(p->keys);
    shash_remove(p->key_table);
    p->key_table = nullptr;
    p->count = 0;
    mark_changed(p, 0);
    return 0;
}

// Adds a record; its index, or -1 when memory runs out (the profile stays
// consistent).
static int add_key(const char* key, const char* value, int32_t line, sprofile* p) {
    if (!key || !p->keys || !p->key_table) return -1;
    int32_t idx = p->count;
    for (int32_t i = 0; i < p->count; i++) {
        if (!p->keys[i].key) {
            idx = i;
            break;
        }
    }
    char* k = smem_strdup(key);
    char* v = value ? smem_strdup(value) : nullptr;
    if (!k || (value && !v)) {
        smem_free(k);
        smem_free(v);
        return -1;
    }
    if (idx == p->count && idx >= key_capacity(p)) {
        sprofile_key* grown =
            (sprofile_key*)smem_resize_zero(p->keys, (size_t)(key_capacity(p) + 5) * sizeof(sprofile_key));
        if (!grown) {
            smem_free(k);
            smem_free(v);
            return -1;
        }
        p->keys = grown;
    }
    int created = 0;
    shash_entry* e = shash_lookup(k, -1, 1, 0, idx, &created, p->key_table);
    if (!e) {
        smem_free(k);
        smem_free(v);
        return -1;
    }
    if (!created) e->value = idx;
    sprofile_key* r = &p->keys[idx];
    r->key = k;
    r->value = v;
    r->line = line;
    r->flags = 0;
    if (idx == p->count) p->count++;
    mark_changed(p, 1);
    return idx;
}

void sprofile_add_key(const char* key, const char* value, int32_t line, sprofile* profile) {
    add_key(key, value, line, profile_or_default(profile));
}

// Index of a live (not removed, valued) record, or -1. Caller holds the lock.
static int32_t find_live(const char* key, sprofile* p) {
    if (!key || !p->key_table) return -1;
    int32_t idx = shash_get_value(key, -1, p->key_table);
    if (idx < 0 || idx >= p->count) return -1;
    const sprofile_key* r = &p->keys[idx];
    if (!r->key || (r->flags & SPROFILE_KEY_REMOVED) || !r->value) return -1;
    return idx;
}

// --- Parsing ---------------------------------------------------------------

// Bytes below '!' and from 0x80 up (compared as signed) separate tokens.
static inline int is_sep(char c) {
    return (signed char)c < '!';
}
static inline int is_eol(char c) {
    return c == '\r' || c == '\n';
}

// Length of the line end at pos: CR LF and LF CR count as one.
static size_t eol_len(const char* t, size_t pos, size_t end) {
    if (pos >= end || !is_eol(t[pos])) return 0;
    if (pos + 1 < end && is_eol(t[pos + 1]) && t[pos + 1] != t[pos]) return 2;
    return 1;
}

struct scan_line_out {
    int state;     // 0 nothing, 1 key, 2 key and value
    int unclosed;  // the value's opening quote has no closing one
    size_t key_len, value_len;
    char key[SPROFILE_KEY_MAX + 1];
    char value[SPROFILE_VALUE_MAX + 1];
};

// Scans one logical line from pos; returns the position of its line end (or
// end). Comments ("//" where a token could begin) run to the line end.
static size_t scan_line(const char* t, size_t pos, size_t end, scan_line_out* out) {
    out->state = 0;
    out->unclosed = 0;
    out->key_len = out->value_len = 0;
    while (pos < end) {
        char c = t[pos];
        if (is_eol(c)) break;
        if (is_sep(c)) {
            pos++;
            continue;
        }
        if (c == '/' && pos + 1 < end && t[pos + 1] == '/') {
            while (pos < end && !is_eol(t[pos])) pos++;
            break;
        }
        if (out->state == 0) {
            // A key longer than the limit loses its next byte; the rest
            // becomes the value.
            size_t n = 0;
            while (pos < end && !is_sep(t[pos])) {
                if (n == SPROFILE_KEY_MAX) {
                    pos++;
                    break;
                }
                out->key[n++] = t[pos++];
            }
            out->key[n] = 0;
            out->key_len = n;
            out->state = 1;
        } else if (out->state == 1) {
            size_t n = 0;
            if (c == '"') {
                pos++;
                // A quote that is never closed ends at its line end, so it
                // does not swallow the keys of the lines below.
                const char* close = (const char*)memchr(t + pos, '"', end - pos);
                size_t stop = close ? (size_t)(close - t) : pos;
                if (!close)
                    while (stop < end && !is_eol(t[stop])) stop++;
                while (pos < stop) {
                    if (n < SPROFILE_VALUE_MAX) out->value[n++] = t[pos];
                    pos++;
                }
                if (close)
                    pos++;  // the closing quote
                else
                    out->unclosed = 1;
            } else {
                while (pos < end && !is_sep(t[pos])) {
                    if (n < SPROFILE_VALUE_MAX) out->value[n++] = t[pos];
                    pos++;
                }
            }
            out->value[n] = 0;
            out->value_len = n;
            out->state = 2;
        } else {
            while (pos < end && !is_sep(t[pos])) pos++;
        }
    }
    return pos;
}

static void parse_text(sprofile* p) {
    const char* t = p->text;
    size_t end = (size_t)p->text_size;
    scan_line_out* out = (scan_line_out*)smem_alloc(sizeof(scan_line_out));
    if (!out) return;
    size_t pos = 0;
    int32_t line = 0;
    while (pos < end) {
        size_t e = scan_line(t, pos, end, out);
        if (out->state != 0) {
            // Keys and values hold no zero byte: a cut there is what the file meant.
            int32_t idx = add_key(out->key, out->state == 2 ? out->value : "", line, p);
            if (idx < 0) break;
            // Written back closed, or a quote written later would close it.
            if (out->unclosed) p->keys[idx].flags |= SPROFILE_KEY_CHANGED;
        }
        if (e >= end) break;
        pos = e + eol_len(t, e, end);
        line++;
    }
    smem_free(out);
}

void sprofile_load(const char* path, sprofile* profile) {
    sprofile* p = profile_or_default(profile);
    const char* chosen = path;
    int32_t index = -1;
    sfs_handle f = 0;
    if (path) {
        f = sfs_open(nullptr, path, "rb");
    } else if (g_profile_files) {
        for (int32_t i = 0; g_profile_files[i] && g_profile_files[i][0]; i++) {
            f = sfs_open(nullptr, g_profile_files[i], "rb");
            if (f) {
                chosen = g_profile_files[i];
                index = i;
                break;
            }
        }
    }
    sprofile_close(p);
    sprofile_init(p);
    p->file_index = index;
    p->name = smem_strdup(chosen ? chosen : "");
    if (!f) return;
    int64_t size = 0;
    if (sfs_seek(f, 0, 2) == 0) size = sfs_tell(f);
    sfs_rewind(f);
    if (size > 0) {
        char* text = (char*)smem_alloc((size_t)size + 2);
        if (text) {
            size_t n = sfs_read(text, 1, (size_t)size, f);
            if (n > 0) {
                if (text[n - 1] >= 0x20 && text[n - 1] <= 0x7D) text[n++] = '\n';
                text[n] = 0;
                p->text = text;
                p->text_size = n;
            } else {
                smem_free(text);
            }
        }
    }
    sfs_close(f);
    if (p->text) parse_text(p);
}

// --- Reading and changing keys ----------------------------------------------

const char* sprofile_get_str_value(const char* key, const char* default_value, sprofile* profile) {
    sprofile* p = profile_or_default(profile);
    if (srwlock_read_lock(&p->lock, SPROFILE_LOCK_TIMEOUT) != 0) return default_value;
    const char* r = default_value;
    int32_t idx = find_live(key, p);
    if (idx >= 0) r = p->keys[idx].value;
    srwlock_read_unlock(&p->lock);
    return r;
}

int32_t sprofile_get_int_value(const char* key, int32_t default_value, sprofile* profile) {
    sprofile* p = profile_or_default(profile);
    if (srwlock_read_lock(&p->lock, SPROFILE_LOCK_TIMEOUT) != 0) return default_value;
    int32_t r = default_value;
    int32_t idx = find_live(key, p);
    if (idx >= 0) r = sstr_str_to_int(p->keys[idx].value);
    srwlock_read_unlock(&p->lock);
    return r;
}

// A key must read back as the same single token.
static int key_is_storable(const char* key) {
    size_t n = strlen(key);
    if (n == 0 || n > SPROFILE_KEY_MAX) return 0;
    if (key[0] == '/' && key[1] == '/') return 0;
    for (size_t i = 0; i < n; i++)
        if (is_sep(key[i])) return 0;
    return 1;
}

static int value_needs_quotes(const char* v) {
    for (; *v; v++)
        if (is_sep(*v) || *v == '/') return 1;
    return 0;
}

// The format has no escapes: a value with a line end, or one whose quotes
// would end or start a quoted value early, would read back as other keys.
static int value_is_storable(const char* v) {
    if (v[0] == '"') return 0;
    if (strpbrk(v, "\r\n")) return 0;
    if (strchr(v, '"') && value_needs_quotes(v)) return 0;
    return 1;
}

int sprofile_set_str_value(const char* key, const char* value, sprofile* profile) {
    sprofile* p = profile_or_default(profile);
    if (!key) return 0;
    if (!value) value = "";
    if (!key_is_storable(key)) {
        slog_printf("sprofile_set_str_value(): key \"%s\" can't be stored\n", key);
        return 0;
    }
    if (!value_is_storable(value)) {
        slog_printf("sprofile_set_str_value(): the value of %s can't be stored (quote or line end)\n", key);
        return 0;
    }
    if (srwlock_write_lock(&p->lock, SPROFILE_LOCK_TIMEOUT) != 0) return 0;
    int result = 0;
    if (p->keys && p->key_table) {
        int32_t idx = shash_get_value(key, -1, p->key_table);
        if (idx >= 0 && idx < p->count && p->keys[idx].key) {
            sprofile_key* r = &p->keys[idx];
            int same = !(r->flags & SPROFILE_KEY_REMOVED) && r->value && strcmp(r->value, value) == 0;
            if (!same) {
                char* v = smem_strdup(value);
                if (v) {
                    smem_free(r->value);
                    r->value = v;
                    r->flags = (r->flags & ~SPROFILE_KEY_REMOVED) | SPROFILE_KEY_CHANGED;
                    mark_changed(p, 1);
                    result = 1;
                }
            }
        } else {
            result = add_key(key, value, -1, p) >= 0;
        }
    }
    srwlock_write_unlock(&p->lock);
    return result;
}

int sprofile_set_int_value(const char* key, int32_t number, sprofile* profile) {
    char buf[16];
    sstr_int_to_str(number, buf);
    return sprofile_set_str_value(key, buf, profile);
}

int sprofile_remove_key(const char* key, sprofile* profile) {
    sprofile* p = profile_or_default(profile);
    if (!key) return 0;
    if (srwlock_write_lock(&p->lock, SPROFILE_LOCK_TIMEOUT) != 0) return 0;
    int result = 0;
    if (find_live(key, p) >= 0) {
        // A key written twice in the file has two records: drop both, or the
        // earlier one would come back at the next load.
        for (int32_t i = 0; i < p->count; i++) {
            sprofile_key* r = &p->keys[i];
            if (!r->key || strcmp(r->key, key) != 0) continue;
            r->value = (char*)smem_free(r->value);
            r->flags |= SPROFILE_KEY_REMOVED | SPROFILE_KEY_CHANGED;
        }
        mark_changed(p, 1);
        result = 1;
    }
    srwlock_write_unlock(&p->lock);
    return result;
}

void sprofile_apply_options(const char* options, char delimiter, sprofile* profile) {
    if (!options || !options[0] || !delimiter) return;
    const char* next = options;
    while (next) {
        char item[SPROFILE_OPTION_MAX + 1];
        next = sstr_get_field(item, sizeof(item), next, delimiter, 0);
        size_t len = strlen(item);
        if (len == 0) continue;
        while (len > 1 && item[len - 1] == ' ') item[--len] = 0;
        char* key = item;
        while (*key == ' ') key++;
        if (!*key) continue;
        char* value = strchr(key, '=');
        if (value) {
            *value++ = 0;
            while (*value == ' ') value++;
        } else {
            value = item + len;  // the empty string
        }
        char* space = strchr(key, ' ');
        if (space) *space = 0;
        if (key[0] == '#')
            sprofile_remove_key(key + 1, profile);
        else
            sprofile_set_str_value(key, value, profile);
    }
}

// --- Saving ----------------------------------------------------------------

struct save_out {
    sfs_handle f;
    int ok;
    char last;  // last byte written
};

static void out_bytes(save_out* o, const void* data, size_t n) {
    if (n == 0) return;
    if (sfs_write(data, 1, n, o->f) != n) o->ok = 0;
    o->last = ((const char*)data)[n - 1];
}

static void write_key(int32_t index, save_out* o, sprofile* p) {
    if (!p->keys || index < 0 || index >= p->count) return;
    const sprofile_key* r = &p->keys[index];
    if (!r->key || (r->flags & SPROFILE_KEY_REMOVED)) return;
    out_bytes(o, r->key, strlen(r->key));
    if (r->value) {
        out_bytes(o, " ", 1);
        const char* v = r->value;
        if (value_needs_quotes(v) || v[0] == '"') {
            // A value that can't be quoted safely (only reachable through
            // sprofile_add_key) loses its quotes and line ends rather than
            // spilling into the following lines.
            int safe = strchr(v, '"') == nullptr;
            out_bytes(o, "\"", 1);
            for (const char* s = v; *s;) {
                size_t n = strcspn(s, "\"\r\n");
                if (safe) n = strlen(s);
                out_bytes(o, s, n);
                s += n;
                if (*s) {
                    if (*s != '"') out_bytes(o, " ", 1);
                    s++;
                }
            }
            out_bytes(o, "\"", 1);
        } else {
            out_bytes(o, v, strlen(v));
        }
    }
    out_bytes(o, "\n", 1);
}

void sprofile_write_key(int32_t index, sfs_handle f, sprofile* profile) {
    save_out o = {f, 1, 0};
    write_key(index, &o, profile_or_default(profile));
}

static sfs_handle open_target(sprofile* p) {
    if (p->name && p->name[0]) {
        sfs_handle f = sfs_open_for_replace(nullptr, p->name);
        if (f) return f;
    }
    if (!g_profile_files) return 0;
    int32_t n = 0;
    while (g_profile_files[n] && g_profile_files[n][0]) n++;
    int32_t start = p->file_index >= 0 ? p->file_index - 1 : n - 1;
    for (int32_t i = start; i >= 0; i--) {
        sfs_handle f = sfs_open_for_replace(nullptr, g_profile_files[i]);
        if (!f) continue;
        char* name = smem_strdup(g_profile_files[i]);
        if (name) {
            smem_free(p->name);
            p->name = name;
        }
        p->file_index = i;
        return f;
    }
    return 0;
}

int sprofile_save(sprofile* profile) {
    sprofile* p = profile_or_default(profile);
    if (srwlock_read_lock(&p->lock, SPROFILE_LOCK_TIMEOUT) != 0) return -1;
    if (!std::atomic_ref<uint8_t>(p->changed).exchange(0)) {
        srwlock_read_unlock(&p->lock);
        return 0;
    }
    sfs_handle f = open_target(p);
    if (!f) {
        mark_changed(p, 1);
        srwlock_read_unlock(&p->lock);
        slog_printf("sprofile_save(): no profile file can be written\n");
        return -1;
    }
    save_out o = {f, 1, '\n'};

    // First record of each line of the kept text.
    int32_t lines = -1;
    for (int32_t i = 0; i < p->count; i++)
        if (p->keys[i].key && p->keys[i].line > lines) lines = p->keys[i].line;
    int32_t* line_rec = nullptr;
    if (lines >= 0) {
        line_rec = (int32_t*)smem_alloc((size_t)(lines + 1) * sizeof(int32_t));
        if (!line_rec) o.ok = 0;
        for (int32_t l = 0; line_rec && l <= lines; l++) line_rec[l] = -1;
        for (int32_t i = p->count - 1; line_rec && i >= 0; i--)
            if (p->keys[i].key && p->keys[i].line >= 0) line_rec[p->keys[i].line] = i;
    }

    const char* t = p->text;
    size_t end = t ? (size_t)p->text_size : 0;
    scan_line_out* scan = end ? (scan_line_out*)smem_alloc(sizeof(scan_line_out)) : nullptr;
    if (end && !scan) o.ok = 0;
    size_t pos = 0;
    int32_t line = 0;
    while (o.ok && pos < end) {
        size_t n = eol_len(t, pos, end);
        if (n) {
            out_bytes(&o, t + pos, n);
            pos += n;
            line++;
            continue;
        }
        size_t e = scan_line(t, pos, end, scan);
        size_t next = e + eol_len(t, e, end);
        int32_t rec = line_rec && line <= lines ? line_rec[line] : -1;
        if (rec >= 0 && (p->keys[rec].flags & SPROFILE_KEY_CHANGED))
            write_key(rec, &o, p);
        else
            out_bytes(&o, t + pos, next - pos);
        pos = next;
        line++;
    }
    smem_free(scan);
    smem_free(line_rec);

    // New keys go at the end, on a line of their own.
    int appended_eol = 0;
    for (int32_t i = 0; o.ok && i < p->count; i++) {
        const sprofile_key* r = &p->keys[i];
        if (!r->key || r->line != -1 || (r->flags & SPROFILE_KEY_REMOVED)) continue;
        if (!appended_eol && !is_eol(o.last)) out_bytes(&o, "\n", 1);
        appended_eol = 1;
        write_key(i, &o, p);
    }

    int result = 0;
    if (!o.ok) {
        sfs_close_replace(f, 0);
        result = -1;
    } else if (sfs_close_replace(f, 1) != 0) {
        result = -1;
    }
    if (result != 0) {
        mark_changed(p, 1);
        slog_printf("sprofile_save(): can't write %s\n", p->name ? p->name : "");
    }
    srwlock_read_unlock(&p->lock);
    return result;
}

void sprofile_remove_files() {
    if (!g_profile_files) return;
    for (int32_t i = 0; g_profile_files[i] && g_profile_files[i][0]; i++) {
        slog_printf("Removing %s\n", g_profile_files[i]);
        sfs_remove_file(g_profile_files[i]);
    }
}
