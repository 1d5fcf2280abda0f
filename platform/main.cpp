// Process entry: hands the command line to the engine record and returns the
// engine's exit code. (The SDL application shell takes this place later.)
#include "base/kestrel.h"

static kestrel_engine g_engine;

int main(int argc, char** argv) {
    g_engine.argc = argc;
    g_engine.argv = argv;
    int r = kestrel_main(&g_engine, 1);
    if (r != 0) return r;
    return g_engine.exit_code;
}
