// Shared inside the file layer only: slot access and the TAR member reader.
#pragma once
#include "base/sfs.h"

// The record behind a handle, or none for a number outside 1..256 or an empty slot.
sfs_file* sfs_get_file(sfs_handle f);

// 1 when the handle is a real file whose stream had a read or write error.
int sfs_stream_error(sfs_handle f);

// 1 when the path has the form "vfs<digits>:/<member>"; *archive and *member
// receive the handle and the member name. Says nothing about the archive.
int sfs_tar_parse_path(const char* path, sfs_handle* archive, const char** member);

// Looks for the member in the archive open as that handle. 1 and a new
// managed block (size in *size, may be 0 bytes) when found, 0 when not,
// -1 when it was found but could not be read.
int sfs_tar_load_member(sfs_handle archive, const char* member, void** data, uint64_t* size);

// Real path of a disk folder with the trailing '/' removed, in a managed
// block; none when the folder is unknown or does not resolve.
char* sfs_realpath(const char* path);
