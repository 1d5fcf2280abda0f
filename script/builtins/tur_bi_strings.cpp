// String and log built-ins: number and text conversions, concatenation,
// comparison, search, length, the sprintf family with its format language,
// and the VM log and engine log as containers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/swait.h"
#include "base/sutf.h"
#include "script/builtins/tur_bi.h"
#include "script/tur_container_ops.h"

namespace {

uint64_t bytes_of(const tur_container* c) {
    return c->data ? c->size * (uint64_t)g_tur_type_size[c->type] : 0;
}

// Makes a text container hold `bytes` bytes (INT8, bytes x 1); the bytes it
// had keep their places, the block has room to grow in small steps. The
// container's record after the change (the caller writes into that one,
// never into whatever the number names later), or null when that failed; a
// block that the container does not own never grows.
tur_container* text_resize(int32_t number, uint64_t bytes, tur_vm* vm) {
    const tur_container* f = tur_vm_get_container(number, vm);
    if (!f || bytes < 1 || bytes > INT32_MAX) return nullptr;
    if ((f->flags & CFLAG_STATIC_DATA) && bytes > bytes_of(f)) return nullptr;
    tur_container* c = nullptr;
    if (tur_vm_resize_container(number, (int32_t)bytes, 1, TUR_INT8, 0, vm, &c) != 0) return nullptr;
    return c && c->data && bytes_of(c) == bytes ? c : nullptr;
}

// A text's block given back when it is far larger than the text (output
// that grew in steps and stopped).
void text_trim(int32_t number, tur_vm* vm) {
    // Most blocks fit already: no change is begun for them.
    const tur_container* f = tur_vm_get_container(number, vm);
    if (!f || !f->data || (f->flags & CFLAG_STATIC_DATA) ||
        !tur_block_far_larger(smem_get_size(f->data), bytes_of(f)))
        return;
    tur_vm_change_container(number, vm, [&](const tur_container* c, tur_container* now) -> int32_t {
        if (!c->data || (c->flags & CFLAG_STATIC_DATA)) return -1;
        size_t bytes = (size_t)bytes_of(c);
        if (!bytes || !tur_block_far_larger(smem_get_size(c->data), bytes)) return -1;
        void* block = smem_alloc(bytes);
        if (!block) return -1;
        {
            tur_element_copy values;
            memcpy(block, c->data, bytes);
        }
        now->data = block;
        return 0;
    });
}

// Text -> number ------------------------------------------------------------------

uint32_t hex_digit(uint8_t c) {
    if (c <= '9') return (uint32_t)c - 48;
    if (c >= 'A' && c <= 'Z') return (uint32_t)c - 55;
    return (uint32_t)c - 87;
}

}  // namespace

// Parses a number as the script's str_to_num does; *is_float gets 1 for a float.
uint32_t tur_str_to_num_parse(const char* s, int64_t len, int* is_float) {
    *is_float = 0;
    if (!s || len < 1) return 0;
    bool neg = false;
    if (s[0] == '-') {
        neg = true;
        s++;
        len--;
        if (len < 1) return 0;
    }
    uint32_t v = 0;
    if (s[0] == '#') {
        for (int64_t i = 1; i < len; i++) v = v * 16 + hex_digit((uint8_t)s[i]);
        v = (v & 0xFF00) | ((v >> 16) & 0xFF) | ((v & 0xFF) << 16);
        return neg ? 0u - v : v;
    }
    if (len >= 3 && s[1] == 'x') {
        for (int64_t i = 2; i < len; i++) v = v * 16 + hex_digit((uint8_t)s[i]);
        return neg ? 0u - v : v;
    }
    if (len >= 3 && s[1] == 'b') {
        for (int64_t i = 2; i < len; i++) v = v * 2 + (uint32_t)((uint8_t)s[i] - '0');
        return neg ? 0u - v : v;
    }
    if (memchr(s, '.', (size_t)len)) {
        char buf[129];
        size_t n = len > 128 ? 128 : (size_t)len;
        memcpy(buf, s, n);
        buf[n] = 0;
        float f = (float)strtod(buf, nullptr);
        if (neg) f = -f;
        *is_float = 1;
        uint32_t bits;
        memcpy(&bits, &f, 4);
        return bits;
    }
    for (int64_t i = 0; i < len; i++) v = v * 10 + (uint32_t)((uint8_t)s[i] - '0');
    return neg ? 0u - v : v;
}

