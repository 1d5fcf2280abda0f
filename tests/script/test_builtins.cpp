// Built-ins called from compiled programs, one table row per behaviour:
// container management, math and random numbers, text conversions and the
// format language, files and streams. Values are read back from the
// program's globals; a text expectation names a variable that holds a
// container number and compares the container's bytes.
#include <cstdio>
#include <fstream>

#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

// Compiles short scripts, runs them on a VM and compares the globals they leave with expected
// cells and bytes. Most behaviours are rows of the three tables, which run_table feeds through a
// Prog one at a time; results are read only after a successful run. The separate tests cover what
// a fixed row can't hold: paths made at run time, captured standard output, and a random sequence
// computed in C++. The environment registered here is set up before any test runs, and its pointer
// is kept only to make the registration happen at start-up.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

// The cell carries a type as well as a value, so a row can tell the integer 2 from the float 2.0.
struct Want {
    const char* var;
    tur_vm_cell value;
};
struct Text {
    const char* var;
    // The container's whole data, including zeros after the text. A value with zeros in it is
    // built with an explicit length, since a plain literal would end at the first one.
    std::string bytes;
};

// A row may check cells, bytes or both. text defaults to empty, so rows with numbers alone leave
// it out.
struct Case {
    const char* what;
    const char* src;
    std::vector<Want> want;
    std::vector<Text> text = {};
};

// Returns a marker instead of failing when the variable holds no usable container, so the mismatch
// shows up in the comparison of the row. A float cell is refused even if its bits happen to match
// a container number.
std::string bytes_of(Prog& p, const char* var) {
    tur_vm_cell c = p.get(var);
    tur_container* k = tur_vm_get_container(c.i, p.vm);
    if (c.type != TUR_CELL_INT || !k || !k->data) return "<no container>";
    // size counts elements, so it is scaled by the element size to get bytes.
    return std::string((const char*)k->data, (size_t)(k->size * (uint64_t)g_tur_type_size[k->type]));
}

using S = std::string;

