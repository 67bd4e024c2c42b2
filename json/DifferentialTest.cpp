// Outside checks: Python's json module reads the same generated documents to the same values;
// jq accepts what the writer prints and sees the same values; a German numeric locale changes
// nothing. Documents are generated from fixed seeds, so a failure repeats.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/Reader.h"
#include "json/Writer.h"

// POSIX leaves this declaration to the program. RunProgram passes it on, so python3 and jq run
// with the environment of the test process.
extern char** environ;

namespace {

using namespace json;
namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "json-test-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, hence the modifiable string. On
        // failure path_ stays empty: the tests assert on that, and the destructor then removes
        // nothing.
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload hands back a failed removal through its argument, so it does not
        // throw out of the destructor.
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs a program from an argument vector with its standard output to a file; the exit status,
// or -1 when it could not be started.
int RunProgram(const std::vector<std::string>& args, const fs::path& output) {
    // The pointers borrow the strings in args, which live until this function returns.
    // posix_spawnp takes non-const pointers ended by a null one, hence the cast and the extra
    // entry.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the child becomes the file, so there is no pipe to drain while it runs.
    // Standard error is inherited, so the program's complaints show up beside the test's own
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    // The name is looked up in PATH, and an error comes back as the result, not in errno. POSIX
    // also lets a failed start show up as exit status 127, which callers asserting 0 reject just
    // the same.
    int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    // A child ended by a signal has no exit status and gives -1 as well.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A file that cannot be opened gives no lines; the tests notice by comparing the count with the
// number of documents.
std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The byte is taken as unsigned because a negative char would index before the table. 0xC3
    // gives 12 and then 3, so "c3", in the lower case that Python's hex() uses.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// A form of a tree that both sides can print identically: numbers by their bits, strings by
// their bytes, members in order.
class Canonical : public ConstVisitor {
public:
    // Grows with every visit, so each document needs a fresh visitor; CanonicalOf makes one.
    std::string text;
    void VisitNull(const Null&) override { text += "n"; }
    void VisitBoolean(const Boolean& value) override { text += value.Value() ? "t" : "f"; }
    void VisitString(const String& value) override { text += "s" + Hex(value.Value()) + "."; }
    void VisitNumber(const Number& value) override {
        // Bits tell -0.0 from 0.0 and show a rounding difference in the last place. 1.0 becomes
        // d3ff0000000000000: sixteen zero-padded digits, highest first, matching the script's
        // big-endian '>d'. The seventeenth char is the terminator.
        uint64_t bits;
        std::memcpy(&bits, &value.Value(), sizeof bits);
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
        text += "d" + std::string(hex);
    }
    void VisitObject(const Object& value) override {
        text += "{";
        for (auto it = value.Begin(); it != value.End(); ++it) {
            if (it != value.Begin()) text += ",";
            // A name is a plain string that no visit reaches, so it is written here in
            // VisitString's form: {"a":null} becomes {s61.:n}.
            text += "s" + Hex(it->name) + ".:";
            // Accept calls back the Visit method for the held type, so nested values are appended
            // in document order.
            it->element.Accept(*this);
        }
        text += "}";
    }
    void VisitArray(const Array& value) override {
        text += "[";
        for (auto it = value.Begin(); it != value.End(); ++it) {
            if (it != value.Begin()) text += ",";
            it->Accept(*this);
        }
        text += "]";
    }
};

std::string CanonicalOf(const Object& object) {
    Canonical canonical;
    canonical.VisitObject(object);
    return canonical.text;
}

// Reads each document of the file (its length in decimal on a line, then its bytes) and prints
// its canonical form, or ERR when json refuses it.
const char kPythonCanonical[] = R"(
import json, struct, sys

class Members(list):
    pass

def canon(v):
    if isinstance(v, Members):
        return '{' + ','.join('s' + k.encode().hex() + '.:' + canon(x) for k, x in v) + '}'
    if isinstance(v, list):
        return '[' + ','.join(canon(x) for x in v) + ']'
    if isinstance(v, str):
        return 's' + v.encode().hex() + '.'
    if v is None:
        return 'n'
    if v is True:
        return 't'
    if v is False:
        return 'f'
    return 'd' + struct.pack('>d', v).hex()

data = open(sys.argv[1], 'rb').read()
at = 0
while at < len(data):
    line_end = data.index(b'\n', at)
    size = int(data[at:line_end])
    doc = data[line_end + 1:line_end + 1 + size]
    at = line_end + 1 + size
    try:
        value = json.loads(doc.decode('utf-8'), parse_int=float, object_pairs_hook=Members)
        print(canon(value) if isinstance(value, Members) else 'ERR')
    except ValueError:
        print('ERR')
)";

// Generates documents inside what both readers agree on: an object at the top, unique names,
// RFC numbers and white space, valid UTF-8, escapes but no \u, no raw control bytes.
class Generator {
public:
    explicit Generator(uint64_t seed) : random_(seed) {}