namespace {

int bi_str_to_num(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = 0;
    int is_float = 0;
    tur_container* c = n > 0 ? tur_vm_get_container(bi_int(a[0]), vm) : nullptr;
    if (c && c->data) {
        int64_t bytes = (int64_t)bytes_of(c);
        int64_t off = n > 1 ? bi_int(a[1]) : 0;
        if (off < 0) off = 0;
        int64_t len = n > 2 ? bi_int(a[2]) : bytes;
        if (off < bytes) {
            if (off + len > bytes) len = bytes - off;
            const char* s = (const char*)c->data + off;
            if (len > 0) {
                const void* z = memchr(s, 0, (size_t)len);
                if (z) len = (const char*)z - s;
            }
            r = (int32_t)tur_str_to_num_parse(s, len, &is_float);
        }
    }
    res.i = r;
    res.type = is_float ? TUR_CELL_FLOAT : TUR_CELL_INT;
    return 0;
}

int bi_num_to_str(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) return 0;
    int32_t dst = bi_int(a[0]);
    tur_container* c = tur_vm_get_container(dst, vm);
    if (!c) return 0;
    int32_t radix = n > 2 ? bi_int(a[2]) : 10;
    int64_t offset = n > 3 ? bi_int(a[3]) : 0;
    int no_term = n > 4 ? bi_int(a[4]) : 0;
    char buf[128];
    if (a[1].type == TUR_CELL_FLOAT)
        snprintf(buf, sizeof(buf), "%f", (double)a[1].f);
    else if (radix == 16)
        snprintf(buf, sizeof(buf), "%X", a[1].u);
    else
        snprintf(buf, sizeof(buf), "%d", a[1].i);
    int64_t len = (int64_t)strlen(buf);
    int64_t end = offset + len;
    int64_t size = (int64_t)bytes_of(c);
    tur_bi_long_work working;
    if (end > size) {
        // The record the resize published.
        if (!(c = text_resize(dst, (uint64_t)end, vm))) return 0;
        if (size < offset) {
            if ((uint64_t)(offset - size) >= TUR_BI_LONG_WORK) working.emplace(vm, c);
            memset((char*)c->data + size, ' ', (size_t)(offset - size));
        }
        size = end;
    }
    char* d = (char*)c->data;
    if (offset >= 0) {
        memcpy(d + offset, buf, (size_t)len);
    } else {
        if (end < 1) return 0;
        memcpy(d, buf - offset, (size_t)end);
    }
    if (!no_term && end < size) d[end] = 0;
    return 0;
}

