// String lists: items back to back in one buffer, an index of offsets in list
// order, and their "KSTRLIST" files (signature, two zero words, the items).
#include "base/slist.h"

#include <cstring>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"

// Lists stay far below this; it keeps every offset and size in 32 bits.
#define SLIST_MAX_BYTES 0x40000000u

static const char g_signature[8] = {'K', 'S', 'T', 'R', 'L', 'I', 'S', 'T'};

static uint64_t pow2_at_least(uint64_t n) {
    uint64_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

void slist_init(slist* list) {
    if (!list) return;
    list->data = nullptr;
    list->used = 0;
    list->offsets = nullptr;
    list->count = 0;
    list->selected = -1;
    list->scroll_offset = 0;
}

void slist_deinit(slist* list) {
    if (!list) return;
    smem_free(list->data);
    smem_free(list->offsets);
    list->data = nullptr;
    list->offsets = nullptr;
    list->used = 0;
    list->count = 0;
}

void slist_reset(slist* list) {
    if (!list) return;
    list->used = 0;
    list->count = 0;
}

uint32_t slist_get_count(const slist* list) {
    if (!list || !list->data || !list->offsets || list->used == 0) return 0;
    return list->count;
}

// Index block with room for at least `entries` offsets; 0 on success.
static int reserve_offsets(slist* list, uint64_t entries) {
    uint64_t have = smem_get_size(list->offsets) / sizeof(uint32_t);
    if (list->offsets && entries <= have) return 0;
    uint64_t want = have ? have : 16;
    while (want < entries) want *= 2;
    void* block = smem_resize(list->offsets, (size_t)(want * sizeof(uint32_t)));
    if (!block) return -1;
    list->offsets = (uint32_t*)block;
    return 0;
}

// Data block of a power-of-two size that holds `bytes`; 0 on success.
static int reserve_data(slist* list, uint64_t bytes) {
    if (list->data && bytes <= smem_get_size(list->data)) return 0;
    void* block = smem_resize(list->data, (size_t)pow2_at_least(bytes < 16 ? 16 : bytes));
    if (!block) return -1;
    list->data = (char*)block;
    return 0;
}

int slist_add_item(const char* text, int attribute, slist* list) {
    if (!list || !text) return -1;
    if (!list->data || !list->offsets) {
        // A failed allocation leaves the list as it was, items included.
        if (reserve_data(list, 16) != 0 || reserve_offsets(list, 16) != 0) return -1;
    }
    uint64_t capacity = smem_get_size(list->offsets) / sizeof(uint32_t);
    if (list->count + 1 >= capacity && reserve_offsets(list, capacity * 2) != 0) return -1;
    size_t len = strlen(text);
    uint64_t need = (uint64_t)list->used + len + 2;
    if (need > SLIST_MAX_BYTES) return -1;
    if (reserve_data(list, need) != 0) return -1;
    uint32_t index = list->count;
    list->offsets[index] = list->used;
    list->count++;
    char* p = list->data + list->used;
    p[0] = (char)((attribute & 0x7F) | 0x80);
    memcpy(p + 1, text, len + 1);
    list->used = (uint32_t)need;
    return (int)index;
}

static int in_range(int index, const slist* list) {
    return list && list->data && list->offsets && index >= 0 && (uint32_t)index < list->count;
}

void slist_delete_item(int index, slist* list) {
    if (!in_range(index, list)) return;
    uint32_t o = list->offsets[index];
    uint32_t s = (uint32_t)strlen(list->data + o + 1) + 2;
    memmove(list->data + o, list->data + o + s, list->used - (o + s));
    list->used -= s;
    for (uint32_t i = 0; i < list->count; i++)
        if (list->offsets[i] > o) list->offsets[i] -= s;
    memmove(list->offsets + index, list->offsets + index + 1,
            (list->count - (uint32_t)index - 1) * sizeof(uint32_t));
    list->count--;
    if (list->selected >= (int32_t)list->count) list->selected = list->count ? (int32_t)list->count - 1 : 0;
}

void slist_move_item(int from, int to, slist* list) {
    if (from == to || !in_range(from, list) || !in_range(to, list)) return;
    uint32_t v = list->offsets[from];
    if (from < to)
        memmove(list->offsets + from, list->offsets + from + 1, (size_t)(to - from) * sizeof(uint32_t));
    else
        memmove(list->offsets + to + 1, list->offsets + to, (size_t)(from - to) * sizeof(uint32_t));
    list->offsets[to] = v;
}

const char* slist_get_item(int index, const slist* list) {
    if (!in_range(index, list)) return nullptr;
    return list->data + list->offsets[index] + 1;
}

int slist_get_attr(int index, const slist* list) {
    if (!in_range(index, list)) return 0;
    return (unsigned char)list->data[list->offsets[index]] & 0x7F;
}

// 1 when the pair (a, b) must be swapped: same attribute and a's text is
// greater (bytes as signed 8-bit values, a prefix never counts as greater),
// or different attributes and b's attribute is 1.
static int out_of_order(const char* a, const char* b) {
    int aa = (unsigned char)a[0] & 0x7F, ab = (unsigned char)b[0] & 0x7F;
    if (aa != ab) return ab == 1;
    for (const signed char *x = (const signed char*)a + 1, *y = (const signed char*)b + 1; *x && *y; x++, y++)
        if (*x != *y) return *x > *y;
    return 0;
}

// Stable merge sort of the offsets with the comparison above: the order a
// pass-by-pass exchange of neighbours gives, in O(n log n). Merging takes the
// right item first only when the pair is out of order, so equal items keep
// their places.
void slist_sort(slist* list) {
    if (!list || !list->data || !list->offsets || list->count < 2) return;
    uint32_t n = list->count;
    uint32_t* tmp = (uint32_t*)smem_alloc((size_t)n * sizeof(uint32_t));
    if (!tmp) {
        slog_printf("slist_sort: out of memory\n");
        return;
    }
    uint32_t* src = list->offsets;
    uint32_t* dst = tmp;
    for (uint32_t width = 1; width < n; width *= 2) {
        for (uint32_t lo = 0; lo < n; lo += 2 * width) {
            uint32_t mid = lo + width < n ? lo + width : n;
            uint32_t hi = mid + width < n ? mid + width : n;
            uint32_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                if (out_of_order(list->data + src[i], list->data + src[j]))
                    dst[k++] = src[j++];
                else
                    dst[k++] = src[i++];
            }
            while (i < mid) dst[k++] = src[i++];
            while (j < hi) dst[k++] = src[j++];
        }
        uint32_t* t = src;
        src = dst;
        dst = t;
    }
    if (src != list->offsets) memcpy(list->offsets, src, (size_t)n * sizeof(uint32_t));
    smem_free(tmp);
}