    // Nothing is added after the closing brace, so the last byte is always '}'. The Python test
    // relies on that when it spoils documents.
    std::string Document() {
        std::string text;
        Space(text);
        ObjectText(text, 0);
        return text;
    }

    // n must be at least 1, or the range is empty. It is public so that the test draws its cut
    // points from the same sequence.
    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

private:
    void Space(std::string& text) {
        static const char kSpace[] = {' ', '\t', '\n', '\r'};
        // Three times in four there is no space at all, otherwise one to three characters.
        for (int n = Below(4) == 0 ? Below(3) + 1 : 0; n > 0; --n) text += kSpace[Below(4)];
    }

    void ObjectText(std::string& text, int depth) {
        text += "{";
        std::set<std::string> names;
        const int count = depth > 4 ? 0 : Below(7);
        for (int i = 0; i < count; ++i) {
            std::string raw, decoded;
            // Uniqueness is judged on the decoded name, because / and \/ differ as text but spell
            // the same name. A clash is drawn again.
            do {
                raw.clear();
                decoded.clear();
                StringText(raw, decoded);
            } while (!names.insert(decoded).second);
            if (i > 0) text += ",";
            Space(text);
            text += raw;
            Space(text);
            text += ":";
            Space(text);
            Value(text, depth + 1);
            Space(text);
        }
        if (count == 0) Space(text);
        text += "}";
    }

    void Value(std::string& text, int depth) {
        // Cases 6 and up nest, so past depth 4 only 0 to 5 are drawn and the recursion ends.
        // Numbers and strings own two cases each and come up twice as often as null.
        switch (Below(depth > 4 ? 6 : 8)) {
            case 0:
                text += "null";
                break;
            case 1:
                text += Below(2) ? "true" : "false";
                break;
            case 2:
            case 3:
                NumberText(text);
                break;
            case 4:
            case 5: {
                std::string decoded;
                StringText(text, decoded);
                break;
            }
            case 6:
                // The depth goes on unchanged because ObjectText adds one for its members' values;
                // the array branch adds it itself.
                ObjectText(text, depth);
                break;
            default: {
                text += "[";
                const int count = Below(6);
                for (int i = 0; i < count; ++i) {
                    if (i > 0) text += ",";
                    Space(text);
                    Value(text, depth + 1);
                    Space(text);
                }
                text += "]";
            }
        }
    }

    void Digits(std::string& text, int count) {
        for (int i = 0; i < count; ++i) text += static_cast<char>('0' + Below(10));
    }

    void NumberText(std::string& text) {
        if (Below(3) == 0) text += "-";
        // JSON forbids leading zeros, so the whole part is a lone 0 or starts with 1 to 9. Up to
        // 24 more digits go well past the 17 that identify a double, which tests the rounding of
        // both readers.
        if (Below(4) == 0) {
            text += "0";
        } else {
            text += static_cast<char>('1' + Below(9));
            Digits(text, Below(3) == 0 ? Below(25) : Below(4));
        }
        if (Below(2)) {
            text += ".";
            // The added 1 guarantees a digit after the point, as JSON requires.
            Digits(text, 1 + (Below(3) == 0 ? Below(25) : Below(4)));
        }
        if (Below(3) == 0) {
            text += Below(2) ? "e" : "E";
            if (Below(2)) text += Below(2) ? "+" : "-";
            // Now and then far out of the double range, where both give infinity or zero.
            text += std::to_string(Below(10) == 0 ? Below(700) : Below(30));
        }
    }