int bi_strcat(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) return 0;
    int32_t dst = bi_int(a[0]);
    int64_t doff = 0, soff = 0;
    int32_t src;
    if (n == 2) {
        src = bi_int(a[1]);
    } else {
        doff = bi_int(a[1]);
        src = bi_int(a[2]);
        soff = n > 3 ? bi_int(a[3]) : 0;
    }
    // A negative destination offset starts at the destination's beginning.
    if (doff < 0) doff = 0;
    tur_container* d = tur_vm_get_container(dst, vm);
    tur_container* s = tur_vm_get_container(src, vm);
    if (!d || !s || !s->data) return 0;
    int64_t sbytes = (int64_t)bytes_of(s);
    if (soff < 0 || soff >= sbytes) return 0;
    int64_t dbytes = (int64_t)bytes_of(d);
    const uint32_t dserial = d->serial;
    // Long texts are scanned inside a hold on both records; a destination
    // that must grow is found again after it, the same container or none.
    tur_bi_long_work scanning;
    if ((uint64_t)sbytes >= TUR_BI_LONG_WORK || (uint64_t)dbytes >= TUR_BI_LONG_WORK)
        scanning.emplace(vm, d, s);
    const char* sp_ = (const char*)s->data + soff;
    const void* z = memchr(sp_, 0, (size_t)(sbytes - soff));
    int64_t slen = z ? (const char*)z - sp_ : sbytes - soff;
    if (slen < 1) return 0;
    // The source may be the destination, which a resize can move.
    char* text = (char*)smem_alloc((size_t)slen);
    if (!text) return 0;
    memcpy(text, sp_, (size_t)slen);
    int64_t at = doff;
    if (doff < dbytes) {
        const char* dp = (const char*)d->data + doff;
        const void* dz = memchr(dp, 0, (size_t)(dbytes - doff));
        at = doff + (dz ? (const char*)dz - dp : dbytes - doff);
        if (at + slen <= dbytes) {
            memcpy((char*)d->data + at, text, (size_t)slen);
            if (at + slen < dbytes) ((char*)d->data)[at + slen] = 0;
            smem_free(text);
            return 0;
        }
    }
    if (scanning) {
        scanning.reset();
        if (!tur_vm_get_container_again(dst, dserial, "strcat()", vm)) {
            smem_free(text);
            return 0;
        }
    }
    d = text_resize(dst, (uint64_t)(at + slen), vm);
    if (!d || d->serial != dserial) {
        smem_free(text);
        return 0;
    }
    tur_bi_long_work writing;
    if ((uint64_t)(at + slen) >= TUR_BI_LONG_WORK) writing.emplace(vm, d);
    // The gap between the old end and the offset reads as spaces.
    if (at > dbytes) memset((char*)d->data + dbytes, ' ', (size_t)(at - dbytes));
    memcpy((char*)d->data + at, text, (size_t)slen);
    smem_free(text);
    return 0;
}

// A text from an offset, zero-terminated (copied when the container has no
// zero byte after it); an offset beyond the container gives "" at offset 0.
struct text_at {
    const char* s = nullptr;
    char* copy = nullptr;
    int64_t offset = 0;
    text_at(tur_container* c, int64_t off) {
        int64_t bytes = (int64_t)bytes_of(c);
        if (off < 0 || off > bytes) {
            s = "";
            return;
        }
        offset = off;
        const char* p = c->data ? (const char*)c->data + off : "";
        if (bytes - off > 0 && memchr(p, 0, (size_t)(bytes - off))) {
            s = p;
            return;
        }
        copy = (char*)smem_alloc((size_t)(bytes - off) + 1);
        if (!copy) return;
        if (bytes - off > 0) memcpy(copy, p, (size_t)(bytes - off));
        copy[bytes - off] = 0;
        s = copy;
    }
    ~text_at() { smem_free(copy); }
};

int bi_strcmp(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    if (n >= 2) {
        int32_t n1, n2;
        int64_t o1 = 0, o2 = 0;
        if (n == 2) {
            n1 = bi_int(a[0]);
            n2 = bi_int(a[1]);
        } else {
            n1 = bi_int(a[0]);
            o1 = bi_int(a[1]);
            n2 = bi_int(a[2]);
            o2 = n > 3 ? bi_int(a[3]) : 0;
        }
        tur_container* c1 = tur_vm_get_container(n1, vm);
        tur_container* c2 = tur_vm_get_container(n2, vm);
        tur_bi_long_work working;
        if (c1 && c2 && (bytes_of(c1) >= TUR_BI_LONG_WORK || bytes_of(c2) >= TUR_BI_LONG_WORK))
            working.emplace(vm, c1, c2);
        if (c1 && c2) {
            text_at t1(c1, o1), t2(c2, o2);
            if (t1.s && t2.s) {
                if (num == TUR_BI_STRCMP) {
                    r = strcmp(t1.s, t2.s);
                } else {
                    const char* m = strstr(t1.s, t2.s);
                    r = m ? (int32_t)(t1.offset + (m - t1.s)) : -1;
                }
            }
        }
    }
    bi_set_int(res, r);
    return 0;
}

int bi_strlen(TUR_BI_PARAMS) {
    BI_ARGS();
    uint64_t r = 0;
    if (n > 0) r = tur_vm_container_strlen(bi_int(a[0]), n > 1 ? bi_u64(a[1]) : 0, vm);
    bi_set_int(res, (int32_t)r);
    return 0;
}

// Formatted output ------------------------------------------------------------------

// Where the formatted bytes go: a text container or a managed block.
struct sink {
    tur_vm* vm;
    int32_t dst;  // container, or -1 for the block
    char* block;
    uint64_t pos;
    uint64_t cap;
    bool failed;