// Counts are cut to what fits: copying six elements to offset 8 of ten writes only d[8] and d[9],
// and clean(c, 7, 5, 100) stops at c[9]. Conversion to a narrower integer keeps the low bits, so
// 300.7 becomes 300 - 256 = 44 as INT8, while COPY_CLIPPING turns 40000 into 32767 as INT16. In
// the steps row, a source step of -1 from s[9] copies one element and leaves d[1] at 5. The packed
// data starts with a header: bytes 0 and 8 give the sizes, both 100 here.
const Case kContainers[] = {
    {"new: defaults, sizes and zeroed data",
     "a = new() t = get_type(a) s = get_size(a) b = new(4, 2, FLOAT32) bs = get_size(b) be = get_esize(b) "
     "c = new(3, 3, INT16) z = c[0] + c[8] x0 = new(0, 1) xt = new(1, 1, 6) xn = new(1, 1, -1) p = new(2, 2, "
     "32) "
     "pt = get_type(p)",
     {{"t", ci(TUR_INT32)},
      {"s", ci(1)},
      {"bs", ci(8)},
      {"be", ci(4)},
      {"z", ci(0)},
      {"x0", ci(-1)},
      {"xt", ci(-1)},
      {"xn", ci(-1)},
      {"pt", ci(TUR_INT32)}}},
    {"copy: counts, offsets, steps and conversions",
     "d = new(10, 1, INT16) s = new(6, 1, INT16) clean(d, 9) i = 0 while i < 6 { s[i] = i + 1 i + 1 } "
     "r1 = copy(d, s) d5 = d[5] d6 = d[6] clean(d, 9) r2 = copy(d, s, 8) d8 = d[8] d9 = d[9] "
     "f = new(2, 1, FLOAT32) f[0] = 1.9 f[1] = -1.9 g = new(2, 1, INT16) copy(g, f) g0 = g[0] g1 = g[1] "
     "f[0] = 40000.0 copy(g, f, 0, 0, 1, 1, 1, COPY_CLIPPING) c0 = g[0] copy(g, f, 0, 0, 1) w0 = g[0] "
     "e = new(6, 1, INT8) clean(e) copy(e, s, 0, 0, 3, 2, 1) e0 = e[0] e1 = e[1] e2 = e[2] e4 = e[4] "
     "bad1 = copy(d, s, 10) bad2 = copy(d, s, 0, 0, 0) bad3 = copy(d, 12345) bad4 = copy(d, s, 0, 6) "
     "st = copy(d, s, 0, 0, -1, 0, 0)",
     {{"r1", ci(0)},
      {"d5", ci(6)},
      {"d6", ci(9)},
      {"r2", ci(0)},
      {"d8", ci(1)},
      {"d9", ci(2)},
      {"g0", ci(1)},
      {"g1", ci(-1)},
      {"c0", ci(32767)},
      {"w0", ci((int16_t)40000)},
      {"e0", ci(1)},
      {"e1", ci(0)},
      {"e2", ci(2)},
      {"e4", ci(3)},
      {"bad1", ci(-1)},
      {"bad2", ci(-1)},
      {"bad3", ci(-1)},
      {"bad4", ci(-1)},
      {"st", ci(0)}}},
    // A step of -1 is 2^64 - 1: one element fits, and the source's own
    // limit must not widen the count again (it once ran below d[0]).
    {"copy: steps whose products wrap",
     "d = new(10, 1, INT32) clean(d, 5) s = new(10, 1, INT32) clean(s, 7) r = copy(d, s, 2, 0, 8, -1, 3) "
     "d1 = d[1] d2 = d[2] d3 = d[3] r2 = copy(d, s, 0, 9, 5, 1, -1) d0 = d[0] dd1 = d[1]",
     {{"r", ci(0)},
      {"d1", ci(5)},
      {"d2", ci(7)},
      {"d3", ci(5)},
      {"r2", ci(0)},
      {"d0", ci(7)},
      {"dd1", ci(5)}}},
    {"resize, rotate, convert_type and clean",
     "a = new(4, 2, INT8) i = 0 while i < 8 { a[i] = i + 1 i + 1 } r = resize(a, 2, 2) a3 = a[3] ax = "
     "get_xsize(a) "
     "n = resize(a, -1, -1, -1) bad = resize(a, 0, 1) badt = resize(a, 1, 1, 7) "
     "p = new(2, 1, INT32) p[0] = 0 p[1] = 100 resize(p, 3, 1, -1, RESIZE_INTERP2) p1 = p[1] "
     "q = new(3, 2, INT32) i = 0 while i < 6 { q[i] = i i + 1 } rotate(q, 1) qx = get_xsize(q) qy = "
     "get_ysize(q) "
     "k = new(1, 1, INT8) k[0] = -1 convert_type(k, INT32) kt = get_type(k) k0 = k[0] "
     "m = new(1, 1, FLOAT32) m[0] = 300.7 convert_type(m, INT8) m0 = m[0] cb = convert_type(m, 9) "
     "c = new(10, 1, INT32) clean(c, 0) clean(c, 7, 5, 100) c4 = c[4] c5 = c[5] c9 = c[9] "
     "cf = new(2, 1, FLOAT32) clean(cf, 2.5) cf1 = cf[1] clean(c, 3.9) c0 = c[0]",
     {{"r", ci(0)},
      {"a3", ci(4)},
      {"ax", ci(2)},
      {"n", ci(0)},
      {"bad", ci(2)},
      {"badt", ci(2)},
      {"p1", ci(49)},
      {"qx", ci(2)},
      {"qy", ci(3)},
      {"kt", ci(TUR_INT32)},
      {"k0", ci(-1)},
      {"m0", ci(44)},
      {"cb", ci(2)},
      {"c4", ci(0)},
      {"c5", ci(7)},
      {"c9", ci(7)},
      {"cf1", cf(2.5f)},
      {"c0", ci(3)}}},
    {"flags and properties",
     "a = new() set_flags(a, 8 | 16) reset_flags(a, 8) f = get_flags(a) "
     "g1 = get_prop(a, \"x\", 7) set_prop(a, \"x\", 1.5) g2 = get_prop(a, \"x\", 7) remove_prop(a, \"x\") "
     "g3 = get_prop(a, \"x\", 7) set_prop(a, \"y\", 3) set_prop(a, \"z\", 4) l = get_proplist(a) ln = "
     "get_size(l) "
     "remove_proplist(l) remove_props(a) g4 = get_prop(a, \"y\") none = get_proplist(a)",
     {{"f", ci(16)},
      {"g1", ci(7)},
      {"g2", cf(1.5f)},
      {"g3", ci(7)},
      {"ln", ci(2)},
      {"g4", ci(0)},
      {"none", ci(-1)}}},
    {"clone is independent; remove_with_alpha",
     "a = new(2, 1) a[0] = 5 a.p = 1 b = clone(a) b[0] = 6 b.p = 2 a0 = a[0] ap = a.p bp = b.p "
     "c = new() remove_with_alpha(c) gone = get_size(c)",
     {{"a0", ci(5)}, {"ap", ci(1)}, {"bp", ci(2)}, {"gone", ci(0)}}},
    {"zlib_pack and zlib_unpack",
     "a = new(100, 100, INT32) p = zlib_pack(a) h0 = p[0] h8 = p[8] h16 = p[16] pt = get_type(p) "
     "u = zlib_unpack(p) ux = get_xsize(u) uy = get_ysize(u) ut = get_type(u) u9 = u[9999] "
     "s = new(32, 1, INT8) bad = zlib_unpack(s) "
     "t = \"some text some text some text\" pt2 = zlib_unpack(zlib_pack(t, 9)) same = strcmp(t, pt2)",
     {{"h0", ci(100)},
      {"h8", ci(100)},
      {"h16", ci(2)},
      {"pt", ci(TUR_INT8)},
      {"ux", ci(100)},
      {"uy", ci(100)},
      {"ut", ci(TUR_INT32)},
      {"u9", ci(0)},
      {"bad", ci(-1)},
      {"same", ci(0)}}},
    // Wide to float: the 32 bits sign-extended and read as a double, so a
    // positive value is a denormal that rounds to +0 and a negative one a NaN
    // whose payload survives the rounding. Wide to integer: the float widened
    // to double, whose low 32 bits hold the float's lowest mantissa bits.
    {"reinterpret_type",
     "a = reinterpret_type(1.0, 0, 32) b = reinterpret_type(0x3F800000, 1, 32) c = reinterpret_type(1, 1, "
     "64) "
     "n = reinterpret_type(-1, 1, 64) w = reinterpret_type(0x3F800001, 0, 64) d = reinterpret_type(5, 1)",
     {{"a", ci(0x3F800000)},
      {"b", cf(1.0f)},
      {"c", cf(0.0f)},
      {"n", cbits(0xFFFFFFFFu)},
      {"w", ci(0x20000000)},
      {"d", ci(1)}}},
    {"copy_and_resize",
     "s = new(2, 1, INT32) s[0] = 0 s[1] = 32767 d = new(3, 1, INT32) r = copy_and_resize(d, s, "
     "RESIZE_INTERP2) "
     "d1 = d[1] d2 = d[2] f = new(3, 1, FLOAT32) bad = copy_and_resize(f, s)",
     {{"r", ci(0)}, {"d1", ci(16382)}, {"d2", ci(32765)}, {"bad", ci(-1)}}},
};

