// A compact list of short strings, each with an attribute 0..127, kept in one
// byte buffer with an index of offsets; stored in "KSTRLIST" files.
#pragma once
#include <cstdint>

// Item layout in data: attribute byte (attribute | 0x80), text, zero byte.
// Sorting and moving change only the index.
struct slist {
    char* data;         // managed block, power-of-two size
    uint32_t used;      // bytes of data in use
    uint32_t* offsets;  // managed block: offset of each item's attribute byte, in list order
    uint32_t count;
    int32_t selected;  // -1 for none
    int32_t scroll_offset;
};

void slist_init(slist* list);
void slist_deinit(slist* list);
void slist_reset(slist* list);
uint32_t slist_get_count(const slist* list);
int slist_add_item(const char* text, int attribute, slist* list);
void slist_delete_item(int index, slist* list);
void slist_move_item(int from, int to, slist* list);
const char* slist_get_item(int index, const slist* list);
int slist_get_attr(int index, const slist* list);
void slist_sort(slist* list);
int slist_save(const char* path, const slist* list);
int slist_load(const char* path, slist* list);
