// The open-file table: handles 1..256 over real files and memory files, the
// standard streams at 254..256, per-handle reads, writes and seeks, and the
// streams' end when the process ends.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sfs.h"
#include "base/sfs_internal.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sthread.h"
#include "base/swait.h"

// Memory files grow by this much beyond their new end, so small writes do
// not resize at every call.
#define SFS_MEM_RESERVE 32768

// Slots are claimed under the mutex but emptied by sfs_close without it.
static std::atomic<sfs_file*> g_files[SFS_MAX_FILES];
static smutex g_files_mutex;
static int g_files_ready;

// One lock per slot, held by every call on the handle: a call finishes
// before its handle is closed, and the end of the process flushes a stream
// between two calls, never inside one. Recursive: calls of the layer nest
// (a read to the end reads through sfs_read).
static std::recursive_mutex g_locks[SFS_MAX_FILES];
// Streams that may wait as long as their other end decides (a pipe, a FIFO,
// a terminal, a socket, a device): every call on one is a wait (swait.h),
// the wait for its turn included. Kept beside the slots so that the check
// reads no record another thread may be closing.
static std::atomic<uint8_t> g_may_block[SFS_MAX_FILES];
// Raised by sfs_end_streams; its thread alone may still open files.
static std::atomic<int> g_ending;
static thread_local int t_ending_thread;

namespace {
// A handle's slot held for one call, with its record unless the handle is
// not open (or was closed by the end).
struct held {
    std::unique_lock<std::recursive_mutex> lock;
    sfs_file* rec = nullptr;
    explicit held(sfs_handle f) {
        if (f < 1 || f > SFS_MAX_FILES) return;
        if (g_may_block[f - 1].load(std::memory_order_relaxed)) swait_check("stream");
        lock = std::unique_lock<std::recursive_mutex>(g_locks[f - 1]);
        rec = g_files[f - 1].load(std::memory_order_acquire);
        if (rec && rec->ended) rec = nullptr;
    }
};

// A stream other than a regular file may block.
uint8_t stream_may_block(FILE* stream) {
    struct stat st;
    return stream && fstat(fileno(stream), &st) == 0 && !S_ISREG(st.st_mode) ? 1 : 0;
}

bool opens_refused() {
    return g_ending.load() && !t_ending_thread;
}
}  // namespace

static sfs_file* new_record(void* context) {
    sfs_file* rec = (sfs_file*)smem_alloc(sizeof(sfs_file));
    if (!rec) return nullptr;
    memset(rec, 0, sizeof(sfs_file));
    rec->context = context;
    return rec;
}

static void free_record(sfs_file* rec) {
    if (!rec) return;
    smem_free(rec->path);
    smem_free(rec->replace_path);
    if (rec->owns_data) smem_free(rec->data);
    smem_free(rec);
}

int sfs_global_init() {
    sfs_ios_init_dirs();
    smutex_init(&g_files_mutex, 0);
    sfs_refresh_disks();
    for (auto& slot : g_files) slot.store(nullptr);
    FILE* std_streams[3] = {stderr, stdout, stdin};
    for (int i = 0; i < 3; i++) {
        sfs_file* rec = new_record(nullptr);
        if (rec) rec->stream = std_streams[i];
        g_may_block[SFS_STDERR - 1 + i].store(stream_may_block(std_streams[i]));
        g_files[SFS_STDERR - 1 + i].store(rec);
    }
    g_files_ready = 1;
    return 0;
}

int sfs_global_deinit() {
    if (g_files_ready) {
        smutex_destroy(&g_files_mutex);
        g_files_ready = 0;
    }
    // Only the standard-stream records; files still open stay as they are.
    for (int h = SFS_STDERR; h <= SFS_STDIN; h++) {
        sfs_file* rec = g_files[h - 1].exchange(nullptr);
        if (rec) {
            rec->stream = nullptr;
            free_record(rec);
        }
    }
    sfs_ios_deinit_dirs();
    return 0;
}

sfs_file* sfs_get_file(sfs_handle f) {
    if (f < 1 || f > SFS_MAX_FILES) return nullptr;
    return g_files[f - 1].load(std::memory_order_acquire);
}