    void StringText(std::string& raw, std::string& decoded) {
        // The tables run in parallel: entry 5 is the letter n in one and a line feed in the other.
        // Below(8) stops short of the terminating null.
        static const char kEscapes[] = "\"\\/bfnrt";
        static const char kDecoded[] = "\"\\/\b\f\n\r\t";
        raw += "\"";
        for (int n = Below(10); n > 0; --n) {
            const int kind = Below(10);
            // Of ten kinds, five give printable ASCII, two an escape and three a multi-byte
            // character.
            if (kind < 5) {
                // Adding 0 to 94 covers 0x20 to 0x7E. A bare quote would end the string and a bare
                // backslash would start an escape, so both are replaced.
                char c = static_cast<char>(' ' + Below(95));
                if (c == '"' || c == '\\') c = 'q';
                raw += c;
                decoded += c;
            } else if (kind < 7) {
                int which = Below(8);
                raw += '\\';
                raw += kEscapes[which];
                decoded += kDecoded[which];
            } else {
                std::string utf8 = CodePoint();
                raw += utf8;
                decoded += utf8;
            }
        }
        raw += "\"";
    }

    // A valid UTF-8 sequence of two, three or four bytes, never a surrogate.
    std::string CodePoint() {
        uint32_t code;
        switch (Below(3)) {
            case 0:
                // Each range begins where the shorter form ends, so no sequence is longer than its
                // code point needs.
                code = 0x80 + Below(0x800 - 0x80);
                break;
            case 1:
                do code = 0x800 + Below(0x10000 - 0x800);
                while (code >= 0xD800 && code < 0xE000);
                break;
            default:
                code = 0x10000 + Below(0x110000 - 0x10000);
        }
        std::string out;
        if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
        } else if (code < 0x10000) {
            // U+20AC gives E2 here, then 82 from its middle six bits, then AC from the low six,
            // which are added after the branches for every length.
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        }
        out += static_cast<char>(0x80 | (code & 0x3F));
        return out;
    }

    // Each draw advances this one state, so adding, dropping or reordering a draw changes
    // everything generated after it.
    std::mt19937_64 random_;
};

// Our verdict and values in the canonical form, ERR when refused.
std::string OurCanonical(const std::string& text) {
    Object object;
    try {
        // Only json's Exception counts as a refusal. Any other exception leaves this function and
        // fails the test instead of passing for ERR.
        Reader::Read(object, text);
    } catch (const Exception&) {
        return "ERR";
    }
    return CanonicalOf(object);
}