// Edge values: abs(-2147483648) has no positive int32 and stays as it is, floor(3000000000.0)
// stops at INT32_MAX, and mod keeps the sign of the dividend. rand takes bits 16 to 30 of a linear
// congruential state. From seed 0 the first state is 12345, whose upper bits are 0; the next is
// 3554416254, which gives 54236 & 0x7FFF = 21468. In the xoshiro row, 9 INT32 or 10 INT8 elements
// don't make a generator, so the data must stay 3; the real sequence is checked in
// Xoshiro256Sequence.
const Case kMath[] = {
    {"functions and their types",
     "a = abs(-5) b = abs(-2.5) c = ceil(1.2) d = floor(-1.2) e = mod(-7, 3) f = sqrt(16) g = pow(2, 10) "
     "h = atan2(0, 1) i = exp2(3) j = abs(-2147483648) k = log2(8) l = floor(3000000000.0)",
     {{"a", ci(5)},
      {"b", cf(2.5f)},
      {"c", ci(2)},
      {"d", ci(-2)},
      {"e", cf(-1.0f)},
      {"f", cf(4.0f)},
      {"g", cf(1024.0f)},
      {"h", cf(0.0f)},
      {"i", cf(8.0f)},
      {"j", ci(INT32_MIN)},
      {"k", cf(3.0f)},
      {"l", ci(INT32_MAX)}}},
    {"rand and rand_seed",
     "a = rand() b = rand() rand_seed(0) c = rand() rand_seed(7) d = rand()",
     {{"a", ci(0)},
      {"b", ci(21468)},
      {"c", ci(0)},
      {"d", ci((int32_t)(((7u * 1103515245u + 12345u) >> 16) & 0x7FFF))}}},
    {"xoshiro256",
     "g = xoshiro256_new() xoshiro256_next(g) a = g[0] b = g[1] xoshiro256_next(g) c = g[0] "
     "xoshiro256_seed(g, 0x12345678) xoshiro256_next(g) a2 = g[0] b2 = g[1] "
     "s = new(9, 1, INT32) clean(s, 3) xoshiro256_next(s) s0 = s[0] "
     "t = new(10, 1, INT8) clean(t, 3) xoshiro256_next(t) t0 = t[0]",
     {{"s0", ci(3)}, {"t0", ci(3)}}},
};

