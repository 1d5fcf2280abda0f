// The file layer: one process-wide table of open files (real files and memory
// files) addressed by small handles, virtual disks "1:/", "2:/", "3:/", TAR
// members as files, and the folder and file operations built on top.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>

// 1..256 (slot + 1); 0 means no file.
typedef uint32_t sfs_handle;

#define SFS_MAX_FILES 256
// Fixed handles of the standard streams, open from sfs_global_init on.
#define SFS_STDERR 254
#define SFS_STDOUT 255
#define SFS_STDIN 256

#define SFS_FILE_REAL 0
#define SFS_FILE_MEMORY 1

// One open handle. A record is a real file when it has a stream and kind 0;
// everything else is handled as a memory file.
struct sfs_file {
    char* path;          // resolved real path; none for memory files and std streams
    FILE* stream;        // none for memory files
    void* context;       // stored only
    int32_t kind;        // SFS_FILE_REAL or SFS_FILE_MEMORY
    void* data;          // memory file bytes (a managed block)
    uint8_t owns_data;   // data is freed at close
    uint64_t position;   // memory file read/write position
    uint64_t size;       // memory file length
    int64_t user_value;  // sfs_set_user_data / sfs_get_user_data
    char* replace_path;  // sfs_open_for_replace: the file this one replaces at close
    uint8_t ended;       // closed by sfs_end_streams: every call on it fails
};

// Start-up and shut-down.
int sfs_global_init();
int sfs_global_deinit();
int sfs_ios_init_dirs();
int sfs_ios_deinit_dirs();
const char* sfs_get_docs_dir();
const char* sfs_get_appsupport_dir();
const char* sfs_get_caches_dir();
const char* sfs_get_temp_dir();
const char* sfs_get_resources_dir();
void sfs_refresh_disks();
// The disk list: on this platform exactly one disk, "/".
int sfs_get_disk_count();
const char* sfs_get_disk_name(int index);
// Name of the application's own folder inside the configuration folder;
// "Lumen Weave" until set. Takes effect at the next sfs_ios_init_dirs.
void sfs_set_app_name(const char* name);

// Paths. Results are managed blocks that the caller frees.
#define SFS_MAKE_REAL 1
char* sfs_make_filename(void* context, const char* path, uint32_t flags);
// Called with every name the file layer is about to use (each one passes
// sfs_make_filename to become a real path), so that a layer above can
// check who hands names in. Installed once; null: none.
typedef void (*sfs_name_hook)(const char* name);
void sfs_set_name_hook(sfs_name_hook hook);
char* sfs_get_filename_path(const char* path);
const char* sfs_get_filename_without_dir(const char* path);

// The process's end: from here on no stream takes a write and no file
// opens, except on the calling thread (which may still write what the end
// keeps); each open stream is flushed and closed under its lock, so a call
// in progress finishes first, and a save cut short is dropped with its
// earlier file kept; the standard streams are flushed. A stream whose lock
// is not free by timeout_ms (a thread is held in a call on it) is skipped.
// The number of streams skipped.
int sfs_end_streams(int timeout_ms);

// Opening and closing.
// fopen whose descriptor is close-on-exec: no program started later (the
// URL opener, the browser it runs) inherits the file. The engine's fopen
// calls go through here; its open() calls ask for O_CLOEXEC themselves.
FILE* sfs_sys_fopen(const char* path, const char* mode);
sfs_handle sfs_open(void* context, const char* name, const char* mode);
sfs_handle sfs_open_in_memory(void* context, void* block, size_t size);
int sfs_close(sfs_handle f);
// 1 when f names an open file (real or memory), else 0.
int sfs_is_open(sfs_handle f);

// Saving a whole file safely: the handle writes a new file beside the target;
// sfs_close_replace(f, 1) renames it over the target (0 on success), with
// commit 0 (or after a failed write) the new file is removed and the old one
// stays as it was. A target that is not a regular file (a device, a pipe) is
// opened for writing in place.
sfs_handle sfs_open_for_replace(void* context, const char* name);
int sfs_close_replace(sfs_handle f, int commit);

// Per-handle operations; any number is accepted (invalid: see each result).
size_t sfs_read(void* buf, size_t el_size, size_t count, sfs_handle f);
size_t sfs_write(const void* data, size_t el_size, size_t count, sfs_handle f);
int sfs_seek(sfs_handle f, int64_t offset, int whence);
int64_t sfs_tell(sfs_handle f);
void sfs_rewind(sfs_handle f);
int sfs_eof(sfs_handle f);
int sfs_getc(sfs_handle f);
int sfs_putc(int c, sfs_handle f);
int sfs_flush(sfs_handle f);
int sfs_get_type(sfs_handle f);
// 1 when calls on the stream may wait as long as its other end decides (a
// pipe, a FIFO, a terminal, a socket, a device); every such call passes
// swait_check.
int sfs_may_block(sfs_handle f);
// 1 when opening the path may wait (an existing FIFO or device).
int sfs_path_may_block(void* context, const char* name);
void* sfs_get_data(sfs_handle f);
uint64_t sfs_get_data_size(sfs_handle f);
void sfs_set_user_data(sfs_handle f, int64_t value);
int64_t sfs_get_user_data(sfs_handle f);
// Everything from f's position to its end, in a new managed block that the
// caller frees (*size bytes of it hold the data). A regular file or a
// memory file is read at the size it has; anything else (a pipe, a
// device) in pieces until its end, and refused when more than max bytes
// come. Null on failure, with its reason in *error (when given).
#define SFS_READ_FAILED 1    // a read error, or a folder
#define SFS_READ_TOO_LONG 2  // more than max bytes
#define SFS_READ_NO_MEMORY 3
void* sfs_read_to_end(sfs_handle f, size_t max, size_t* size, int* error);
// The same read into a memory file of its own, for code that seeks (0 on
// failure, with its reason in *error). Its block is the caller's: freed
// (sfs_get_data) after the file is closed.
sfs_handle sfs_read_to_memory_file(sfs_handle f, size_t max, int* error);

// Names of the temporary files that saves write beside their targets begin
// with this mark, then "<process id>-": no user's file takes it by chance.
#define SFS_TEMP_MARK ".kestrel-tmp-"

// Variable-length unsigned numbers, seven bits a byte, low group first.
int sfs_write_varint(uint32_t value, sfs_handle f);
uint32_t sfs_read_varint(int* count, sfs_handle f);

// Folder listing. The caller clears the record, sets flags, path (ending in
// "/") and mask, calls sfs_find_first, then sfs_find_next, and always
// sfs_find_close.
#define SFS_FIND_SIZE 1
struct sfs_find_info {
    uint32_t flags;
    const char* path;  // replaced by the resolved path during a listing
    const char* mask;  // "wav/ogg/mp3", or none for every file
    char name[4096];
    uint32_t is_folder;
    uint64_t size;
    DIR* dir;
    struct dirent* entry;
    char folder[4096];   // any folder path the system takes (PATH_MAX)
    uint8_t path_owned;  // path is the layer's resolved copy
};

int sfs_find_first(sfs_find_info* info);
int sfs_find_next(sfs_find_info* info);
void sfs_find_close(sfs_find_info* info);
int sfs_check_mask(const char* name, const char* mask);

// File-system operations on virtual or real paths.
int sfs_remove(const char* path);
int sfs_remove_file(const char* path);
int sfs_rename(const char* from, const char* to);
int sfs_mkdir(const char* path, uint32_t mode);
uint64_t sfs_get_file_size(const char* path, int* error);
int sfs_copy_file(const char* to, const char* from);
void sfs_remove_prefixed_files(const char* prefix);
