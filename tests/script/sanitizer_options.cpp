// The sanitizer options of the script tests' program.
// Huge requests must come back as failed allocations under ASan too, as
// they do from the system allocator: the container and code-file tests ask
// for them on purpose.
extern "C" const char* kestrel_asan_program_options() {
    return "allocator_may_return_null=1";
}
