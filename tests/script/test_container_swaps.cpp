// A container removed under a built-in that works on it: another thread
// removes it while the built-in has gone offline (in a hold, or at a
// quiescent point) and makes a new container, which takes its number. The
// built-in finds it again by number and serial afterwards: it fails (a
// save leaves the old file as it was), and the new container keeps what it
// had. Each built-in is stopped where it goes offline by the reclamation's
// pause, which does the swap on another thread and returns.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/smem.h"
#include "script/tur_anim.h"
#include "script/tur_container_io.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

// What a container holds, as far as a built-in could change it.
struct Snapshot {
    int32_t type = -1, xsize = 0, ysize = 0;
    std::string bytes;
    std::map<std::string, std::pair<int32_t, int32_t>> props;
    std::vector<std::string> frames;  // type, sizes and packed bytes of each

    static Snapshot of(int32_t number, tur_vm* vm) {
        Snapshot s;
        const tur_container* c = tur_vm_get_container(number, vm);
        if (!c) return s;
        s.type = c->type;
        s.xsize = c->xsize;
        s.ysize = c->ysize;
        if (c->data) s.bytes.assign((const char*)c->data, (size_t)(c->size * g_tur_type_size[c->type]));
        if (const tur_container_ext* e = tur_ext(c)) {
            size_t n = 0;
            tur_symtab_item* items = tur_symtab_to_array(&e->props, &n);
            for (size_t i = 0; i < n; i++) s.props[items[i].name] = {items[i].type, items[i].val.i};
            smem_free(items);
            if (const tur_hdata* h = e->hdata)
                for (uint32_t i = 0; h->frames && i < h->frame_count; i++) {
                    const tur_anim_frame& f = h->frames[i];
                    std::ostringstream o;
                    o << f.type << ' ' << f.xsize << 'x' << f.ysize << ' ';
                    if (f.packed) o.write((const char*)f.packed, (std::streamsize)smem_get_size(f.packed));
                    s.frames.push_back(o.str());
                }
        }
        return s;
    }
    bool operator==(const Snapshot&) const = default;
};

// The container put in the removed one's place: 4 x 4 pixels of 0x5A5A5A5A,
// a property of its own and an animation of three frames, so that whatever
// a built-in writes into it, or reads from it into a file, shows.
int32_t make_stranger(tur_vm* vm) {
    tur_container* d = nullptr;
    int32_t n = tur_vm_new_container(-1, 4, 4, TUR_INT32, nullptr, vm, 0, 0, &d);
    if (n < 0) return n;
    for (int i = 0; i < 16; i++) ((int32_t*)d->data)[i] = 0x5A5A5A5A;
    tur_vm_set_prop(n, "evil", 0, 7, vm);
    if (tur_vm_new_anim(n, TUR_HDATA_ANIM, sizeof(tur_hdata), vm) != 0) return -1;
    tur_hdata* h = tur_vm_get_hdata(n, vm);
    h->frames = (tur_anim_frame*)smem_alloc(3 * sizeof(tur_anim_frame));
    memset(h->frames, 0, 3 * sizeof(tur_anim_frame));
    h->frame_count = 3;
    for (uint32_t i = 0; i < 3; i++)
        if (tur_vm_pack_container_frame(n, i, vm) != 0) return -1;
    tur_vm_set_prop(n, "frames", 0, 3, vm);
    return n;
}

// The program's thread stops where it first goes offline after setting
// armed = 1 (past the first `skip` such points; with the global "victim"
// -1, once it has made a container since); another thread then removes the victim (that global, or the
// newest container) and either puts a stranger in its place or only
// changes it (a resize, which keeps the container).
struct Swap {
    enum Kind { REPLACE, CHANGE };
    tur_vm* vm;
    Kind kind;
    int skip;
    std::thread::id program = std::this_thread::get_id();
    int64_t armed, victim_var;
    bool fired = false;
    uint32_t armed_at = 0;  // the newest serial when armed was first seen
    int32_t victim = -1, stranger = -1;
    Snapshot stranger_was;

