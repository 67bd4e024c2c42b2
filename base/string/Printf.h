#pragma once
#include <cstdarg>
#include <cstddef>

// A printf whose conversions may name their argument by position ("%2$s"), with rules strict
// enough that a bad format gives an empty result instead of reading the wrong arguments.
//
// Accepted conversions: '%', then flags (' ', '#', '+', '-', '0'), width and precision as
// digits and '.', an optional length mark "ll" or "I64" (integer conversions only), and one of
//   c d i o u x X D O U   an int, or a long long after the length mark (D, O, U mean d, o, u)
//   e f g E F G           a double
//   s                     a string; a null one prints "(null)"
//   p P                   a pointer (P means p)
//   %%                    a literal '%', no argument
// A position "n$" (1 <= n <= 64) may stand anywhere before the length mark; whatever precedes
// it is dropped, so "%-1$5d" is "%5d" of argument 1. A conversion without a position takes the
// argument after the previous conversion's (the first takes argument 1), so in "%3$s %s" the
// second takes argument 4.
//
// Refused, with an empty result and no argument read: a single 'l', 'h', 'L', 'z', '*', 'n',
// 'S', 'C' and every other character; a length mark before anything but an integer conversion; a
// second position or "$" without a positive number; a conversion of 64 characters or more; more
// than 64 conversions ("%%" counts); an argument number above 64; one argument named with two
// classes (int, long long, double, pointer); an argument below the highest one named that no
// conversion names. Formats must never come from outside input: the arguments cannot be checked
// against them. Each argument must be passed as its class: an int, never a long or size_t, for a
// plain integer conversion; a long long after the length mark.
namespace Quillmar::String {

constexpr size_t kFormatBufferSize = 1024;

// Formats into dst, cutting the output at size - 1 bytes, and terminates it when size > 0.
// Returns the number of bytes written, the NUL not included: 0 for an empty result, for a
// null dst or a size of 0 (nothing written then), and for a null format.
size_t FormatPositional(size_t size, char* dst, const char* format, va_list args);

// As FormatPositional. No format attribute: the compiler's checker rejects mixed
// positional and plain conversions and "I64".
size_t Printf(char* dst, size_t size, const char* format, ...);
size_t VPrintf(char* dst, size_t size, const char* format, va_list args);

// Printf into the whole buffer, for messages, log lines and paths; returns the buffer.
// Longer text is cut at kFormatBufferSize - 1 bytes.
char* FormatBuffer(char (&buffer)[kFormatBufferSize], const char* format, ...);

}  // namespace Quillmar::String