TEST(JsonPython, SameVerdictsAndValues) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    Generator generator(8259);
    std::vector<std::string> documents;
    std::ofstream out(dir.path() / "documents", std::ios::binary);
    // Of every ten documents one is cut and one gets the comma. The cut keeps 0 to size - 1 bytes,
    // so at least the closing brace is lost. If it splits a character, Python raises
    // UnicodeDecodeError, which is a ValueError and so also prints ERR.
    for (int i = 0; i < 10000; ++i) {
        std::string document = generator.Document();
        // Some are spoilt in ways both must refuse: cut short, or a comma before the end.
        if (i % 10 == 1) document.resize(generator.Below(static_cast<int>(document.size())));
        // Turns {"a":1} into {"a":1,} and {} into {,}.
        if (i % 10 == 2) document.insert(document.size() - 1, ",");
        // Documents contain line feeds as white space, so a line end could not mark where one
        // stops; the byte count does.
        out << document.size() << "\n" << document;
        documents.push_back(std::move(document));
    }
    // Flushes the buffered tail before python3 opens the file.
    out.close();

    const fs::path answers = dir.path() / "answers";
    // No shell is involved, so the script travels as one argument and its quotes and line ends
    // need no escaping.
    ASSERT_EQ(RunProgram({"python3", "-c", kPythonCanonical, (dir.path() / "documents").string()},
                         answers),
              0)
        << "python3 must be installed (make deps)";
    const std::vector<std::string> expected = Lines(answers);
    // Strings are printed in hex, so no answer contains a line end and line i belongs to document
    // i.
    ASSERT_EQ(expected.size(), documents.size());
    // Two ERR answers also compare equal, so this counts the documents that really gave values.
    // 8000 of the 10000 are left unspoilt.
    int read = 0;
    for (size_t i = 0; i < documents.size(); ++i) {
        const std::string ours = OurCanonical(documents[i]);
        ASSERT_EQ(ours, expected[i]) << documents[i];
        if (ours != "ERR") ++read;
    }
    EXPECT_GT(read, 7000);  // the spoilt fifth aside, every document is read
}

// ---------------------------------------------------------------------------------------------

// Random trees as a program builds them: any bytes below 0x20 in names and strings, numbers of
// every magnitude and the non-finite ones; strings are valid UTF-8 so jq sees code points.
class TreeMaker {
public:
    explicit TreeMaker(uint64_t seed) : random_(seed) {}

    Object Make(int depth = 0) {
        Object object;
        for (int n = depth > 3 ? 0 : Below(6); n > 0; --n) {
            std::string name = Text();
            // A name already present is skipped, not redrawn, so an object may end up with fewer
            // than n members.
            if (object.Find(name) == object.End()) object[name] = Value(depth + 1);
        }
        return object;
    }

private:
    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    std::string Text() {
        // Each multi-byte piece is a complete UTF-8 sequence, so any run of pieces is valid too.
        static const char* const kPieces[] = {
            "a",  "Z",  "\"",   "\\", "/",        "\x01",         "\x1f",
            "\n", "\t", "\x7f", " ",  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xae"};
        constexpr int kCount = sizeof kPieces / sizeof kPieces[0];
        std::string text;
        for (int n = Below(6); n > 0; --n) {
            // There are 14 pieces; the extra result, 14, stands for the null byte, which appending
            // a C string could not add.
            int which = Below(kCount + 1);
            if (which == kCount) {
                text.push_back('\0');  // not a C string's end here
            } else {
                text += kPieces[which];
            }
        }
        return text;
    }

    double Number() {
        switch (Below(6)) {
            case 0:
                return Below(2000) - 1000;
            case 1:
                return (Below(2000000) - 1000000) / 1024.0;
            case 2:
                // Dropping 11 of 64 bits leaves 53, the precision of a double, so the cast is
                // exact. Exponents from -1100 to -1 reach down into the subnormals.
                return std::ldexp(static_cast<double>(random_() >> 11), Below(1100) - 1100);
            case 3:
                // Exponents from -53 to 946 keep the value below 2^999, so it is finite but can
                // print with some 300 digits.
                return std::ldexp(static_cast<double>(random_() >> 11), Below(1000) - 53);
            case 4:
                return Below(2) ? HUGE_VAL : -HUGE_VAL;
            default:
                return Below(2) ? std::nan("") : -0.0;
        }
    }

    UnknownElement Value(int depth) {
        // Past depth 3 only the four scalar cases are drawn, which ends the recursion.
        switch (Below(depth > 3 ? 4 : 6)) {
            case 0:
                return Null();
            case 1:
                return Below(2) == 0;
            case 2:
                return Number();
            // Inside this class Number names the function above, not the json type. Its double
            // becomes an element through the arithmetic constructor.
            case 3:
                return Text();
            case 4:
                return Make(depth);
            default: {
                Array array;
                for (int n = Below(5); n > 0; --n) array.PushBack(Value(depth + 1));
                return array;
            }
        }
    }

    std::mt19937_64 random_;
};

// jq's view of a value, one line per document: code points of strings, numbers as jq prints
// them (read back with strtod), members in order.
const char kJqCanonical[] = R"(
def codes: "s" + (explode | map(tostring) | join("."));
def canon:
  if type == "object" then
    "{" + ([to_entries[] | (.key | codes) + ":" + (.value | canon)] | join(",")) + "}"
  elif type == "array" then "[" + (map(canon) | join(",")) + "]"
  elif type == "string" then codes
  elif type == "number" then "d" + tostring
  elif . == null then "n"
  elif . == true then "t"
  else "f" end;
canon
)";