static int is_real(const sfs_file* rec) {
    return rec->stream && rec->kind == SFS_FILE_REAL;
}

// Claims the first empty slot with a fresh record; -1 when none is free.
static int claim_slot(void* context) {
    if (!g_files_ready) return -1;
    sfs_file* rec = new_record(context);
    if (!rec) return -1;
    int slot = -1;
    smutex_lock(&g_files_mutex);
    for (int i = 0; i < SFS_MAX_FILES; i++) {
        if (!g_files[i].load(std::memory_order_relaxed)) {
            g_files[i].store(rec, std::memory_order_release);
            slot = i;
            break;
        }
    }
    smutex_unlock(&g_files_mutex);
    if (slot < 0) free_record(rec);
    return slot;
}

static void release_slot(int slot) {
    g_may_block[slot].store(0, std::memory_order_relaxed);
    sfs_file* rec = g_files[slot].exchange(nullptr, std::memory_order_acq_rel);
    free_record(rec);
}

// Names in "3:/" are the fixed names of the temporary folder.
static int is_temp_name(const char* name) {
    return name[0] == '3' && name[1] == ':' && name[2] == '/';
}

// fopen that refuses a symbolic link as the last name: a link planted under a
// fixed name must not redirect what is written there.
static FILE* open_no_follow(const char* path, const char* mode) {
    int plus = strchr(mode, '+') != nullptr, flags;
    switch (mode[0]) {
        case 'r':
            flags = plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            errno = EINVAL;
            return nullptr;
    }
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ELOOP) slog_printf("%s is a link: not opened\n", path);
        return nullptr;
    }
    FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

// A failed open's slot goes back with errno kept for the caller's report.
static sfs_handle open_fails(int slot, int err) {
    release_slot(slot);
    errno = err;
    return 0;
}

FILE* sfs_sys_fopen(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    // The C library reads its 'e' (O_CLOEXEC) among the few letters after
    // the first, so it goes right behind it.
    char with_e[32];
    const size_t len = strlen(mode);
    if (len == 0 || len + 2 > sizeof(with_e)) {
        FILE* f = fopen(path, mode);
        if (f) fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
        return f;
    }
    with_e[0] = mode[0];
    with_e[1] = 'e';
    memcpy(with_e + 2, mode + 1, len);  // the rest and its NUL
    return fopen(path, with_e);
}