// Several rows fix results that look odd. "12a" gives 169, because the letter counts as its code
// minus '0': 12 x 10 + 49. "4294967297" wraps to 1, and "#FF0000" puts red in the lowest byte. In
// num_to_str, an offset past the text fills the gap with spaces. In sprintf, "%hd" turns 70000
// into 70000 - 65536 = 4464, "%c" keeps the low byte of 0x141, "%40d" stops at 31 characters and
// "%10s" ignores its width. sprintf2 returns the end position, not the length: offset 2 plus
// "12345" gives 7.
const Case kText[] = {
    {"str_to_num",
     "a = str_to_num(\"#FF0000\") b = str_to_num(\"-0x10\") c = str_to_num(\"1.5\") d = str_to_num(\"-2.5\") "
     "e = str_to_num(\"0b101\") s = new(1, 1, INT8) s[0] = 0 f = str_to_num(s) g = str_to_num(\"12\", 0, 1) "
     "h = str_to_num(\"12a\") i = str_to_num(\"-\") j = str_to_num(\"#\") k = str_to_num(\"7 8\", 2) "
     "z = \"45x6\" z[2] = 0 l = str_to_num(z) m = str_to_num(\"4294967297\")",
     {{"a", ci(255)},
      {"b", ci(-16)},
      {"c", cf(1.5f)},
      {"d", cf(-2.5f)},
      {"e", ci(5)},
      {"f", ci(0)},
      {"g", ci(1)},
      {"h", ci(169)},
      {"i", ci(0)},
      {"j", ci(0)},
      {"k", ci(8)},
      {"l", ci(45)},
      {"m", ci(1)}}},
    {"num_to_str",
     "a = new(8, 1, INT8) clean(a) num_to_str(a, 255, 16) b = new(10, 1, INT8) clean(b) num_to_str(b, -1, "
     "16) "
     "c = new(4, 1, INT8) clean(c) num_to_str(c, -1, 8) d = new(9, 1, INT8) clean(d) num_to_str(d, 1.5) "
     "e = \"abcd\" num_to_str(e, 7, 10, 6) f = new(10, 1, INT8) clean(f, 33) num_to_str(f, 12345, 10, -2) "
     "g = \"xyz\" num_to_str(g, 5, 10, 0, 1)",
     {},
     {{"a", S("FF\0\0\0\0\0\0", 8)},
      {"b", S("FFFFFFFF\0\0", 10)},
      {"c", S("-1\0\0", 4)},
      {"d", S("1.500000\0", 9)},
      {"e", "abcd  7"},
      {"f", S("345\0!!!!!!", 10)},
      {"g", "5yz"}}},
    {"strcat, strcmp, strstr, strlen",
     "a = \"ab\" strcat(a, \"cd\") b = new(8, 1, INT8) clean(b) strcat(b, \"xy\") strcat(b, \"z\") "
     "c = \"ab\" strcat(c, 4, \"Q\") d = \"abc\" strcat(d, 0, d) "
     "r1 = strcmp(\"a\", \"b\") < 0 r2 = strcmp(\"abc\", \"abc\") r3 = strstr(\"abcabc\", 1, \"bc\", 0) "
     "r4 = strstr(\"abc\", \"zz\") r5 = strlen(\"hello\") r6 = strlen(\"hello\", 2) r7 = strlen(\"hello\", "
     "-1) "
     "r8 = strcmp(\"abc\", 99, \"\", 0) r9 = strcmp(12345, \"a\")",
     {{"r1", ci(1)},
      {"r2", ci(0)},
      {"r3", ci(1)},
      {"r4", ci(-1)},
      {"r5", ci(5)},
      {"r6", ci(3)},
      {"r7", ci(0)},
      {"r8", ci(0)},
      {"r9", ci(-1)}},
     {{"a", "abcd"}, {"b", S("xyz\0\0\0\0\0", 8)}, {"c", "ab  Q"}, {"d", "abcabc"}}},
    {"sprintf and the format language",
     "t = \"ab\" a = new(1, 1, INT8) ra = sprintf(a, \"%05d|%-4x|%s\", 42, 255, t) "
     "b = new(1, 1, INT8) sprintf(b, \"%ld\", -1) c = new(1, 1, INT8) sprintf(c, \"%lc\", 0x416) "
     "d = new(1, 1, INT8) sprintf(d, \"%c\", 0x141) e = new(1, 1, INT8) sprintf(e, \"%10s|%F|100%%|%\", t, "
     "5) "
     "f = new(1, 1, INT8) rf = sprintf(f, \"%40d\", 1) g = new(5, 1, INT8) rg = sprintf(g, \"hello\") "
     "h = \"abcd\" rh = sprintf2(h, 10, 0, \"xy\") i = new(1, 1, INT8) sprintf(i, \"%*d|%.2f|%5.1e|%hd\", 7, "
     "3.14159, 1500, 70000) "
     "j = new(1, 1, INT8) sprintf(j, \"%d %s %f\") k = new(1, 1, INT8) sprintf(k, \"%s%s\", k, \"z\") "
     "m = new(2, 1, INT8) rm = sprintf(m) rn = printf() ro = sprintf2(m, 0, 0)",
     {{"ra", ci(13)},
      {"rf", ci(31)},
      {"rg", ci(5)},
      {"rh", ci(12)},
      {"rm", ci(-1)},
      {"rn", ci(-1)},
      {"ro", ci(-1)}},
     {{"a", S("00042|ff  |ab\0\0\0\0", 17)},
      {"b", S("4294967295\0\0\0\0\0\0\0", 17)},
      {"c", S("\xd0\x96\0\0\0\0\0\0\0", 9)},
      {"d", "A"},
      {"e", S("ab||100%|\0", 10)},
      {"f", std::string(31, ' ') + S("\0\0", 2)},
      {"g", "hello"},
      {"h", S("abcd      xy\0     ", 18)},
      {"i", S("7|3.14|1.5e+03|4464\0\0\0\0\0\0", 25)},
      {"j", S("0  0.000000\0\0\0\0\0\0", 17)},
      {"k", "z"}}},
    {"sprintf: plain %d, and a format that is its own destination",
     "n = new(1, 1, INT8) rn = sprintf(n, \"%d|%i|%d|%d\", -2147483647 - 1, 0, -7, 2147483647) "
     "q = new(8, 1, INT8) clean(q, 33) q[0] = '%' q[1] = 'd' q[2] = '|' q[3] = '%' q[4] = 'd' q[5] = 0 "
     "rq = sprintf(q, q, 12345, 6) "
     "p = new(4, 1, INT8) clean(p, 33) rp = sprintf2(p, 2, 1, \"%d\", 12345)",
     {{"rn", ci(27)}, {"rq", ci(7)}, {"rp", ci(7)}},
     {{"n", S("-2147483648|0|-7|2147483647\0\0\0\0\0\0", 33)},
      {"q", S("12345|6\0", 8)},
      {"p", S("!!12345\0\0\0\0\0", 12)}}},
};