// The input must be valid UTF-8: the lead byte alone decides the length, and the bytes after it
// are read without a bounds check.
std::string CodePoints(std::string_view utf8) {
    std::string out = "s";
    for (size_t at = 0; at < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[at]);
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
        // further bytes. E2 82 AC starts as 2, becomes 130, then 8364, so the result is "s8364".
        uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
        for (int i = 1; i <= extra; ++i) code = code << 6 | (utf8[at + i] & 0x3F);
        if (at > 0) out += ".";
        out += std::to_string(code);
        at += 1 + extra;
    }
    return out;
}

// The expected jq line: numbers are what "%f" prints, read back.
class JqExpected : public ConstVisitor {
public:
    std::string text;
    void VisitNull(const Null&) override { text += "n"; }
    void VisitBoolean(const Boolean& value) override { text += value.Value() ? "t" : "f"; }
    void VisitString(const String& value) override { text += CodePoints(value.Value()); }
    void VisitNumber(const Number& value) override {
        // JSON has no notation for infinity or NaN; null is expected in their place.
        if (!std::isfinite(value.Value())) {
            text += "n";
            return;
        }
        // The longest double takes a sign, 309 digits, the point, six decimals and the terminator,
        // 318 chars in all.
        char printed[400];
        // Six decimals lose precision, so the value to expect is the printed one read back, not
        // the original: 1/1024 is 0.0009765625 but is expected as 0.000977.
        std::snprintf(printed, sizeof printed, "%f", value.Value());
        text += "d" + Bits(std::strtod(printed, nullptr));
    }
    void VisitObject(const Object& value) override {
        text += "{";
        for (auto it = value.Begin(); it != value.End(); ++it) {
            if (it != value.Begin()) text += ",";
            text += CodePoints(it->name) + ":";
            it->element.Accept(*this);
        }
        text += "}";
    }
    void VisitArray(const Array& value) override {
        text += "[";
        for (auto it = value.Begin(); it != value.End(); ++it) {
            if (it != value.Begin()) text += ",";
            it->Accept(*this);
        }
        text += "]";
    }

    // Both sides of the comparison pass through here, so 100.000000 and 100 give the same text,
    // while -0 and 0 stay different.
    static std::string Bits(double number) {
        uint64_t bits;
        std::memcpy(&bits, &number, sizeof bits);
        return std::to_string(bits);
    }
};

// jq's number texts become bit patterns, so both lines compare as text.
std::string NumbersToBits(const std::string& line) {
    std::string out;
    for (size_t at = 0; at < line.size();) {
        // The letter d appears only before a number: strings are s with decimal code points, and
        // the other scalars are n, t and f.
        if (line[at] != 'd') {
            out += line[at++];
            continue;
        }
        char* end = nullptr;
        double number = std::strtod(line.c_str() + at + 1, &end);
        out += "d" + JqExpected::Bits(number);
        // strtod stops at the comma or bracket after the number. If it finds no number, end is the
        // character after the d, so the loop still moves on.
        at = static_cast<size_t>(end - line.c_str());
    }
    return out;
}

