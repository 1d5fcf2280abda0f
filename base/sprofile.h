// The profile: the engine's configuration store of string keys and values,
// loaded from a small text file (a key and its value per line) and saved by
// rewriting the loaded text, so comments, blank lines and order survive.
// A null profile argument means the process-wide default profile.
// Also the interface language ("en_US", "ru_RU") chosen at start-up.
#pragma once
#include <cstdint>

#include "base/sfs.h"
#include "base/sthread.h"

struct shash;

#define SPROFILE_KEY_MAX 1024
#define SPROFILE_VALUE_MAX 1024
#define SPROFILE_OPTION_MAX 255
#define SPROFILE_LOCK_TIMEOUT 1000

#define SPROFILE_KEY_REMOVED 1
// Set or removed since the load: the save rewrites its line; the lines of
// untouched keys are copied as they stand, comments and line ends included.
#define SPROFILE_KEY_CHANGED 2

struct sprofile_key {
    char* key;      // managed; null marks a free record
    char* value;    // managed; null after removal
    int32_t line;   // line of the loaded text holding the key; -1 when added since
    int32_t flags;  // SPROFILE_KEY_REMOVED, SPROFILE_KEY_CHANGED
};

struct sprofile {
    int32_t file_index;  // position in the profile file list; -1 when named by the caller or none found
    char* name;          // path of the profile file; empty when none was found
    char* text;          // the whole loaded file, kept for the save
    uint64_t text_size;
    sprofile_key* keys;  // managed array
    shash* key_table;    // key -> index of its record
    int32_t count;       // records in use
    uint8_t changed;
    srwlock lock;  // readers: gets and save; writers: set and remove
};

// The profile files tried by sprofile_load(null) and removed by
// sprofile_remove_files, ending with an empty entry (the application table's
// profile_files). The list must outlive its use.
void sprofile_set_files(const char* const* files);

int sprofile_init(sprofile* profile);
void sprofile_load(const char* path, sprofile* profile);
int sprofile_close(sprofile* profile);
const char* sprofile_get_str_value(const char* key, const char* default_value, sprofile* profile);
int32_t sprofile_get_int_value(const char* key, int32_t default_value, sprofile* profile);
int sprofile_set_str_value(const char* key, const char* value, sprofile* profile);
int sprofile_set_int_value(const char* key, int32_t number, sprofile* profile);
int sprofile_remove_key(const char* key, sprofile* profile);
void sprofile_add_key(const char* key, const char* value, int32_t line, sprofile* profile);
void sprofile_apply_options(const char* options, char delimiter, sprofile* profile);
int sprofile_save(sprofile* profile);
void sprofile_write_key(int32_t index, sfs_handle f, sprofile* profile);
void sprofile_remove_files();

// Interface language.
int slocale_global_init();
int slocale_global_deinit();
const char* slocale_get_lang();

// The system's preferred language, empty until known. The platform may fill
// it before the engine starts; otherwise slocale_global_init takes the first
// non-empty of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG.
extern char kestrel_system_lang[64];
// Fills kestrel_system_lang from the environment while it is empty: the first
// non-empty of LANGUAGE (its first ':' entry), LC_ALL, LC_MESSAGES, LANG.
void slocale_fill_system_lang();
