// Linked into every test program of the sanitizer build. Tests check that impossible
// allocations fail cleanly, so the allocator must return null rather than abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
