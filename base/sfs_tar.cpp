// TAR members as files: "vfs<handle>:/<member>" reads a member of the archive
// open under that handle into a memory file. Only the 100-byte name and the
// octal size of each 512-byte header are used.
#include <cstring>
#include <sys/stat.h>

#include "base/sfs.h"
#include "base/sfs_internal.h"
#include "base/slog.h"
#include "base/smem.h"

#define TAR_BLOCK 512

int sfs_tar_parse_path(const char* path, sfs_handle* archive, const char** member) {
    if (!path || strncmp(path, "vfs", 3) != 0) return 0;
    const char* p = path + 3;
    uint32_t n = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        // Anything this long is outside 1..256 anyway; stop before it overflows.
        if (n <= SFS_MAX_FILES) n = n * 10 + (uint32_t)(*p - '0');
        digits++;
        p++;
    }
    if (digits == 0 || p[0] != ':' || p[1] != '/') return 0;
    if (n < 1 || n > SFS_MAX_FILES) return 0;
    if (archive) *archive = n;
    if (member) *member = p + 2;
    return 1;
}

static uint64_t octal_field(const char* field, int len) {
    uint64_t v = 0;
    for (int i = 0; i < len; i++)
        if (field[i] >= '0' && field[i] <= '9') v = v * 8 + (uint64_t)(field[i] - '0');
    return v;
}

// Bytes in the archive, or UINT64_MAX when the stream has no known length.
static uint64_t archive_length(sfs_file* rec) {
    if (rec->stream && rec->kind == SFS_FILE_REAL) {
        struct stat st;
        if (fstat(fileno(rec->stream), &st) == 0 && S_ISREG(st.st_mode)) return (uint64_t)st.st_size;
        return UINT64_MAX;
    }
    return rec->size;
}

int sfs_tar_load_member(sfs_handle archive, const char* member, void** data, uint64_t* size) {
    sfs_file* rec = sfs_get_file(archive);
    if (!rec || !member) return 0;
    uint64_t length = archive_length(rec);
    size_t member_len = strlen(member);
    sfs_rewind(archive);
    uint64_t pos = 0;
    char header[TAR_BLOCK];
    for (;;) {
        // A header cut short by the end of the archive is no member.
        if (sfs_read(header, 1, TAR_BLOCK, archive) != TAR_BLOCK) return 0;
        pos += TAR_BLOCK;
        uint64_t msize = octal_field(header + 124, 12);
        uint64_t left = length >= pos ? length - pos : 0;
        if (strnlen(header, 100) == member_len && memcmp(header, member, member_len) == 0) {
            if (msize > left) {
                slog_printf("TAR member %s: %llu bytes, but the archive holds only %llu more\n", member,
                            (unsigned long long)msize, (unsigned long long)left);
                return -1;
            }
            void* block = smem_alloc((size_t)msize);
            if (!block) return -1;
            if (msize && sfs_read(block, 1, (size_t)msize, archive) != msize) {
                slog_printf("TAR member %s: read error\n", member);
                smem_free(block);
                return -1;
            }
            *data = block;
            *size = msize;
            return 1;
        }
        uint64_t skip = (msize + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
        if (msize > left || skip > (uint64_t)INT64_MAX) return 0;
        if (sfs_seek(archive, (int64_t)skip, 1) != 0) return 0;
        pos += skip;
    }
}