    static Swap* current;

    Swap(Prog& p, Kind k, int skip_points = 0)
        : vm(p.vm), kind(k), skip(skip_points), armed(p.var("armed")), victim_var(p.var("victim")) {
        current = this;
        g_tur_qs_pause.store(pause);
    }
    ~Swap() {
        g_tur_qs_pause.store(nullptr);
        current = nullptr;
    }

    static void pause(tur_vm* vm) {
        Swap* s = current;
        if (!s || s->vm != vm || s->fired || std::this_thread::get_id() != s->program) return;
        if (s->armed < 0 || tur_var_load(vm->vars[s->armed]).i != 1) return;
        if (s->skip > 0) {
            s->skip--;
            return;
        }
        std::thread([s] { s->swap(); }).join();
    }

    // The newest container's serial and number (on a thread of its own:
    // the program's thread may be inside a hold).
    std::pair<uint32_t, int32_t> newest() {
        std::pair<uint32_t, int32_t> n{0, -1};
        for (uint32_t i = 0; i < vm->c_num; i++)
            if (const tur_container* c = tur_vm_get_container((int32_t)i, vm); c && c->serial > n.first)
                n = {c->serial, (int32_t)i};
        return n;
    }

    void swap() {
        tur_vm_reading section(vm);
        victim = victim_var >= 0 ? tur_var_load(vm->vars[victim_var]).i : -1;
        if (victim < 0) {
            auto [serial, number] = newest();
            if (!armed_at) armed_at = serial;
            if (serial == armed_at) return;
            victim = number;
        }
        fired = true;
        if (kind == CHANGE) {
            tur_vm_resize_container(victim, 10, 1, -1, 0, vm);
            return;
        }
        tur_vm_remove_container(victim, vm);
        stranger = make_stranger(vm);
        stranger_was = Snapshot::of(stranger, vm);
    }
};
Swap* Swap::current = nullptr;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct SwapCase {
    const char* what;
    std::string setup;  // ends with the victim chosen (-1: the newest container)
    std::string call;   // sets r where the built-in gives a result
    int32_t r;          // the result wanted
    const char* log;    // the line the failing call logs (null: none)
    std::string file;   // a file that stays as it was ("": none)
    int skip = 0;       // offline points the call passes before the swap
};

const std::string kSaved = ktest::sandbox_path("swap-saved");
const std::string kGif = ktest::sandbox_path("swap.gif");
const std::string kPng = ktest::sandbox_path("swap.png");

