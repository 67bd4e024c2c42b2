// Linked into every test program of the sanitizer builds. Tests check that impossible
// allocations fail cleanly, so the allocator must return null rather than abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
// OpenSSL keeps state per thread (random generators, the error queue) for each pool worker that
// made a TLS connection, and frees it when the thread ends; the workers outlive the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