TEST(JsonJq, AcceptsTheWriterOutputWithEqualValues) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    TreeMaker maker(1999);
    std::vector<Object> trees;
    std::string stream;
    for (int i = 0; i < 2000; ++i) {
        trees.push_back(maker.Make());
        // Each call appends, so the file holds 2000 objects one after another, which jq reads as a
        // sequence of inputs.
        Writer(stream).WriteObject(trees.back());
        stream += "\n";
    }
    const fs::path input = dir.path() / "written.json";
    // The temporary stream closes at the end of this statement, so the file is complete before jq
    // starts.
    std::ofstream(input, std::ios::binary) << stream;

    // With -e a last output of null or false would also give a failing status; every document here
    // is an object, so 0 means that jq parsed them all.
    ASSERT_EQ(RunProgram({"jq", "-e", ".", input.string()}, dir.path() / "echo"), 0)
        << "jq refused the output, or is not installed (make deps)";
    const fs::path answers = dir.path() / "answers";
    // The -r option prints the resulting strings without JSON quotes, ready to compare.
    ASSERT_EQ(RunProgram({"jq", "-r", kJqCanonical, input.string()}, answers), 0);
    const std::vector<std::string> lines = Lines(answers);
    ASSERT_EQ(lines.size(), trees.size());
    for (size_t i = 0; i < trees.size(); ++i) {
        JqExpected expected;
        expected.VisitObject(trees[i]);
        std::string text;
        // Written once more only to show the document when the comparison fails.
        Writer(text).WriteObject(trees[i]);
        ASSERT_EQ(NumbersToBits(lines[i]), expected.text) << text;
    }
}

// ---------------------------------------------------------------------------------------------

// Sets a locale for everything that can follow one (C library and C++ global), and puts the
// "C" locale back.
class GlobalLocale {
public:
    explicit GlobalLocale(const char* name) {
        set_ = std::setlocale(LC_ALL, name) != nullptr;
        if (set_) {
            try {
                // An unknown name makes this constructor throw. The C library may have switched by
                // then, so the destructor restores both whatever set_ says.
                std::locale::global(std::locale(name));
            } catch (const std::runtime_error&) {
                set_ = false;
            }
        }
    }
    ~GlobalLocale() {
        // The locale belongs to the whole process, and later tests would otherwise inherit it.
        std::setlocale(LC_ALL, "C");
        std::locale::global(std::locale::classic());
    }
    bool set() const { return set_; }

private:
    bool set_ = false;
};

TEST(JsonLocale, GermanNumericLocaleChangesNothing) {
    Generator generator(49);
    TreeMaker maker(50);
    std::vector<std::string> documents;
    std::vector<Object> trees;
    for (int i = 0; i < 300; ++i) documents.push_back(generator.Document());
    // Guarantees that the output contains the 1.500000 looked for below.
    documents.push_back(R"({"a":1.5,"b":-2.25e3,"c":[0.000001,1e-7,12345.678901]})");
    for (int i = 0; i < 300; ++i) trees.push_back(maker.Make());

    // One string gathers three results: the values read, the built trees as written, and the read
    // documents written back.
    auto everything = [&] {
        std::string all;
        for (const std::string& document : documents) all += OurCanonical(document) + "\n";
        for (const Object& tree : trees) Writer(all).WriteObject(tree);
        for (const std::string& document : documents) {
            Object object;
            // Read throws on a refused document, which would end the test here.
            if (OurCanonical(document) == "ERR") continue;
            Reader::Read(object, document);
            Writer(all).WriteObject(object);
        }
        return all;
    };
    // The reference has to be made before the GlobalLocale below exists.
    const std::string inC = everything();
    // Without a decimal point in the output, equal strings would say nothing about the locale.
    ASSERT_NE(inC.find("1.500000"), std::string::npos);

    GlobalLocale german("de_DE.UTF-8");
    ASSERT_TRUE(german.set()) << "the de_DE.UTF-8 locale must be installed (make deps)";
    char probe[32];
    std::snprintf(probe, sizeof probe, "%f", 1.5);
    ASSERT_STREQ(probe, "1,500000") << "the locale does not change the decimal point";
    EXPECT_EQ(everything(), inC);
}

}  // namespace