sfs_handle sfs_open(void* context, const char* name, const char* mode) {
    if (!name || !mode) {
        errno = EINVAL;
        return 0;
    }
    if (opens_refused()) {
        errno = ECANCELED;
        return 0;
    }
    int slot = claim_slot(context);
    if (slot < 0) {
        errno = EMFILE;
        return 0;
    }
    // Held until the stream is in place: the end either finds it or has
    // begun before, and then the open is refused.
    std::lock_guard<std::recursive_mutex> hold(g_locks[slot]);
    if (opens_refused()) return open_fails(slot, ECANCELED);
    sfs_file* rec = g_files[slot].load();
    rec->path = sfs_make_filename(context, name, SFS_MAKE_REAL);
    if (!rec->path) return open_fails(slot, ENOMEM);
    sfs_handle archive;
    const char* member;
    if (sfs_tar_parse_path(rec->path, &archive, &member)) {
        void* data = nullptr;
        uint64_t size = 0;
        int r = sfs_tar_load_member(archive, member, &data, &size);
        if (r > 0) {
            rec->kind = SFS_FILE_MEMORY;
            rec->data = data;
            rec->owns_data = 1;
            rec->size = size;
            rec->position = 0;
            return (sfs_handle)slot + 1;
        }
        if (r < 0) return open_fails(slot, EIO);
    }
    // Opening a FIFO waits for its other end.
    struct stat st;
    if (stat(rec->path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) swait_check("open");
    rec->stream = is_temp_name(name) ? open_no_follow(rec->path, mode) : sfs_sys_fopen(rec->path, mode);
    if (!rec->stream) return open_fails(slot, errno);
    g_may_block[slot].store(stream_may_block(rec->stream), std::memory_order_relaxed);
    return (sfs_handle)slot + 1;
}

sfs_handle sfs_open_in_memory(void* context, void* block, size_t size) {
    int slot = claim_slot(context);
    if (slot < 0) return 0;
    sfs_file* rec = g_files[slot].load();
    rec->kind = SFS_FILE_MEMORY;
    rec->data = block;
    // The block's capacity bounds every access, so a size beyond it is cut.
    size_t capacity = smem_get_size(block);
    rec->size = (size == 0 || size > capacity) ? capacity : size;
    return (sfs_handle)slot + 1;
}

// Commits or discards the new file of sfs_open_for_replace; the stream is
// closed by then. 0 when what was asked happened.
static int finish_replace(sfs_file* rec, int ok, int commit) {
    if (commit && ok) {
        if (rename(rec->path, rec->replace_path) == 0) return 0;
        slog_printf("Can't replace %s: %s\n", rec->replace_path, strerror(errno));
    }
    unlink(rec->path);
    return commit ? -1 : 0;
}

// commit: -1 plain close, 0 discard a replacing file, 1 put it in place.
// Call with the slot held.
static int close_record(sfs_handle f, int commit) {
    sfs_file* rec = sfs_get_file(f);
    if (!rec) return 0;
    // Closed by the end already; the record stays for the calls still coming.
    if (rec->ended) return -1;
    int result = 0;
    int write_ok = 1;
    if (rec->stream) {
        if (rec->replace_path) {
            // The new file must be complete on disk before it takes the old one's name.
            write_ok = !ferror(rec->stream) && fflush(rec->stream) == 0 && fsync(fileno(rec->stream)) == 0;
        }
        result = fclose(rec->stream);
        rec->stream = nullptr;
    }
    if (rec->replace_path) {
        int r = finish_replace(rec, write_ok && result == 0, commit != 0);
        if (commit >= 0) result = r;
    }
    g_may_block[f - 1].store(0, std::memory_order_relaxed);
    g_files[f - 1].store(nullptr, std::memory_order_release);
    free_record(rec);
    return result;
}

int sfs_close(sfs_handle f) {
    // A plain close of a replacing handle keeps what was written.
    held h(f);
    sfs_file* rec = sfs_get_file(f);
    if (rec && rec->replace_path) return close_record(f, 1);
    return close_record(f, -1);
}

int sfs_close_replace(sfs_handle f, int commit) {
    held h(f);
    sfs_file* rec = sfs_get_file(f);
    if (!rec) return -1;
    if (!rec->replace_path) return sfs_close(f);
    return close_record(f, commit ? 1 : 0);
}

sfs_handle sfs_open_for_replace(void* context, const char* name) {
    if (!name) return 0;
    char* target = sfs_make_filename(context, name, SFS_MAKE_REAL);
    if (!target) return 0;
    struct stat st;
    int exists = lstat(target, &st) == 0;
    // A fixed name of the temporary folder replaces a link itself, never what it points to.
    if (exists && S_ISLNK(st.st_mode) && !is_temp_name(name)) {
        // Replace the file the link points to, not the link.
        char* real = realpath(target, nullptr);
        if (real) {
            smem_free(target);
            target = smem_strdup(real);
            free(real);
            if (!target) return 0;
        }
        exists = stat(target, &st) == 0;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, a pipe or a socket is written in place: a file renamed
        // over it would take the place of the node itself.
        smem_free(target);
        return sfs_open(context, name, "wb");
    }
    size_t len = strlen(target);
    char* tmp = (char*)smem_alloc(len + 48);
    if (!tmp) {
        smem_free(target);
        return 0;
    }
    static std::atomic<unsigned> counter;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        // A short name beside the target, not the target's name plus a
        // suffix: any name that fits the folder must be replaceable.
        const char* slash = strrchr(target, '/');
        int dir_len = slash ? (int)(slash - target) + 1 : 0;
        snprintf(tmp, len + 48, "%.*s" SFS_TEMP_MARK "%d-%u", dir_len, target, (int)getpid(),
                 counter.fetch_add(1));
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        smem_free(tmp);
        smem_free(target);
        return 0;
    }
    if (exists) fchmod(fd, st.st_mode & 07777);
    FILE* stream = fdopen(fd, "wb");
    int slot = stream ? claim_slot(context) : -1;
    if (slot < 0) {
        if (stream)
            fclose(stream);
        else
            close(fd);
        unlink(tmp);
        smem_free(tmp);
        smem_free(target);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> hold(g_locks[slot]);
    if (opens_refused()) {
        fclose(stream);
        unlink(tmp);
        smem_free(tmp);
        smem_free(target);
        release_slot(slot);
        return 0;
    }
    sfs_file* rec = g_files[slot].load();
    rec->stream = stream;
    rec->path = tmp;
    rec->replace_path = target;
    return (sfs_handle)slot + 1;
}

static size_t mem_read(sfs_file* rec, void* buf, size_t el_size, size_t count) {
    if (!rec->data || el_size == 0) return 0;
    size_t n;
    if (__builtin_mul_overflow(el_size, count, &n)) n = SIZE_MAX;
    if (rec->position >= rec->size) return 0;
    uint64_t left = rec->size - rec->position;
    size_t transfer = n > left ? (size_t)left : n;
    if (transfer && buf) memcpy(buf, (char*)rec->data + rec->position, transfer);
    rec->position += transfer;
    return transfer / el_size;
}

size_t sfs_read(void* buf, size_t el_size, size_t count, sfs_handle f) {
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec) return 0;
    if (is_real(rec)) {
        if (!buf || el_size == 0) return 0;
        return fread(buf, el_size, count, rec->stream);
    }
    return mem_read(rec, buf, el_size, count);
}

