// A library of the project's own for the tests: stamped, and with symbols that a look-up could
// otherwise find.
#include "crash/BuildStamp.h"

QUILLMAR_BUILD_STAMP(2254);

extern "C" __attribute__((noinline, visibility("default"))) int StampedLibraryFunction(int value) {
    return value * 3 + 1;
}
