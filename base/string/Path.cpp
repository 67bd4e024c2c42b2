/*
 * Finds, splits, rewrites and joins path text in which '/' and '\' may be mixed. The lookup
 * functions return pointers into the caller's text, so their results last only as long as that
 * text. The writing functions measure first and write only once the result and its NUL are known
 * to fit. Both joins share one plan step and one write step, and so differ only in where the bytes
 * go.
 */
#include "base/string/Path.h"

#include <cstring>
#include <utility>

#include "base/string/String.h"

namespace Quillmar::String {
namespace {

const char* FirstSeparator(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (IsSeparator(text[i])) return text + i;
    }
    return nullptr;
}

// Turns every separator into the kind of the first one.
void Normalize(char* text, size_t length) {
    const char* first = FirstSeparator(text, length);
    if (first == nullptr) return;
    char sep = *first;
    for (size_t i = 0; i < length; ++i) {
        if (IsSeparator(text[i])) text[i] = sep;
    }
}

// Copies src into dst, turning separators into what pick(c) says; false, with dst empty, when
// it does not fit.
template <typename Pick>
bool CopyConverting(char* dst, const char* src, size_t size, Pick pick) {
    if (dst == nullptr || size == 0) return false;
    size_t length = Length(src);
    // The NUL needs a byte too: text of length 3 needs size 4.
    if (length >= size) {
        dst[0] = '\0';
        return false;
    }
    for (size_t i = 0; i < length; ++i) dst[i] = IsSeparator(src[i]) ? pick(src[i]) : src[i];
    dst[length] = '\0';
    return true;
}

// What PathJoin writes: base, an optional separator, and rel past its leading separators.
struct JoinPlan {
    size_t baseLength;
    char addedSeparator;  // 0 when base needs none
    const char* rel;
    size_t relLength;
    // Leaves out the NUL, so a buffer must be strictly larger than this.
    size_t Total() const { return baseLength + (addedSeparator ? 1 : 0) + relLength; }
};

// Only reads, so a join can be refused before anything is written. For base "a/b" and rel "\c" the
// plan is length 3, added '/', rel "c", total 5. The plan borrows rel, which must outlive it.
JoinPlan PlanJoin(const char* base, const char* rel) {
    JoinPlan plan{Length(base), 0, rel ? rel : "", 0};
    if (plan.baseLength > 0 && !IsSeparator(base[plan.baseLength - 1])) {
        const char* first = FirstSeparator(base, plan.baseLength);
        plan.addedSeparator = first ? *first : '\\';
    }
    while (IsSeparator(*plan.rel)) ++plan.rel;
    plan.relLength = std::strlen(plan.rel);
    return plan;
}

void WriteJoin(const JoinPlan& plan, const char* base, char* out) {
    // When joining in place the base is already there, and the next bytes simply overwrite its
    // NUL.
    if (out != base) std::memmove(out, base, plan.baseLength);
    size_t at = plan.baseLength;
    if (plan.addedSeparator) out[at++] = plan.addedSeparator;
    std::memcpy(out + at, plan.rel, plan.relLength);
    out[plan.Total()] = '\0';
    // Separators inside rel may still be of the other kind; this pass covers the whole result.
    Normalize(out, plan.Total());
}

}  // namespace

const char* FileName(const char* path) {
    if (path == nullptr) return "";
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (IsSeparator(*p)) name = p + 1;
    }
    return name;
}

const char* Extension(const char* path, bool skipDot) {
    if (path == nullptr) return "";
    const char* name = FileName(path);
    // Searching from the name keeps a dot in a folder from counting: "a.b/c" has no extension.
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) return name + std::strlen(name);
    return skipDot ? dot + 1 : dot;
}

bool SplitPath(const char* path, char* folder, size_t folderSize, char* file, size_t fileSize) {
    const char* name = FileName(path);
    // For a null path, name points at a literal, so the subtraction would be meaningless.
    size_t folderLength = path ? static_cast<size_t>(name - path) : 0;
    bool ok = true;
    // The two parts are handled independently: one may be filled even though the other fails.
    if (folder && folderSize > 0) {
        if (folderLength < folderSize) {
            if (folderLength > 0) std::memcpy(folder, path, folderLength);
            folder[folderLength] = '\0';
        } else {
            folder[0] = '\0';
            ok = false;
        }
    }
    if (file && fileSize > 0) {
        if (Length(name) < fileSize) {
            Copy(fileSize, file, name);
        } else {
            file[0] = '\0';
            ok = false;
        }
    }
    // A buffer of size 0 cannot hold even the NUL, so asking for that part fails.
    if ((folder && folderSize == 0) || (file && fileSize == 0)) ok = false;
    return ok;
}

const char* FindLastSeparator(const char* text, size_t max) {
    if (text == nullptr) return nullptr;
    const char* last = nullptr;
    for (size_t i = 0; i < max && text[i] != '\0'; ++i) {
        if (IsSeparator(text[i])) last = text + i;
    }
    return last;
}

bool AddTrailingSeparator(char* buf, size_t size, char sep) {
    if (buf == nullptr || size == 0) return false;
    size_t length = strnlen(buf, size);
    if (length == size) return false;  // not terminated within its buffer
    if (sep == 0) {
        const char* first = FirstSeparator(buf, length);
        sep = first ? *first : '\\';
    }
    // Replacing needs no extra room, so this comes before the space check. Earlier separators keep
    // their kind.
    if (length > 0 && IsSeparator(buf[length - 1])) {
        buf[length - 1] = sep;
        return true;
    }
    // Room for the separator and the NUL: "ab" needs size 4.
    if (length + 2 > size) return false;
    buf[length] = sep;
    buf[length + 1] = '\0';
    return true;
}

void RemoveTrailingSeparator(char* text) {
    size_t length = Length(text);
    if (length > 0 && IsSeparator(text[length - 1])) text[length - 1] = '\0';
}

bool CopyToForwardSlashes(char* dst, const char* src, size_t size) {
    return CopyConverting(dst, src, size, [](char) { return '/'; });
}

bool CopyToBackslashes(char* dst, const char* src, size_t size) {
    return CopyConverting(dst, src, size, [](char) { return '\\'; });
}

bool CopyPathNormalized(char* dst, const char* src, size_t size) {
    const char* first = src ? FirstSeparator(src, std::strlen(src)) : nullptr;
    char sep = first ? *first : '\\';
    return CopyConverting(dst, src, size, [sep](char) { return sep; });
}

char* PathJoin(char* dst, size_t size, const char* base, const char* rel) {
    if (dst == nullptr) return nullptr;
    JoinPlan plan = PlanJoin(base, rel);
    if (plan.Total() >= size) {
        // When dst is also base, this discards the base text.
        if (size > 0) dst[0] = '\0';
        return nullptr;
    }
    WriteJoin(plan, base ? base : "", dst);
    return dst;
}

void PathJoinToString(const char* base, const char* rel, std::string& out) {
    JoinPlan plan = PlanJoin(base, rel);
    // Built apart from out, so base or rel may point into out's own text until the move.
    std::string joined(plan.Total(), '\0');
    WriteJoin(plan, base ? base : "", joined.data());  // writes the NUL that std::string keeps
    out = std::move(joined);
}

}  // namespace Quillmar::String
