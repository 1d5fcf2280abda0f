// A library with thread-local data of its own, loaded at run time: each
// thread gets its block from the heap on its first access, as a GL driver's
// threads do. The block's 48 bytes (one record, so that no padding grows
// it) put it in the allocator's 64-byte class, 16 bytes of red zone before
// each, where a chunk starts on a page boundary every 64th time.
#include <cstdlib>

struct TlsBlock {
    void* held;  // a heap block that only this pointer reaches
    char bytes[40];
};
static_assert(sizeof(TlsBlock) == 48 && alignof(TlsBlock) <= 16);

__thread TlsBlock g_tls_block;

extern "C" void* tls_block_touch() {
    g_tls_block.bytes[0] = 1;
    return &g_tls_block;
}

extern "C" void tls_block_hold() {
    g_tls_block.held = malloc(32);
}
