// Linked into every test program of the sanitizer builds. Tests check that impossible
// allocations fail cleanly, so the allocator must return null rather than abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