int slist_save(const char* path, const slist* list) {
    if (slist_get_count(list) == 0) return -1;
    // Recent-file lists are state the user relies on: a failed save keeps the old file.
    sfs_handle f = sfs_open_for_replace(nullptr, path);
    if (!f) return -1;
    static const uint32_t zeros[2] = {0, 0};
    int ok = sfs_write(g_signature, 1, 8, f) == 8 && sfs_write(zeros, 4, 2, f) == 2;
    for (uint32_t i = 0; ok && i < list->count; i++) {
        const char* item = list->data + list->offsets[i];
        size_t size = strlen(item + 1) + 2;
        ok = sfs_write(item, 1, size, f) == size;
    }
    int r = sfs_close_replace(f, ok);
    return ok && r == 0 ? 0 : -1;
}

int slist_load(const char* path, slist* list) {
    if (!list) return -1;
    list->used = 0;
    list->count = 0;
    list->scroll_offset = 0;
    int err = 0;
    uint64_t size = sfs_get_file_size(path, &err);
    if (size == 0) return -1;
    sfs_handle f = sfs_open(nullptr, path, "rb");
    if (!f) return -1;
    char head[16];
    if (sfs_read(head, 1, 8, f) != 8 || memcmp(head, g_signature, 8) != 0) {
        slog_printf("List loading error: unknown signature\n");
        sfs_close(f);
        return -1;
    }
    if (size <= 16 || sfs_read(head + 8, 1, 8, f) != 8) {
        sfs_close(f);
        return -1;
    }
    uint64_t n = size - 16;
    if (n > SLIST_MAX_BYTES) {
        slog_printf("List loading error: file too large\n");
        sfs_close(f);
        return -1;
    }
    if (reserve_data(list, n) != 0 || sfs_read(list->data, 1, (size_t)n, f) != n) {
        sfs_close(f);
        return -1;
    }
    sfs_close(f);
    // Count the items; each must be an attribute byte, its text and a zero
    // byte. Bytes after the last zero belong to no item and are dropped.
    uint32_t count = 0, end = 0;
    for (uint32_t pos = 0; pos < n;) {
        if (list->data[pos] == 0) {
            slog_printf("List loading error: empty item at %u\n", (unsigned)pos);
            return -1;
        }
        const char* zero = (const char*)memchr(list->data + pos, 0, n - pos);
        if (!zero) break;
        pos = (uint32_t)(zero - list->data) + 1;
        end = pos;
        count++;
    }
    if (reserve_offsets(list, (uint64_t)count + 1) != 0) return -1;
    for (uint32_t i = 0, pos = 0; i < count; i++) {
        list->offsets[i] = pos;
        pos += (uint32_t)strlen(list->data + pos) + 1;
    }
    list->used = end;
    list->count = count;
    return 0;
}