// Each row gets a new Prog, so no global passes from one row to the next. A row that fails to
// compile or run ends the whole table, because ASSERT returns from this function; a wrong value is
// only recorded and the other rows still run.
void run_table(const Case* cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        Prog p(c.src);
        // Compilation is checked apart from the run, so that a mistake in a row's script reports
        // the compiler's message and not the VM's log.
        ASSERT_EQ(p.rc, 0) << p.error();
        ASSERT_TRUE(p.run()) << p.log();
        // show() puts the actual cell in the failure message.
        for (const Want& w : c.want)
            EXPECT_PRED2(same, p.get(w.var), w.value) << w.var << " = " << show(p.get(w.var));
        for (const Text& t : c.text) EXPECT_EQ(bytes_of(p, t.var), t.bytes) << t.var;
    }
}

TEST(Builtins, Containers) {
    run_table(kContainers, std::size(kContainers));
}
TEST(Builtins, Math) {
    run_table(kMath, std::size(kMath));
}
TEST(Builtins, Text) {
    run_table(kText, std::size(kText));
}

TEST(Builtins, Xoshiro256Sequence) {
    // The first two outputs of a fresh generator, seeded with 0x12345678
    // through SplitMix64, worked out independently of the kernel.
    auto splitmix = [](uint64_t v, uint64_t s[4]) {
        // Counts from 1 because SplitMix64 adds its constant before mixing: the i-th word is made
        // from v + i times the constant, which spares a running state.
        for (int i = 1; i <= 4; i++) {
            uint64_t z = v + (uint64_t)i * 0x9E3779B97F4A7C15ull;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            s[i - 1] = z ^ (z >> 31);
        }
    };
    auto next = [](uint64_t s[4]) {
        // k must lie between 1 and 63, as a shift by 64 is undefined; the calls below use 7 and
        // 45.
        auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
        // The output and t both come from s[1] as it was before the update, so they are taken
        // first.
        uint64_t r = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
        // The order matters: s[2] and s[3] mix in the old s[0] and s[1], then s[1] and s[0] mix in
        // the new s[2] and s[3]. The comma operator keeps this sequence.
        s[2] ^= s[0], s[3] ^= s[1], s[1] ^= s[2], s[0] ^= s[3], s[2] ^= t, s[3] = rotl(s[3], 45);
        return r;
    };
    uint64_t s[4];
    splitmix(0x12345678, s);
    // Declarators are evaluated from left to right, so r1 is the first output and r2 the second.
    uint64_t r1 = next(s), r2 = next(s);
    // The script draws twice from the fresh generator, then seeds it again with the same number
    // and draws once more. Each draw leaves the low 32 bits of the output in g[0] and the high 32
    // in g[1].
    Prog p(
        "g = xoshiro256_new() xoshiro256_next(g) a = g[0] b = g[1] xoshiro256_next(g) c = g[0] d = g[1] "
        "xoshiro256_seed(g, 0x12345678) xoshiro256_next(g) e = g[0] f = g[1]");
    ASSERT_TRUE(p.run());
    // Cells are signed, so both sides are compared as unsigned 32-bit halves.
    EXPECT_EQ((uint32_t)p.get("a").i, (uint32_t)r1);
    EXPECT_EQ((uint32_t)p.get("b").i, (uint32_t)(r1 >> 32));
    EXPECT_EQ((uint32_t)p.get("c").i, (uint32_t)r2);
    EXPECT_EQ((uint32_t)p.get("d").i, (uint32_t)(r2 >> 32));
    // The new seed has to replace the whole state: this is the first output again, not the third.
    EXPECT_EQ((uint32_t)p.get("e").i, (uint32_t)r1);
    EXPECT_EQ((uint32_t)p.get("f").i, (uint32_t)(r1 >> 32));
}