    // The container's block as its record was when it last grew here:
    // another thread's change of the container leaves this call writing
    // into the block it found (retired, so still there).
    char* cblock = nullptr;
    bool grew = false;  // the container's block grew by doubling (trimmed at the end)

    char* data() { return dst >= 0 ? cblock : block; }

    // Room for `need` more bytes at pos, growing to pos + extra when full.
    bool room(uint64_t need, uint64_t extra) {
        if (pos + need <= cap) return true;
        uint64_t want = pos + extra;
        if (dst >= 0) {
            // The container's size follows every step; its block has room
            // for the next ones.
            tur_container* c = text_resize(dst, want, vm);
            if (!c) return false;
            cblock = (char*)c->data;
            grew = true;
        } else {
            // The block is ours alone: it doubles, so long outputs are not
            // copied over and over in small steps.
            if (want < cap * 2) want = cap * 2;
            char* b = (char*)smem_resize(block, (size_t)want);
            if (!b) return false;
            block = b;
        }
        cap = want;
        return true;
    }
    bool put(char ch) {
        if (failed || !room(1, 8)) return !(failed = true);
        data()[pos++] = ch;
        return true;
    }
    bool put_n(const char* s, uint64_t len) {
        if (!failed && pos + len <= cap) {
            memcpy(data() + pos, s, (size_t)len);
            pos += len;
            return true;
        }
        // Growing one byte at a time, as put does (the container's final size follows it).
        for (uint64_t i = 0; i < len; i++)
            if (!put(s[i])) return false;
        return true;
    }
};

