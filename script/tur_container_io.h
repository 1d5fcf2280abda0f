// Containers to and from files: the "turoCONT" chunk file, loading any file
// (images, sounds, container files, raw bytes) into a new container, and
// saving a container as raw bytes, sound, image or container file.
#pragma once
#include <cstdint>

#include "base/sfs.h"

struct tur_vm;
struct tur_container;

// Load flags.
#define LOAD_FIRST_FRAME 1
#define LOAD_AS_RAW 2
#define LOAD_AUTOROTATE 4

// Save options.
#define JPEG_H1V1 128
#define JPEG_H2V1 256
#define JPEG_H2V2 384
#define JPEG_TWOPASS 1024
#define GIF_GRAYSCALE 1
#define GIF_DITHER 4

// The most read from a stream that waits for its other end (a pipe, a
// FIFO), which is read whole before a loader looks at it.
#define TUR_LOAD_STREAM_MAX (256u << 20)

// New container from a file: with a name and handle 0 the file is opened and
// closed here; a given handle is read from its start and left open. -1 when
// nothing could be loaded. The caller holds no container pointer: opening
// and reading a pipe or FIFO waits.
int32_t tur_vm_load_container(const char* name, sfs_handle f, int32_t flags, tur_vm* vm);
// 0 or -1. A file opened here by name is written beside the old one and
// put in its place only when the whole save succeeded. A pipe or FIFO gets
// the file saved in memory first, written out with nothing held (a program
// thread goes offline for it).
int32_t tur_vm_save_container(int32_t number, const char* name, sfs_handle f, int32_t format, int32_t options,
                              tur_vm* vm);

// Bytes between the handle's position and the end of its file (the
// position is kept): what a declared size is checked against.
uint64_t tur_file_bytes_left(sfs_handle f);

// Container file.
int tur_cont_write_chunk_header(uint64_t size, const char* name, sfs_handle f);
uint64_t tur_vm_hdata_size(int32_t number, tur_vm* vm);
uint64_t tur_vm_write_hdata(int32_t number, sfs_handle f, tur_vm* vm);
uint64_t tur_vm_read_hdata(int32_t number, sfs_handle f, tur_vm* vm);
// The whole file: 0 or -1; and the reader: the new container or -1.
int32_t tur_cont_save(int32_t number, sfs_handle f, tur_vm* vm);
int32_t tur_cont_load(sfs_handle f, tur_vm* vm);
