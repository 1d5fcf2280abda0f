// Built-ins whose work grows with the size of their containers work with
// nothing held but what they name: each on a large container, called over
// and over while the worker of tests/engine/waiting_memory.h churns.
#include "tests/engine/waiting_memory.h"

namespace {

using namespace waitmem;

// Built-ins whose work grows with the size of their containers, each on
// a large one, called over and over while the worker churns; against the
// same program without churn (two calls, then the worker's zero rounds),
// the peak stays within 1.5 times plus 50 MB. Each call takes a good part
// of a second: a call that works online holds back every round meanwhile.
struct LongCase {
    const char* name;
    const char* setup;  // the program's own data
    const char* call;   // one round of the long work
    // Run by the sanitizer builds too: one of each way of holding (a
    // change's, a pack's, an encoder's, a drawing's, a text's, quiescent
    // points); the others hold as one of these does.
    bool sanitized = false;
    const char* cfg = nullptr;
};

// Sizes for the release build; the sanitizer builds, several times slower,
// work on a quarter of them (the calls still outlast many rounds).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BIG(n, quarter) #quarter
#else
#define BIG(n, quarter) #n
#endif

// The worker's rounds beside the long work: a call that works online holds
// back each of them (the sanitizer builds make and free blocks slowly).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const int kLongRounds = 150;
#else
const int kLongRounds = kRounds;
#endif

const LongCase kLongCases[] = {
    {"zlib_pack", "c = new(" BIG(50331648, 12582912) ", 1, INT8) generator(OP_RAND, c, 0, 100)\n",
     "p = zlib_pack(c) remove(p)", true},
    {"convert_type", "c = new(" BIG(16777216, 4194304) ", 1, INT32) clean(c, 5)\n",
     "convert_type(c, FLOAT32) convert_type(c, INT32)"},
    {"rotate", "c = new(" BIG(4096, 2048) ", " BIG(4096, 2048) ", INT32) clean(c, 5)\n", "rotate(c, 1)"},
    {"resize_interpolated", "c = new(" BIG(4096, 2048) ", " BIG(4096, 2048) ", INT32) clean(c, 5)\n",
     "resize(c, " BIG(4000, 2000) ", " BIG(4000, 2000) ", -1, RESIZE_INTERP2) resize(c, " BIG(
         4096, 2048) ", " BIG(4096, 2048) ", -1, RESIZE_INTERP2)",
     true},
    {"png_save",
     "img = new(" BIG(4096, 2048) ", " BIG(4096, 2048) ", PIXEL) generator(OP_RAND, img, 0, 100000)\n",
     "save(img, \"1:/big.png\", FORMAT_PNG)", true},
    {"generator", "g = new(" BIG(16777216, 4194304) ", 1, FLOAT32)\n", "generator(OP_SIN, g, 0, 1, 0.01, 0)"},
    {"effector_blur",
     "scr = new(" BIG(4096, 2048) ", " BIG(4096, 2048) ", PIXEL) set_screen(scr) clear(12345)\n",
     "effector(5, 200)", true},
    // A text read whole to be measured.
    {"get_text_xysize", "t = new(8388608, 1, INT8) clean(t, 65)\n", "r = get_text_xysize(t)", true},
    // A container of many properties: its list is as many containers,
    // made with quiescent points between them.
    {"get_proplist",
     "pc = new(1, 1, INT8) nm = new(16, 1, INT8) i = 0\n"
     "while i < 25000 { sprintf(nm, \"p%d\", i) set_prop(pc, nm, i) i + 1 }\n",
     "l = get_proplist(pc) remove_proplist(l)", true, "turo_containers_num=65536"},
};

TEST(WaitingMemory, LongWorkInsideABuiltInHoldsNoMemoryBack) {
    KTEST_NEED_BUILT(ktest::app_binary());
    for (const LongCase& lc : kLongCases) {
        SCOPED_TRACE(lc.name);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (!lc.sanitized) continue;
#endif
        const std::string alone_main = std::string(lc.setup) + "k = 0 while k < 2 { " + lc.call +
                                       " k + 1 }\n" +
                                       "note(\"1:/go\")\n"
                                       "while get_file_size(\"1:/rounds\") <= 0 { sleep(5) }\n"
                                       "note(\"1:/after\")\n";
        // One whole round before the churn starts: the churn then meets the
        // rounds that follow, with every page of the data touched. The calls
        // go on until the figures are read, however late the test looks.
        const std::string churn_main = std::string(lc.setup) + lc.call +
                                       "\nnote(\"1:/go\")\n"
                                       "while get_file_size(\"1:/measured\") <= 0 { " +
                                       lc.call +
                                       " }\n"
                                       "note(\"1:/after\")\n";
        const std::string alone_name = std::string(lc.name) + "_alone";
        WaitCase alone = {alone_name.c_str(), alone_main.c_str(), BY_ITSELF};
        alone.rounds = 0;
        alone.cfg = lc.cfg;
        WaitCase churned = {lc.name, churn_main.c_str(), BY_ITSELF};
        churned.rounds = kLongRounds;
        churned.cfg = lc.cfg;
        const Measured a = run_case(alone);
        const Measured m = run_case(churned);
        std::printf("%-26s peak %7ld kB alone, %7ld kB beside the churn\n", lc.name, a.peak_kb, m.peak_kb);
        EXPECT_TRUE(m.waiting) << "the long work was over before the worker's rounds";
        if (!kLiveDataCompared) continue;
        EXPECT_LT(m.peak_kb, a.peak_kb * 3 / 2 + 50 * 1024)
            << "peak " << m.peak_kb << " kB beside the churn, " << a.peak_kb << " kB alone";
    }
}

}  // namespace