bool is_flag(char c) {
    return c == ' ' || c == '#' || c == '+' || c == '-' || c == '0';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Writes the formatted text; false when the output had to stop.
void format(sink* out, const char* f, size_t flen, const tur_vm_cell* args, int32_t nargs, tur_vm* vm) {
    int32_t next = 0;
    size_t i = 0;
    while (i < flen && !out->failed) {
        char ch = f[i];
        if (ch != '%') {
            out->put(ch);
            i++;
            continue;
        }
        i++;
        // A conversion that the format's end cuts off writes nothing.
        char flag = 0;
        if (i >= flen) return;
        if (is_flag(f[i])) flag = f[i++];
        char width[4] = {0};
        int wl = 0;
        while (i < flen && wl < 3 && (is_digit(f[i]) || f[i] == '*')) width[wl++] = f[i++];
        char prec[5] = {0};
        int pl = 0;
        if (i < flen && (f[i] == '.' || f[i] == '*')) {
            prec[pl++] = f[i++];
            while (i < flen && pl < 4 && (is_digit(f[i]) || f[i] == '*' || f[i] == '.')) prec[pl++] = f[i++];
        }
        char mod = 0;
        if (i < flen && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')) mod = f[i++];
        if (i >= flen) return;
        char conv = f[i++];
        // The C library sees only flag, width digits and a '.' with its
        // digits: a '*' there would make it read an argument nobody passed.
        char spec[16];
        int sl = 0;
        spec[sl++] = '%';
        if (flag) spec[sl++] = flag;
        for (int k = 0; k < wl; k++)
            if (is_digit(width[k])) spec[sl++] = width[k];
        if (pl && prec[0] == '.') {
            spec[sl++] = '.';
            for (int k = 1; k < pl && is_digit(prec[k]); k++) spec[sl++] = prec[k];
        }
        char buf[32];
        buf[0] = 0;
        const tur_vm_cell* arg = nullptr;
        switch (conv) {
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X': {
                arg = next < nargs ? &args[next] : nullptr;
                next++;
                uint32_t v = arg ? (uint32_t)bi_int(*arg) : 0;
                if (sl == 1 && !mod && (conv == 'd' || conv == 'i')) {
                    // A plain %d, the common case, without the C library.
                    char* e = buf + sizeof(buf);
                    char* b = e;
                    uint32_t u = (int32_t)v < 0 ? 0u - v : v;
                    do {
                        *--b = (char)('0' + u % 10);
                        u /= 10;
                    } while (u);
                    if ((int32_t)v < 0) *--b = '-';
                    out->put_n(b, (uint64_t)(e - b));
                    break;
                }
                if (mod == 'l' || mod == 'L') {
                    spec[sl++] = 'l';
                    spec[sl++] = 'l';
                    spec[sl++] = conv;
                    spec[sl] = 0;
                    snprintf(buf, sizeof(buf), spec, (unsigned long long)v);
                } else {
                    if (mod == 'h') spec[sl++] = 'h';
                    spec[sl++] = conv;
                    spec[sl] = 0;
                    snprintf(buf, sizeof(buf), spec, (int)v);
                }
                out->put_n(buf, strnlen(buf, sizeof(buf)));
                break;
            }
            case 'a':
            case 'A':
            case 'e':
            case 'E':
            case 'f':
            case 'g':
            case 'G': {
                arg = next < nargs ? &args[next] : nullptr;
                next++;
                double v = arg ? (double)bi_float(*arg) : 0.0;
                spec[sl++] = conv;
                spec[sl] = 0;
                snprintf(buf, sizeof(buf), spec, v);
                out->put_n(buf, strnlen(buf, sizeof(buf)));
                break;
            }
            case 'c': {
                arg = next < nargs ? &args[next] : nullptr;
                next++;
                int32_t v = arg ? bi_int(*arg) : 0;
                if (!mod) {
                    out->put((char)(uint8_t)v);
                } else {
                    int32_t text32[2] = {v, 0};
                    char u8[8];
                    sutf32_to_utf8(u8, sizeof(u8), text32);
                    out->put_n(u8, strlen(u8));
                }
                break;
            }
            case 's': {
                arg = next < nargs ? &args[next] : nullptr;
                next++;
                if (!arg) break;
                // One record for the length and the bytes (another thread
                // may change the text meanwhile); when the text is the
                // destination itself, its growth leaves this record's block
                // as it was.
                tur_container* sc = tur_vm_get_container(bi_int(*arg), vm);
                if (!sc || !sc->data) break;
                const uint64_t bytes = sc->size * (uint64_t)g_tur_type_size[sc->type];
                const void* z = memchr(sc->data, 0, (size_t)bytes);
                const uint64_t len = z ? (uint64_t)((const char*)z - (const char*)sc->data) : bytes;
                if (!len) break;
                if (!out->room(len, len + 8)) {
                    out->failed = true;
                    break;
                }
                memmove(out->data() + out->pos, sc->data, (size_t)len);
                out->pos += len;
                break;
            }
            case '%':
                out->put('%');
                break;
            default:
                break;
        }
    }
}

int bi_sprintf(TUR_BI_PARAMS) {
    BI_ARGS();
    int min = num == TUR_BI_SPRINTF2 ? 4 : num == TUR_BI_SPRINTF || num == TUR_BI_FPRINTF ? 2 : 1;
    if (n < min) {
        if (n > 0) bi_set_int(res, -1);
        return 0;
    }
    int fi = num == TUR_BI_SPRINTF ? 1 : num == TUR_BI_SPRINTF2 ? 3 : num == TUR_BI_FPRINTF ? 1 : 0;
    tur_bi_text ftext(bi_int(a[fi]), vm);
    if (!ftext.s) {
        bi_set_int(res, -1);
        return 0;
    }
    size_t flen = strlen(ftext.s);
    // A format read in place is copied when it is also the destination,
    // which the output overwrites and may move.
    char* fmt = ftext.s;
    char* fmt_copy = nullptr;
    if (!ftext.must_free && (num == TUR_BI_SPRINTF || num == TUR_BI_SPRINTF2) &&
        bi_int(a[0]) == bi_int(a[fi])) {
        fmt = fmt_copy = (char*)smem_alloc(flen + 1);
        if (!fmt) {
            bi_set_int(res, -1);
            return 0;
        }
        memcpy(fmt, ftext.s, flen + 1);
    }
    const tur_vm_cell* args = a + fi + 1;
    int32_t nargs = n - fi - 1;

    sink out{};
    out.vm = vm;
    out.dst = -1;
    int32_t r = -1;
    if (num == TUR_BI_SPRINTF || num == TUR_BI_SPRINTF2) {
        int32_t dst = bi_int(a[0]);
        tur_container* d = tur_vm_get_container(dst, vm);
        if (d) {
            out.dst = dst;
            out.cap = bytes_of(d);
            out.cblock = (char*)d->data;
            int no_term = 0;
            bool ok = true;
            if (num == TUR_BI_SPRINTF2) {
                int64_t off = bi_int(a[1]);
                out.pos = off < 0 ? 0 : (uint64_t)off;
                no_term = bi_int(a[2]);
                if (out.pos >= out.cap) {
                    uint64_t old = out.cap;
                    // Filled in the record the resize made: the number may
                    // name another container by the time it is looked up.
                    ok = (d = text_resize(dst, out.pos + 8, vm)) != nullptr;
                    if (ok) {
                        out.cblock = (char*)d->data;
                        memset((char*)d->data + old, ' ', (size_t)(out.pos + 8 - old));
                        out.cap = out.pos + 8;
                    }
                }
            }
            if (ok) {
                format(&out, fmt, flen, args, nargs, vm);
                if (out.pos < out.cap && !no_term) out.data()[out.pos] = 0;
                r = (int32_t)out.pos;
                if (out.grew) text_trim(dst, vm);
            }
        }
    } else {
        out.block = (char*)smem_alloc(256);
        if (out.block) {
            out.cap = 256;
            format(&out, fmt, flen, args, nargs, vm);
            r = (int32_t)out.pos;
            if (!out.failed && (out.pos < out.cap || out.room(1, 1))) {
                out.block[out.pos] = 0;
                if (num == TUR_BI_LOGF) {
                    tur_vm_log(out.block, vm);
                } else {
                    // The text is this call's own: a stream that waits (a pipe
                    // nobody reads) holds nothing back.
                    tur_vm_hold writing(vm);
                    if (num == TUR_BI_PRINTF) {
                        swait_check("stdout");
                        fputs(out.block, stdout);
                        fflush(stdout);
                    } else {
                        tur_bi_stream_use use(bi_handle(a[0]), vm);
                        r = (int32_t)sfs_write(out.block, 1, (size_t)out.pos, use.handle);
                    }
                }
            }
            smem_free(out.block);
        }
    }
    smem_free(fmt_copy);
    bi_set_int(res, r);
    return 0;
}

int bi_get_log(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    uint64_t filled = vm->log_ring ? vm->log_filled : 0;
    if (filled && filled < INT32_MAX) {
        tur_container* c;
        r = tur_vm_new_container(-1, (int32_t)filled + 1, 1, TUR_INT8, nullptr, vm, 0, 0, &c);
        if (r >= 0) {
            char* d = (char*)c->data;
            memset(d, 0, (size_t)filled + 1);
            tur_vm_log_get(d, (size_t)filled + 1, vm);
        }
    }
    bi_set_int(res, r);
    return 0;
}

int bi_get_system_log(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    const char* path = slog_get_path();
    int err = 0;
    uint64_t size = path ? sfs_get_file_size(path, &err) : 0;
    if (size && size < INT32_MAX) {
        sfs_handle f = sfs_open(nullptr, path, "rb");
        if (f) {
            tur_container* c;
            r = tur_vm_new_container(-1, (int32_t)size, 1, TUR_INT8, nullptr, vm, 0, 0, &c);
            if (r >= 0) {
                // A disk read into the new record: inside a hold on it.
                tur_vm_hold reading(vm, c);
                size_t got = sfs_read(c->data, 1, (size_t)size, f);
                if (got < size) memset((char*)c->data + got, 0, (size_t)(size - got));
            }
            sfs_close(f);
        }
    }
    bi_set_int(res, r);
    return 0;
}

}  // namespace

void tur_bi_register_strings(tur_builtin_fn* t) {
    t[26] = bi_num_to_str;
    t[27] = bi_str_to_num;
    t[28] = bi_strcat;
    t[TUR_BI_STRCMP] = bi_strcmp;
    t[30] = bi_strlen;
    t[TUR_BI_STRSTR] = bi_strcmp;
    for (int i = TUR_BI_SPRINTF; i <= TUR_BI_LOGF; i++) t[i] = bi_sprintf;
    t[37] = bi_get_log;
    t[38] = bi_get_system_log;
}