// Makes room for a memory file's new end; 0 on success, -1 when the block
// cannot grow (the file then stays as it was).
static int mem_reserve(sfs_file* rec, uint64_t end) {
    if (end <= smem_get_size(rec->data) && rec->data) return 0;
    uint64_t want;
    if (__builtin_add_overflow(end, (uint64_t)SFS_MEM_RESERVE, &want) || want > SIZE_MAX) return -1;
    void* block = smem_resize(rec->data, (size_t)want);
    if (!block) return -1;
    rec->data = block;
    return 0;
}

size_t sfs_write(const void* data, size_t el_size, size_t count, sfs_handle f) {
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec || !data) return 0;
    if (is_real(rec)) {
        size_t r = fwrite(data, el_size, count, rec->stream);
        if (r < count)
            slog_printf("fwrite( %d, %d, %d ) error: %s\n", (int)el_size, (int)count, (int)(f - 1),
                        strerror(errno));
        return r;
    }
    if (el_size == 0) return 0;
    size_t n;
    uint64_t end;
    if (__builtin_mul_overflow(el_size, count, &n) ||
        __builtin_add_overflow(rec->position, (uint64_t)n, &end))
        return 0;
    if (end > rec->size && rec->kind == SFS_FILE_MEMORY) {
        if (mem_reserve(rec, end) < 0) return 0;
        rec->size = end;
    }
    // Only inside the file: a kind-0 record without a stream never grows.
    if (end > rec->size) return 0;
    if (n && rec->data) memcpy((char*)rec->data + rec->position, data, n);
    rec->position = end;
    return n / el_size;
}

int sfs_seek(sfs_handle f, int64_t offset, int whence) {
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec) return sfs_get_file(f) ? -1 : 0;
    if (is_real(rec)) return fseeko(rec->stream, (off_t)offset, whence);
    int64_t base;
    switch (whence) {
        case 0:
            base = 0;
            break;
        case 1:
            base = (int64_t)rec->position;
            break;
        case 2:
            base = (int64_t)rec->size;
            break;
        default:
            return 0;
    }
    int64_t pos;
    // A position before the start is refused as fseek refuses it.
    if (__builtin_add_overflow(base, offset, &pos) || pos < 0) return -1;
    rec->position = (uint64_t)pos;
    return 0;
}

int sfs_is_open(sfs_handle f) {
    sfs_file* rec = sfs_get_file(f);
    return rec && !rec->ended ? 1 : 0;
}

