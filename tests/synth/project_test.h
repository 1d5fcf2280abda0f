// Helpers for the project and module file tests: a test environment with
// the file layer, the log and the block-ID table; engines saved to and
// loaded from memory files; an independent walk over the blocks of a file;
// and a small builder of hand-made block streams.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"

namespace project_test {

using bytes = std::vector<uint8_t>;

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        stime_global_init();
        smem_global_init();
        sfs_global_init();
        slog_global_init("3:/project_test_log.txt");
        slog_set_switches(1, 0);
        ASSERT_EQ(corvid_block_ids_init(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(corvid_block_ids_deinit(), 0);
        slog_global_deinit();
        sfs_global_deinit();
        EXPECT_EQ(smem_get_usage(), 0u) << "blocks left behind";
        smem_global_deinit();
    }
};

inline std::string log_text() {
    char* t = slog_get_tail(nullptr, 1 << 22);
    std::string s = t ? t : "";
    smem_free(t);
    return s;
}

// The log written since a mark taken with log_text().size().
inline std::string log_since(size_t mark) {
    std::string s = log_text();
    return mark < s.size() ? s.substr(mark) : std::string();
}

// An engine with fixed values where corvid_init reads the clock.
inline corvid_engine* new_engine(uint32_t flags = 0, int rate = 44100) {
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL | CORVID_FLAG_OFFLINE | flags, rate, nullptr,
                nullptr, nullptr, nullptr, e);
    corvid_set_name(e, "2026-01-02 03-04");
    e->next_pattern_id = 0x1000;
    e->random_state = 12345;
    return e;
}

inline void free_engine(corvid_engine* e) {
    corvid_close(e);
    e->~corvid_engine();
    smem_free(e);
}

inline sfs_handle open_bytes(const bytes& b) {
    void* block = smem_alloc(b.empty() ? 1 : b.size());
    if (!b.empty()) memcpy(block, b.data(), b.size());
    sfs_handle f = sfs_open_in_memory(nullptr, block, b.size());
    if (b.empty()) sfs_seek(f, 0, SEEK_END);  // a one-byte block: nothing to read
    return f;
}

inline void close_bytes(sfs_handle f) {
    void* block = sfs_get_data(f);
    sfs_close(f);
    smem_free(block);
}

inline bytes take_bytes(sfs_handle f) {
    const uint8_t* d = (const uint8_t*)sfs_get_data(f);
    bytes b(d, d + sfs_get_data_size(f));
    close_bytes(f);
    return b;
}

inline bytes save(corvid_engine* e, uint32_t options = 0, int* result = nullptr) {
    sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
    int rv = corvid_save_proj_to_fd(f, options, e);
    if (result) *result = rv;
    EXPECT_TRUE(result || rv == 0);
    return take_bytes(f);
}

inline int load(const bytes& b, corvid_engine* e, uint32_t options = 0) {
    sfs_handle f = open_bytes(b);
    // An empty stream: the loader reads nothing.
    int rv = corvid_load_proj_from_fd(f, options, e);
    close_bytes(f);
    return rv;
}

struct Block {
    std::string id;
    bytes data;
    int32_t i32(size_t at = 0) const {
        int32_t v = 0;
        if (data.size() >= at + 4) memcpy(&v, data.data() + at, 4);
        return v;
    }
};

// The blocks after the 8-byte magic, read without the code under test.
inline std::vector<Block> blocks(const bytes& b) {
    std::vector<Block> out;
    size_t p = 8;
    while (p + 8 <= b.size()) {
        Block k;
        k.id.assign((const char*)&b[p], 4);
        uint32_t size;
        memcpy(&size, &b[p + 4], 4);
        p += 8;
        if (p + size > b.size()) break;
        k.data.assign(b.begin() + (long)p, b.begin() + (long)(p + size));
        p += size;
        out.push_back(k);
    }
    return out;
}

inline std::vector<std::string> ids(const std::vector<Block>& v) {
    std::vector<std::string> out;
    for (const Block& k : v) out.push_back(k.id);
    return out;
}

// Builds a block stream by hand.
struct Stream {
    bytes b;
    explicit Stream(const char* magic = "CRVD") {
        b.assign(8, 0);  // the magic, then four zero bytes
        memcpy(b.data(), magic, 4);
    }
    Stream& raw(const void* d, size_t n) {
        b.insert(b.end(), (const uint8_t*)d, (const uint8_t*)d + n);
        return *this;
    }
    Stream& blk(const char* id, const void* d, uint32_t n) {
        raw(id, 4);
        raw(&n, 4);
        if (n) raw(d, n);
        return *this;
    }
    Stream& i(const char* id, int32_t v) { return blk(id, &v, 4); }
    Stream& s(const char* id, const char* text) { return blk(id, text, (uint32_t)strlen(text) + 1); }
    Stream& e(const char* id) { return blk(id, nullptr, 0); }
    Stream& list(const char* id, std::vector<int32_t> v) {
        return blk(id, v.data(), (uint32_t)(v.size() * 4));
    }
    // A plain pattern record: lines x channels cells, all note `note`.
    Stream& pattern(int lines, int channels, int x = 0, std::vector<corvid_cell> cells = {}) {
        cells.resize((size_t)lines * channels);
        blk("PDTA", cells.data(), (uint32_t)(cells.size() * 8));
        i("PCHN", channels).i("PLIN", lines);
        uint8_t icon[32] = {1, 2, 3};
        blk("PICO", icon, 32);
        return i("PXXX", x).e("PEND");
    }
    Stream& clone(int parent, int x) { return i("PPAR", parent).i("PFFF", 1).i("PXXX", x).e("PEND"); }
    // A module record (exists) of a type, with input links.
    Stream& module(const char* type, const char* name, std::vector<int32_t> inputs = {}) {
        i("SFFF", PSYNTH_FLAG_EXISTS);
        char n[32] = {0};
        strncpy(n, name, 31);
        blk("SNAM", n, 32);
        if (type) s("STYP", type);
        list("SLNK", inputs);
        return *this;
    }
    Stream& end_module() { return e("SEND"); }
};

inline int count_modules(corvid_engine* e) {
    int n = 0;
    for (uint32_t i = 0; i < e->net->mods_num; i++)
        if (e->net->mods[i].flags & PSYNTH_FLAG_EXISTS) n++;
    return n;
}

inline int count_patterns(corvid_engine* e) {
    int n = 0;
    for (int i = 0; i < e->pattern_slots; i++)
        if (e->patterns[i]) n++;
    return n;
}

}  // namespace project_test