// Each call goes offline while it works on the victim: in a hold on the
// victim's record, or at a quiescent point.
const SwapCase kCases[] = {
    {"a container file is never written with another container's properties",
     "c = new(1048576, 1, INT8) clean(c, 1) set_prop(c, \"mine\", 1) victim = c",
     "r = save(c, \"" + kSaved + "\", FORMAT_TUROCONTAINER)", -1, "Container saving: container", kSaved},
    {"a GIF is never written with another container's frames",
     "c = new(300, 300, INT32) clean(c, 0xFF) create_anim(c) clone_frame(c) clone_frame(c) victim = c",
     "r = save(c, \"" + kSaved + "\", FORMAT_GIF)", -1, "GIF saving: container", kSaved},
    {"a packed frame never goes into another container's frames",
     "c = new(300, 300, INT32) clean(c, 0xFF) create_anim(c) victim = c", "r = pack_frame(c)", -1,
     "Frame packing: container", ""},
    {"strcat never grows another container",
     "d = new(70000, 1, INT8) clean(d, 97) s = new(8, 1, INT8) clean(s, 98) victim = d", "strcat(d, s)", 0,
     "strcat(): container", ""},
    {"sort_triangles3d never writes another container's triangles",
     "v = new(8, 1, FLOAT32) clean(v, 0) t = new(8 * 9000, 1, INT32) clean(t, 0) victim = t",
     "sort_triangles3d(v, t)", 0, "sort_triangles3d(): container", ""},
    {"a conversion never goes on with another container", "c = new(1048576, 1, INT8) victim = c",
     "r = convert_type(c, FLOAT32)", 0, nullptr, ""},
    {"a resize never goes on with another container", "c = new(1048576, 1, INT8) victim = c",
     "r = resize(c, 2000, 600)", 0, nullptr, ""},
    {"a GIF's frames never go into another container",
     "g = new(8, 8, INT32) clean(g, 0xFF) create_anim(g) clone_frame(g) g[0] = 1 pack_frame(g) "
     "save(g, \"" +
         kGif + "\", FORMAT_GIF) remove(g) victim = -1",
     "r = load(\"" + kGif + "\")", -1, "GIF loading: container", ""},
    {"print stops when its font image goes between two glyphs",
     "s = new(64, 16) set_screen(s) clear() victim = get_font(65)", "print(\"ABC\", 0, 0, WHITE)", 0,
     "print(): container", "", 2},
    {"a PNG's file format never goes to another container",
     "g = new(300, 300, INT32) clean(g, 0x123456) save(g, \"" + kPng +
         "\", FORMAT_PNG) remove(g) victim = -1",
     "r = load(\"" + kPng + "\")", -1, "PNG loading: container", ""},
};

}  // namespace

TEST(ContainerSwaps, TheCallFailsAndTheNewContainerKeepsWhatItHad) {
    for (const SwapCase& k : kCases) {
        SCOPED_TRACE(k.what);
        if (!k.file.empty()) put(k.file, "the file before");
        Prog p("armed = 0 victim = -1 r = 0 " + k.setup + " armed = 1 " + k.call + " armed = 0");
        ASSERT_EQ(p.rc, 0) << p.error();
        Swap swap(p, Swap::REPLACE, k.skip);
        ASSERT_TRUE(p.run()) << p.log();
        ASSERT_TRUE(swap.fired);
        ASSERT_GE(swap.stranger, 0);
        ASSERT_EQ(swap.stranger, swap.victim) << "the new container takes the removed one's number";
        EXPECT_EQ(p.get("r").i, k.r);
        EXPECT_TRUE(Snapshot::of(swap.stranger, p.vm) == swap.stranger_was);
        if (k.log) {
            EXPECT_NE(p.log().find(k.log), std::string::npos) << p.log();
        }
        if (!k.file.empty()) {
            const std::string now = slurp(k.file);
            EXPECT_TRUE(now == "the file before") << now.size() << " bytes, from " << now.substr(0, 12);
        }
    }
}

// A container only changed (resized) while its data is written is still the
// container saved: the file holds the data as it was found and its own
// properties.
TEST(ContainerSwaps, AChangedContainerIsStillSaved) {
    put(kSaved, "the file before");
    Prog p(
        "armed = 0 c = new(1048576, 1, INT8) clean(c, 1) set_prop(c, \"mine\", 1) victim = c armed = 1 "
        "r = save(c, \"" +
        kSaved + "\", FORMAT_TUROCONTAINER) armed = 0");
    ASSERT_EQ(p.rc, 0) << p.error();
    {
        Swap swap(p, Swap::CHANGE);
        ASSERT_TRUE(p.run()) << p.log();
        ASSERT_TRUE(swap.fired);
    }
    EXPECT_EQ(p.get("r").i, 0) << p.log();
    int32_t back = tur_vm_load_container(kSaved.c_str(), 0, 0, p.vm);
    ASSERT_GE(back, 0);
    const tur_container* b = tur_vm_get_container(back, p.vm);
    ASSERT_EQ(b->size, 1048576u);
    EXPECT_EQ(std::string((const char*)b->data, 1048576), std::string(1048576, '\1'));
    EXPECT_EQ(tur_vm_get_prop_int(back, "mine", p.vm), 1);
}