// What a file holds from its position on, when it knows: a regular file or
// a memory file. -1 for anything else (a pipe, a device); -2 for a folder.
static int64_t size_from_position(sfs_file* rec) {
    if (!is_real(rec)) return rec->size > rec->position ? (int64_t)(rec->size - rec->position) : 0;
    struct stat st;
    if (fstat(fileno(rec->stream), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) return -2;
    if (!S_ISREG(st.st_mode)) return -1;
    int64_t pos = (int64_t)ftello(rec->stream);
    return pos >= 0 && st.st_size > pos ? st.st_size - pos : 0;
}

void* sfs_read_to_end(sfs_handle f, size_t max, size_t* size, int* error) {
    int ignored;
    if (!error) error = &ignored;
    *size = 0;
    *error = SFS_READ_FAILED;
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec) return nullptr;
    const int64_t known = size_from_position(rec);
    if (known == -2) return nullptr;
    // Without a size of its own, the file is read in pieces that double,
    // up to one byte past max to tell that there is more.
    if (max > SIZE_MAX - 1) max = SIZE_MAX - 1;
    const size_t limit = known >= 0 ? (size_t)known : max + 1;
    uint8_t* buf = nullptr;
    size_t n = 0, room = 0;
    do {
        size_t piece = room < 65536 ? 65536 : room;
        room = known >= 0 || limit - room <= piece ? limit : room + piece;
        uint8_t* grown = (uint8_t*)smem_resize(buf, room ? room : 1);
        if (!grown) {
            smem_free(buf);
            *error = SFS_READ_NO_MEMORY;
            return nullptr;
        }
        buf = grown;
        size_t want = room - n;
        size_t got = want ? sfs_read(buf + n, 1, want, f) : 0;
        n += got;
        if (got < want) break;
    } while (n < limit);
    if ((is_real(rec) && ferror(rec->stream)) || (known < 0 && n > max)) {
        smem_free(buf);
        if (known < 0 && n > max) *error = SFS_READ_TOO_LONG;
        return nullptr;
    }
    *error = 0;
    *size = n;
    return buf;
}

sfs_handle sfs_read_to_memory_file(sfs_handle f, size_t max, int* error) {
    size_t got = 0;
    void* block = sfs_read_to_end(f, max, &got, error);
    if (!block) return 0;
    if (got == 0) {
        smem_free(block);  // nothing came: an empty memory file
        block = nullptr;
    }
    sfs_handle h = sfs_open_in_memory(nullptr, block, got);
    if (!h) {
        smem_free(block);
        if (error) *error = SFS_READ_NO_MEMORY;
    }
    return h;
}

int64_t sfs_tell(sfs_handle f) {
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec) return 0;
    if (is_real(rec)) return (int64_t)ftello(rec->stream);
    return (int64_t)rec->position;
}

void sfs_rewind(sfs_handle f) {
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec) return;
    if (is_real(rec))
        fseeko(rec->stream, 0, SEEK_SET);
    else
        rec->position = 0;
}

int sfs_eof(sfs_handle f) {
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec) return 0;
    if (is_real(rec)) return feof(rec->stream);
    return rec->position >= rec->size ? 1 : 0;
}

int sfs_getc(sfs_handle f) {
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec) return 0;
    if (is_real(rec)) return getc(rec->stream);
    if (!rec->data || rec->position >= rec->size) return -1;
    return ((unsigned char*)rec->data)[rec->position++];
}

int sfs_putc(int c, sfs_handle f) {
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec) return -1;
    if (is_real(rec)) return fputc(c, rec->stream);
    if (!rec->data) return -1;
    if (rec->position >= rec->size) {
        if (rec->kind != SFS_FILE_MEMORY) return -1;
        uint64_t end = rec->position + 1;
        if (mem_reserve(rec, end) < 0) return -1;
        rec->size = end;
    }
    ((unsigned char*)rec->data)[rec->position++] = (unsigned char)c;
    return c;
}

