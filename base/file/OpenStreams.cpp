#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "base/debug/Debug.h"
#include "base/file/StreamRecord.h"
#include "base/lock/CriticalSection.h"
#include "base/string/Printf.h"

namespace Quillmar::File {

namespace {

using OpenTable = std::unordered_set<StreamRecord*>;

// Never destroyed: records may be closed from static destructors in any order.
Lock::CriticalSection& TableLock() {
    static Lock::CriticalSection* lock = new Lock::CriticalSection;
    return *lock;
}

// Under TableLock; created on first use, freed by ClearOpenStreams.
OpenTable* openTable = nullptr;

// The record type's name as the language spells it, for the report.
class TypeName {
public:
    TypeName()
        : demangled_(abi::__cxa_demangle(typeid(StreamRecord).name(), nullptr, nullptr, nullptr)) {}
    ~TypeName() { std::free(demangled_); }
    TypeName(const TypeName&) = delete;
    TypeName& operator=(const TypeName&) = delete;
    const char* Get() const {
        return demangled_ != nullptr ? demangled_ : typeid(StreamRecord).name();
    }

private:
    char* demangled_;
};

}  // namespace

bool TrackOpenStream(StreamRecord* record) {
    if (record == nullptr) return false;
    Lock::CriticalSectionLock lock(TableLock());
    try {
        if (openTable == nullptr) openTable = new OpenTable;
        return openTable->insert(record).second;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool UntrackOpenStream(StreamRecord* record) {
    Lock::CriticalSectionLock lock(TableLock());
    return openTable != nullptr && openTable->erase(record) != 0;
}

bool ReportLeakedStreams() {
    // The lock is held while the names are read: a record is untracked before it is freed.
    Lock::CriticalSectionLock lock(TableLock());
    if (openTable == nullptr || openTable->empty()) return true;
    std::vector<const StreamRecord*> leaked;
    try {
        leaked.assign(openTable->begin(), openTable->end());
    } catch (const std::bad_alloc&) {
        Debug::PrintToStderr("Leaked streams: no memory for the report\n");
        return false;
    }
    // In address order, so that two reports of one state read alike.
    std::sort(leaked.begin(), leaked.end());
    const TypeName typeName;
    for (const StreamRecord* record : leaked) {
        char name[String::kFormatBufferSize];
        String::FormatBuffer(name, "\"%s\"", record->name);
        // Room for the name's 1023 bytes and the rest of the line.
        char line[String::kFormatBufferSize + 128];
        String::Printf(line, sizeof line, "Leaked %s %016llX {%s}\n", typeName.Get(),
                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record)), name);
        Debug::PrintToStderr(line);
    }
    return false;
}

void ClearOpenStreams() {
    Lock::CriticalSectionLock lock(TableLock());
    delete openTable;
    openTable = nullptr;
}

}  // namespace Quillmar::File