TEST(Builtins, LogAndFprintf) {
    std::string path = ktest::sandbox_path("out.txt");
    // The doubled backslash leaves the escape for the script's own string syntax to expand.
    // get_log comes before logf as well, to catch the case of a log that is still empty, which
    // gives -1.
    std::string src = "l0 = get_log() logf(\"v=%d\\n\", 12) l = get_log() f = fopen(\"" + path +
                      "\", \"wb\") n = fprintf(f, \"%s-%03d\", \"ab\", 7) fclose(f)";
    Prog p(src);
    ASSERT_TRUE(p.run()) << p.log();
    EXPECT_EQ(p.get("l0").i, -1);
    // Searched for, not compared whole, since the container may hold more than this one line.
    EXPECT_NE(bytes_of(p, "l").find("v=12\n"), std::string::npos);
    EXPECT_EQ(p.get("n").i, 6);
    // Can be read now because the script closed the file during the run.
    std::ifstream in(path);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "ab-007");
}

TEST(Builtins, FilesAndStreams) {
    // Only the name is made here; the script creates the folder itself, which also tests
    // create_directory.
    std::string dir = ktest::sandbox_path("files");
    // Writes small files and reads them back. a.txt holds "abc\nxy\r\n", 8 bytes. Both \r and \n
    // end a line for fgets, so the reads give 3, then 2, then 0 for the empty line between \r and
    // \n, then -1 at the end. With offset 3 in a 4-byte buffer only the closing zero fits, hence
    // 0. The memory file grows its container from 4 to 10 bytes. fwrite asks for 100 bytes from
    // offset 1 of 4 and writes 3. The listing is taken while a.txt, b.dat, w.bin and sub exist.
    std::string src =
        "d = \"" + dir +
        "/\" create_directory(d) "
        "f = fopen(\"" +
        dir +
        "/a.txt\", \"wb\") fputs(\"abc\\nxy\\r\\n\", f) fclose(f) "
        "f = fopen(\"" +
        dir +
        "/b.dat\", \"wb\") fputc(65, f) fclose(f) "
        "create_directory(\"" +
        dir +
        "/sub\") "
        "sz = get_file_size(\"" +
        dir +
        "/a.txt\") "
        "f = fopen(\"" +
        dir +
        "/a.txt\", \"rb\") buf = new(16, 1, INT8) "
        "g1 = fgets(buf, 0, f) g1s = strcmp(buf, \"abc\") g2 = fgets(buf, 0, f) g3 = fgets(buf, 0, f) "
        "g4 = fgets(buf, 0, f) g5 = fgets(buf, 0, f) fclose(f) "
        "one = new(4, 1, INT8) f = fopen(\"" +
        dir +
        "/a.txt\", \"rb\") g6 = fgets(one, 0, f, 3) fclose(f) "
        "m = new(4, 1, INT8) clean(m) h = fopen_mem(m) fputs(\"0123456789\", h) fclose(h) mx = get_xsize(m) "
        "m9 = m[9] "
        "w = new(4, 1, INT8) clean(w, 66) f = fopen(\"" +
        dir +
        "/w.bin\", \"wb\") wn = fwrite(w, 100, f, 1) fclose(f) "
        "wsz = get_file_size(\"" +
        dir +
        "/w.bin\") "
        "l = new_flist(d, \"txt\") files = 0 folders = 0 while 1 { t = get_flist_type(l) if t == 0 { files + "
        "1 } "
        "if t == 1 { folders + 1 } if flist_next(l) == 0 { break } } endt = get_flist_type(l) "
        "remove_flist(l) "
        "gone = get_flist_type(l) "
        "x = new_flist(\"" +
        dir +
        "/missing/\") xn = get_flist_name(x) xt = get_flist_type(x) remove_flist(x) "
        "fake = new(8, 1, INT8) ft = get_flist_type(fake) "
        "ext = get_fformat_ext(1) e0 = get_fformat_ext(0) mime = get_fformat_mime(0) m18 = "
        "get_fformat_mime(18) "
        "rn = rename_file(\"" +
        dir + "/b.dat\", \"" + dir + "/c.dat\") csz = get_file_size(\"" + dir +
        "/c.dat\") "
        "cp = copy_file(\"" +
        dir + "/c.dat\", \"" + dir + "/c.dat\") rm = remove_file(\"" + dir +
        "/c.dat\") "
        "fmt = get_file_format(\"" +
        dir + "/a.txt\") nofmt = get_file_format()";
    Prog p(src);
    ASSERT_EQ(p.rc, 0) << p.error();
    ASSERT_TRUE(p.run()) << p.log();
    // The "txt" filter leaves one file but doesn't apply to folders, whose count also takes in
    // entries besides sub. Copying c.dat onto itself must fail, and rm = 0 shows that the file is
    // still there afterwards. A list of a missing folder still answers with type 0 but has no
    // name, while a removed list or a plain container gives -1.
    const std::pair<const char*, int32_t> want[] = {
        {"sz", 8},    {"g1", 3},  {"g1s", 0},  {"g2", 2},  {"g3", 0},    {"g4", -1},   {"g5", -1},
        {"g6", 0},    {"mx", 10}, {"m9", '9'}, {"wn", 3},  {"wsz", 3},   {"files", 1}, {"folders", 3},
        {"gone", -1}, {"xn", -1}, {"xt", 0},   {"ft", -1}, {"e0", -1},   {"m18", -1},  {"rn", 0},
        {"csz", 1},   {"cp", -1}, {"rm", 0},   {"fmt", 0}, {"nofmt", -1}};
    // Only the integer part of the cell is compared here, not its type.
    for (const auto& w : want) EXPECT_EQ(p.get(w.first).i, w.second) << w.first;
    EXPECT_EQ(bytes_of(p, "ext"), "wav");
    // Format 0 has a MIME type but no file extension, which is why e0 above is -1.
    EXPECT_EQ(bytes_of(p, "mime"), "application/octet-stream");
}

TEST(Builtins, PrintfWritesToStandardOutput) {
    testing::internal::CaptureStdout();
    Prog p("n = printf(\"%s=%d %5.2f\\n\", \"x\", 42, 2.5)");
    // The result is kept and checked only after the capture has ended: an ASSERT that returned
    // earlier would leave standard output captured for the tests that follow.
    bool ok = p.run();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "x=42  2.50\n");
    // printf returns the number of bytes written: 4 for "x=42", 1 for the space, 5 for " 2.50" and
    // 1 for the newline.
    EXPECT_EQ(p.get("n").i, 11);
}

}  // namespace