int sfs_flush(sfs_handle f) {
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec) return sfs_get_file(f) ? -1 : 0;
    if (!is_real(rec)) return 0;
    return fflush(rec->stream);
}

int sfs_stream_error(sfs_handle f) {
    held h(f);
    return h.rec && is_real(h.rec) && ferror(h.rec->stream) ? 1 : 0;
}

int sfs_may_block(sfs_handle f) {
    return f >= 1 && f <= SFS_MAX_FILES && g_may_block[f - 1].load(std::memory_order_relaxed);
}

int sfs_path_may_block(void* context, const char* name) {
    char* path = name ? sfs_make_filename(context, name, SFS_MAKE_REAL) : nullptr;
    struct stat st;
    int r = path && stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    smem_free(path);
    return r;
}

int sfs_get_type(sfs_handle f) {
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec) return 0;
    return is_real(rec) ? 0 : 1;
}

void* sfs_get_data(sfs_handle f) {
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec || is_real(rec)) return nullptr;
    return rec->data;
}

uint64_t sfs_get_data_size(sfs_handle f) {
    held h(f);
    sfs_file* rec = h.rec;
    if (!rec) return 0;
    if (is_real(rec)) return rec->path ? sfs_get_file_size(rec->path, nullptr) : 0;
    return rec->size;
}

void sfs_set_user_data(sfs_handle f, int64_t value) {
    held h(f);
    sfs_file* rec = h.rec;
    if (rec) rec->user_value = value;
}

int64_t sfs_get_user_data(sfs_handle f) {
    held h(f);
    sfs_file* rec = h.rec;
    return rec ? rec->user_value : 0;
}

int sfs_write_varint(uint32_t value, sfs_handle f) {
    uint8_t buf[5];
    int n = 0;
    do {
        uint8_t b = value & 0x7F;
        value >>= 7;
        if (value) b |= 0x80;
        buf[n++] = b;
    } while (value);
    int written = (int)sfs_write(buf, 1, (size_t)n, f);
    return written == n ? n : -written;
}

uint32_t sfs_read_varint(int* count, sfs_handle f) {
    held h(f);
    if (!h.rec) {
        if (count) *count = 1;
        return 0;
    }
    uint32_t value = 0;
    int used = 0;
    int shift = 0;
    for (;;) {
        int c = sfs_getc(f);
        if (c < 0) {
            used = 0;
            break;
        }
        used++;
        // Groups past 32 bits have nowhere to go; a run of continuation bytes
        // still ends at the end of the file.
        if (shift < 32) value |= (uint32_t)(c & 0x7F) << shift;
        shift += 7;
        if (c < 128) break;
    }
    if (count) *count = used;
    return value;
}

// Ends one slot's stream; call with the slot held.
static void end_stream(int slot) {
    sfs_file* rec = g_files[slot].load(std::memory_order_acquire);
    if (!rec || rec->ended || !is_real(rec)) return;
    if (slot >= SFS_STDERR - 1) {
        // The standard streams stay open for the last words of the log.
        fflush(rec->stream);
        return;
    }
    if (rec->replace_path) {
        // A save cut short: the earlier file stays as it was.
        fclose(rec->stream);
        unlink(rec->path);
    } else {
        fflush(rec->stream);
        fclose(rec->stream);
    }
    rec->stream = nullptr;
    rec->ended = 1;
}

int sfs_end_streams(int timeout_ms) {
    t_ending_thread = 1;
    g_ending.store(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Slots busy with a call are come back to until the deadline: one
    // held for good must not keep the others from their turn.
    bool pending[SFS_MAX_FILES];
    int left = 0;
    for (int i = 0; i < SFS_MAX_FILES; i++) {
        // Standard input holds nothing to write (a reader may wait in it).
        pending[i] = i != SFS_STDIN - 1 && g_files[i].load(std::memory_order_acquire) != nullptr;
        left += pending[i];
    }
    for (;;) {
        for (int i = 0; i < SFS_MAX_FILES; i++) {
            if (!pending[i] || !g_locks[i].try_lock()) continue;
            end_stream(i);
            g_locks[i].unlock();
            pending[i] = false;
            left--;
        }
        if (!left || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
