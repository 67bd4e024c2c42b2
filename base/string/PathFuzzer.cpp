// The path helpers over any text and small buffers: every result is terminated inside the
// size given or the call fails as its header says, and nothing is written past the size.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/string/Path.h"
#include "tests/support/FuzzSupport.h"

namespace {

using namespace Quillmar::String;

// A heap block of exactly size bytes, so that a write or read past it is seen.
struct Buffer {
    explicit Buffer(size_t size, std::string_view text = {}) : size(size) {
        bytes = std::make_unique<char[]>(size == 0 ? 1 : size);
        std::memset(bytes.get(), '*', size);
        const size_t n = text.size() < size ? text.size() : size == 0 ? 0 : size - 1;
        if (n > 0) std::memcpy(bytes.get(), text.data(), n);
        if (size > 0) bytes[n] = '\0';
    }
    char* get() const { return size == 0 ? nullptr : bytes.get(); }
    bool Terminated() const { return size > 0 && std::memchr(bytes.get(), '\0', size); }
    std::string Text() const { return Terminated() ? std::string(bytes.get()) : std::string(); }

    std::unique_ptr<char[]> bytes;
    size_t size;
};

bool HasSeparator(std::string_view text) {
    return text.find_first_of("/\\") != std::string_view::npos;
}

std::string Converted(std::string_view text, char to) {
    std::string out(text);
    for (char& c : out) {
        if (IsSeparator(c)) c = to;
    }
    return out;
}

void CheckCopy(bool (*copy)(char*, const char*, size_t), const std::string& src, size_t size,
               const std::string& expected) {
    Buffer dst(size);
    const bool copied = copy(dst.get(), src.c_str(), size);
    FUZZ_CHECK(copied == (size > src.size()));
    if (size == 0) return;
    FUZZ_CHECK(dst.Terminated());
    FUZZ_CHECK(dst.Text() == (copied ? expected : std::string()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const size_t small = input.Byte() % 64;
    const size_t other = input.Byte() % 64;
    const char sepChoice = "\0/\\"[input.Byte() % 3];
    const std::string path(input.Until('\0'));
    const std::string rel(input.Rest());
    const std::string relText = rel.substr(0, rel.find('\0'));

    // The file name and extension point into the path's last part.
    const char* name = FileName(path.c_str());
    FUZZ_CHECK(name >= path.c_str() && name <= path.c_str() + path.size());
    FUZZ_CHECK(!HasSeparator(name));
    FUZZ_CHECK(name == path.c_str() || IsSeparator(name[-1]));
    const char* lastDot = std::strrchr(name, '.');
    for (const bool skipDot : {false, true}) {
        const char* want = lastDot == nullptr ? path.c_str() + path.size() : lastDot + skipDot;
        FUZZ_CHECK(Extension(path.c_str(), skipDot) == want);
    }
    FUZZ_CHECK(std::string(FileName(nullptr)).empty());

    // The split gives back the path in two parts, each or neither fitting its buffer.
    {
        Buffer folder(small), file(other);
        const bool split = SplitPath(path.c_str(), folder.get(), folder.size, file.get(), file.size);
        const std::string wantFile = name;
        const std::string wantFolder = path.substr(0, path.size() - wantFile.size());
        // A buffer of size 0 goes in as null: that part is not asked for.
        const bool folderFits = folder.size == 0 || folder.size > wantFolder.size();
        const bool fileFits = file.size == 0 || file.size > wantFile.size();
        FUZZ_CHECK(split == (folderFits && fileFits));
        if (folder.size > 0) FUZZ_CHECK(folder.Text() == (folderFits ? wantFolder : ""));
        if (file.size > 0) FUZZ_CHECK(file.Text() == (fileFits ? wantFile : ""));
        FUZZ_CHECK(SplitPath(path.c_str(), nullptr, 0, nullptr, 0));
    }

    // The last separator within the first bytes.
    {
        const size_t max = small <= path.size() ? small : path.size();
        const char* last = FindLastSeparator(path.c_str(), max);
        const size_t want = path.substr(0, max).find_last_of("/\\");
        FUZZ_CHECK(last == (want == std::string::npos ? nullptr : path.c_str() + want));
    }

    // A trailing separator is added, replaced or refused, never past the size.
    {
        Buffer buffer(small, path);
        const std::string before = buffer.Text();
        const bool added = AddTrailingSeparator(buffer.get(), buffer.size, sepChoice);
        FUZZ_CHECK(buffer.size == 0 || buffer.Terminated());
        const std::string after = buffer.Text();
        if (added) {
            FUZZ_CHECK(!after.empty() && IsSeparator(after.back()));
            if (sepChoice == '/' || sepChoice == '\\') FUZZ_CHECK(after.back() == sepChoice);
            FUZZ_CHECK(after.compare(0, after.size() - 1, before, 0, after.size() - 1) == 0);
            FUZZ_CHECK(after.size() == before.size() || after.size() == before.size() + 1);
        } else if (buffer.size > 0) {
            FUZZ_CHECK(after == before);
        }
        if (buffer.size > 0) {
            RemoveTrailingSeparator(buffer.get());
            const bool trailing = !after.empty() && IsSeparator(after.back());
            FUZZ_CHECK(buffer.Text() == after.substr(0, after.size() - trailing));
        }
    }

    // The copies convert every separator or leave the destination empty.
    const size_t firstSeparator = path.find_first_of("/\\");
    CheckCopy(CopyToForwardSlashes, path, small, Converted(path, '/'));
    CheckCopy(CopyToBackslashes, path, small, Converted(path, '\\'));
    CheckCopy(CopyPathNormalized, path, small,
              firstSeparator == std::string::npos ? path : Converted(path, path[firstSeparator]));
    CheckCopy(CopyToForwardSlashes, path, path.size() + 1, Converted(path, '/'));

    // A join into a buffer is the string join when it fits, else null with the buffer empty;
    // joining into the base's own buffer gives the same.
    {
        std::string joined;
        PathJoinToString(path.c_str(), relText.c_str(), joined);
        FUZZ_CHECK(joined.find('\0') == std::string::npos);
        for (const size_t room : {small, joined.size(), joined.size() + 1}) {
            Buffer dst(room);
            char* result = PathJoin(dst.get(), room, path.c_str(), relText.c_str());
            const bool fits = room > joined.size();
            FUZZ_CHECK((result != nullptr) == fits);
            if (room > 0) FUZZ_CHECK(dst.Text() == (fits ? joined : ""));

            Buffer inPlace(room, path);
            if (room > path.size()) {
                result = PathJoin(inPlace.get(), room, inPlace.get(), relText.c_str());
                FUZZ_CHECK((result != nullptr) == fits);
                FUZZ_CHECK(inPlace.Text() == (fits ? joined : ""));
            }
        }
    }
    return 0;
}
