// The sanitizer options of the script tests' program.
// Huge requests must come back as failed allocations under ASan too, as
// they do from the system allocator: the container and code-file tests ask
// for them on purpose.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
