#pragma once
// The text crash report: header, the fatal message, the tagged blocks a crash-collection tool
// reads, every thread's stack, the crashed thread's registers and memory. CR LF line ends.
// Written with raw calls into fixed buffers: it runs on the fatal path.
#include <cstddef>
#include <cstdint>

#include "crash/CrashReporter.h"
#include "crash/DbgHelp.h"
#include "crash/FatalError.h"
#include "crash/Modules.h"
#include "crash/StackWalk.h"

namespace Quillmar::Debug {

class ILogWriter {
public:
    virtual ~ILogWriter() = default;
    // One line: formatted, cut to 509 characters, then "\r\n". A null format gives "\r\n".
    virtual void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

class InspectorReport : public ILogWriter {
public:
    static constexpr size_t kLineSize = 512;
    static constexpr size_t kMaxLineLength = 509;

    explicit InspectorReport(int file) : file_(file) {}
    void Printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    // "<key:>\r\n" value "\r\n<:key>\r\n\r\n" in one write.
    bool WriteBlock(const char* key, const char* value);
    bool WriteLine(const char* text);

private:
    int file_;
};

void WriteInspectorReport(FatalErrorInfo& info);

void WriteReportHeader(const char* headerText, ILogWriter& writer);
void WriteCallStackBlocks(InspectorReport& writer, const FatalErrorInfo& info);
void WriteDebugModules(InspectorReport& writer);
void WriteMachineSections(ILogWriter& writer, const CrashContext& context);

inline constexpr size_t kFrameLineSize = 257;
inline constexpr size_t kModuleLineSize = 1025;
inline constexpr size_t kFrameNameColumn = 29;  // 21 + the 8 more digits of a 64-bit address

// The frame as text: the address line when it has no symbol name.
void FormatFrameLine(const FrameInfo& frame, char* out);
// "DBG-ADDR<%p>(\"%s\")" of the frame's program counter and module file name.
void FormatAddressLine(const FrameInfo& frame, char* out, size_t size);
void FormatModuleLine(const ModuleRecord& module, char* out);

void WriteRule(ILogWriter& writer, char character, bool isLong);
void WriteSectionHeading(ILogWriter& writer, const char* title);
void WriteRegisters(ILogWriter& writer, const CrashContext& context);
void WriteMemoryDump(ILogWriter& writer, uint64_t instructionPointer, uint64_t stackPointer);
void WriteHexDump(size_t count, uint64_t address, ILogWriter& writer);

// "%-10s%3s %2d, %4d %2d:%02d:%02d.%03d %cM" with "Time:" and the time on a 12-hour clock.
void FormatReportTime(const LocalTime& time, char* out, size_t size);

}  // namespace Quillmar::Debug
