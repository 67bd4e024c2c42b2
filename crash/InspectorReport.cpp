/*
 * Writes the text report of a fatal error. WriteInspectorReport opens the file and then sends, in
 * a fixed order, the header, the message, the tagged blocks, the thread stacks, the module list
 * and, with a crash context, the registers and memory. All parts write directly to one descriptor
 * without a stream buffer, so the order of calls is the order in the file. Longer texts are first
 * put together by TextBuilder in static buffers, which are shared and not locked here, so one
 * report at a time must be written.
 */
#include "crash/InspectorReport.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/lock/CriticalSection.h"
#include "crash/SafeMemory.h"

namespace Quillmar::Debug {

namespace {

constexpr int kMaxReportThreads = 100;
// Room for every frame at its longest line plus "\r\n". The extra 64 bytes cover the two option
// lines of the hash block, 28 and 15 characters, and the terminator.
constexpr size_t kStackTextSize = kMaxThreadFrames * (kFrameLineSize + 2) + 64;
// Enough for 1024 modules at full line length; AppendModule watches the limit.
constexpr size_t kModuleTextSize = 1024 * (kModuleLineSize + 2);

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// These two counters keep WriteReportHeader and WriteMachineSections from running again while a
// call is still inside them.
int32_t g_headerCounter = 0;
int32_t g_machineCounter = 0;

// The report's working memory: static, since nothing may be allocated on the fatal path.
char g_assertionText[kStackTextSize];
char g_hashText[kStackTextSize];
char g_moduleText[kModuleTextSize];
// Up to 100 whole stacks are far too large for a signal stack, so they are static as well. The
// crashed thread has a record of its own, filled from the crash context.
ThreadStack g_stacks[kMaxReportThreads];
ThreadStack g_crashedStack;

// Appends to a bounded text; what does not fit is dropped.
struct TextBuilder {
    // length never counts the terminator. It stays at or below capacity - 1, and text[length] is
    // zero after each call, so text can be printed at any point. The capacity must be at least 1.
    char* text;
    size_t capacity;
    size_t length;

    TextBuilder(char* buffer, size_t size) : text(buffer), capacity(size), length(0) {
        text[0] = '\0';
    }
    void Append(const char* piece) {
        // One byte stays reserved for the terminator. With a capacity of 8 and a length of 5 there
        // is room for 2, so "abc" is added as "ab". strnlen also keeps a long piece from being
        // read past that room.
        const size_t room = capacity - 1 - length;
        const size_t add = strnlen(piece, room);
        memcpy(text + length, piece, add);
        length += add;
        text[length] = '\0';
    }
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        const int written = vsnprintf(text + length, capacity - length, format, args);
        va_end(args);
        // vsnprintf returns the length the text would have had, not what was stored. With 150 of
        // 160 bytes used, a piece of 30 gives 180, which is cut back to 159, the place of the
        // terminator.
        if (written > 0) length += static_cast<size_t>(written);
        if (length > capacity - 1) length = capacity - 1;
    }
    // Does nothing when the text already reaches the column. Callers therefore begin the next
    // piece with a space of its own, so a long module name doesn't run into the symbol.
    void PadTo(size_t column) {
        while (length < column && length + 1 < capacity) text[length++] = ' ';
        text[length] = '\0';
    }
};

void Lookup(FrameInfo& info, const StackFrame& frame) {
    // Clearing comes first, so that names the lookup doesn't fill in read as empty strings. The
    // formatting functions decide by an empty first character which form to print.
    memset(&info, 0, sizeof info);
    info.frame = frame;
    LookupFrame(info, frame.programCounter);
}

// The frame's line, as the assertion block and the thread list show it.
void ShownFrameLine(const FrameInfo& info, char* out, size_t size) {
    // A frame with a known source file gets the readable line, any other the DBG-ADDR form. The
    // readable one goes through a local buffer because FormatFrameLine assumes kFrameLineSize
    // bytes, whatever size the caller passed.
    if (info.sourceFileName[0] != '\0') {
        char line[kFrameLineSize];
        FormatFrameLine(info, line);
        snprintf(out, size, "%s", line);
    } else {
        FormatAddressLine(info, out, size);
    }
}

bool AppendModule(const ModuleRecord& module, void* context) {
    TextBuilder& text = *static_cast<TextBuilder*>(context);
    char line[kModuleLineSize];
    FormatModuleLine(module, line);
    text.Append(line);
    text.Append("\r\n");
    // True while another module line of full length and its "\r\n" would still fit, so the list
    // ends at a whole line instead of a cut one.
    return text.length + kModuleLineSize + 2 < text.capacity;
}

}  // namespace

// A null format writes an empty line. Longer text is cut to kMaxLineLength, since vsnprintf may
// return more than it stored, and the line ending then takes the place of the terminator. Text and
// ending go out in one call.
void InspectorReport::Printf(const char* format, ...) {
    char line[kLineSize + 2];
    size_t length = 0;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        const int written = vsnprintf(line, kLineSize, format, args);
        va_end(args);
        length = written < 0 ? 0 : static_cast<size_t>(written);
        if (length > kMaxLineLength) length = kMaxLineLength;
    }
    line[length++] = '\r';
    line[length++] = '\n';
    WriteAll(file_, line, length);
}

// For the key "Application" this gives "<Application:>", the value on lines of its own,
// "<:Application>" and an empty line. The value is written as it stands, at any length.
bool InspectorReport::WriteBlock(const char* key, const char* value) {
    const char* pieces[] = {"<", key, ":>\r\n", value, "\r\n<:", key, ">\r\n\r\n"};
    iovec parts[7];
    for (int index = 0; index < 7; ++index) {
        parts[index].iov_base = const_cast<char*>(pieces[index]);
        parts[index].iov_len = strlen(pieces[index]);
    }
    // One write, so the block stands whole in the file; the rest only when the file takes less.
    const ssize_t written = writev(file_, parts, 7);
    if (written < 0) return false;
    size_t skip = static_cast<size_t>(written);
    // Finds where a short write stopped. If 14 bytes of an "Application" block went out, the "<"
    // and the 11 letters leave a skip of 2, so the third piece is continued at its byte 2 and the
    // later ones are written whole. After a complete write every piece is passed over.
    for (const iovec& part : parts) {
        if (skip >= part.iov_len) {
            skip -= part.iov_len;
            continue;
        }
        if (!WriteAll(file_, static_cast<const char*>(part.iov_base) + skip, part.iov_len - skip)) {
            return false;
        }
        skip = 0;
    }
    return true;
}

// Unlike Printf it has no length limit and treats percent signs as plain text, which suits frame
// lines with names from the program.
bool InspectorReport::WriteLine(const char* text) {
    return WriteAll(file_, text, strlen(text)) && WriteAll(file_, "\r\n", 2);
}

void FormatReportTime(const LocalTime& time, char* out, size_t size) {
    const int hour = time.hour % 12 == 0 ? 12 : time.hour % 12;
    const char* month = time.month >= 1 && time.month <= 12 ? kMonths[time.month - 1] : "???";
    snprintf(out, size, "%-10s%3s %2d, %4d %2d:%02d:%02d.%03d %cM", "Time:", month, time.day,
             time.year, hour, time.minute, time.second, time.millisecond,
             time.hour < 12 ? 'A' : 'P');
}

void WriteRule(ILogWriter& writer, char character, bool isLong) {
    // Holds the long rule of 78 characters and its terminator.
    char rule[79];
    const size_t length = isLong ? 78 : 40;
    memset(rule, character, length);
    rule[length] = '\0';
    writer.Printf("%s", rule);
}

void WriteSectionHeading(ILogWriter& writer, const char* title) {
    writer.Printf(nullptr);
    WriteRule(writer, '-', false);
    writer.Printf("    %s", title);
    WriteRule(writer, '-', false);
    writer.Printf(nullptr);
}

void WriteReportHeader(const char* headerText, ILogWriter& writer) {
    const Lock::ScopedCounter guard(&g_headerCounter);
    // Any value other than 1 means that another call is still inside, and this one then writes
    // nothing.
    if (guard.Value() != 1) return;
    const ReadAheadFacts& facts = ReadAhead();
    WriteRule(writer, '=', true);
    if (headerText != nullptr && headerText[0] != '\0') {
        writer.Printf("%s", headerText);
        writer.Printf(nullptr);
    }
    writer.Printf("%-10s%s", "Exe:", facts.programPath);
    LocalTime time;
    CurrentLocalTime(time);
    char line[128];
    FormatReportTime(time, line, sizeof line);
    writer.Printf("%s", line);
    writer.Printf("%-10s%s", "User:", facts.userName[0] != '\0' ? facts.userName : "<unknown>");
    writer.Printf("%-10s%s",
                  "Computer:", facts.computerName[0] != '\0' ? facts.computerName : "<unknown>");
    WriteRule(writer, '-', true);
}

void FormatAddressLine(const FrameInfo& frame, char* out, size_t size) {
    snprintf(out, size, "DBG-ADDR<%016" PRIX64 ">(\"%s\")", frame.frame.programCounter,
             frame.moduleFileName);
}

void FormatFrameLine(const FrameInfo& frame, char* out) {
    // Without a symbol there is nothing to line up in columns, so the address form is used, with
    // the module name as the only hint.
    if (frame.symbolName[0] == '\0') {
        FormatAddressLine(frame, out, kFrameLineSize);
        return;
    }
    TextBuilder text(out, kFrameLineSize);
    text.Format("%016" PRIX64 " %s", frame.frame.programCounter, frame.moduleFileName);
    text.PadTo(kFrameNameColumn);
    text.Format(" %s+%u", frame.symbolName, frame.displacement);
    if (frame.sourceFileName[0] != '\0' || frame.lineNumber != 0) {
        text.PadTo(kFrameNameColumn);
        text.Format(" (%s,%u)", frame.sourceFileName, frame.lineNumber);
    }
}

void FormatModuleLine(const ModuleRecord& module, char* out) {
    TextBuilder text(out, kModuleLineSize);
    text.Format("DBG-MODULE<%016" PRIX64 " %08x \"%s\" \"%s\" %u {%08x-%04x-%04x-", module.base,
                module.imageSize, module.moduleFileName, module.debugFileName,
                module.codeViewSignature, module.guid.data1, module.guid.data2, module.guid.data3);
    // The last part of the identifier follows as two digits per byte, without a further dash.
    for (uint8_t byte : module.guid.data4) text.Format("%02x", byte);
    text.Format("} %u %u", module.age, module.linkTimeStamp);
    if (module.buildStamp != 0) text.Format(" %8x", module.buildStamp);
    text.Append(">");
}

void WriteCallStackBlocks(InspectorReport& writer, const FatalErrorInfo& info) {
    writer.WriteBlock("Inspector.Summary", info.text->firstLine);

    // Walks from the crash context and not from the state in this function, so that the summary,
    // assertion and hash blocks describe the same fault.
    g_crashedStack.frameCount =
        CaptureThreadStack(g_crashedStack, info.crashContext, g_crashedStack.frames);
    // Both texts are built in one pass over the same frames. The assertion block shows names where
    // they are known, while the hash block holds only addresses and modules, between the line that
    // turns the option on and the one that clears it.
    TextBuilder assertion(g_assertionText, sizeof g_assertionText);
    TextBuilder hash(g_hashText, sizeof g_hashText);
    hash.Append("DBG-OPTIONS<FunctionsOnly>\r\n");
    for (int index = 0; index < g_crashedStack.frameCount; ++index) {
        FrameInfo frame;
        Lookup(frame, g_crashedStack.frames[index]);
        char address[kFrameLineSize];
        FormatAddressLine(frame, address, sizeof address);
        char line[kFrameLineSize];
        ShownFrameLine(frame, line, sizeof line);
        assertion.Append(line);
        assertion.Append("\r\n");
        hash.Append(address);
        hash.Append("\r\n");
    }
    writer.WriteBlock("Inspector.Assertion", g_assertionText);
    hash.Append("DBG-OPTIONS<>\r\n");
    writer.WriteBlock("Inspector.HashBlock", g_hashText);

    const int count = CaptureAllThreadStacks(g_stacks, kMaxReportThreads);
    char buffer[1024];
    writer.Printf(nullptr);
    snprintf(buffer, sizeof buffer, "Showing %d threads...", count);
    writer.WriteLine(buffer);
    writer.WriteLine("======================");
    writer.Printf(nullptr);
    const uint32_t crashedId = info.crashContext != nullptr ? info.crashContext->threadId : 0;
    for (int number = 1; number <= count; ++number) {
        ThreadStack* stack = &g_stacks[number - 1];
        // The crashed thread is listed with the stack already walked from the context, so its
        // entry matches the assertion block. Without a context crashedId is 0, and the second
        // condition keeps that 0 from counting as a match.
        if (stack->threadId == crashedId && info.crashContext != nullptr) stack = &g_crashedStack;
        writer.Printf(nullptr);
        snprintf(buffer, sizeof buffer, "Thread %d/%d - Thread Id: %d", number, count,
                 static_cast<int>(stack->threadId));
        writer.WriteLine(buffer);
        writer.WriteLine("======================");
        writer.Printf(nullptr);
        for (int index = 0; index < stack->frameCount; ++index) {
            FrameInfo frame;
            Lookup(frame, stack->frames[index]);
            char line[kFrameLineSize];
            ShownFrameLine(frame, line, sizeof line);
            writer.WriteLine(line);
        }
    }
    writer.Printf(nullptr);
}

void WriteDebugModules(InspectorReport& writer) {
    TextBuilder text(g_moduleText, sizeof g_moduleText);
    EnumerateModules(&AppendModule, &text);
    writer.WriteBlock("Inspector.DebugModules", g_moduleText);
}

void WriteRegisters(ILogWriter& writer, const CrashContext& context) {
    WriteSectionHeading(writer, "x86-64 Registers");
    char line[160];
    TextBuilder text(line, sizeof line);
    int inLine = 0;
    // Bounded by the array size as well as by the stored count, so a wrong count can't lead past
    // the entries.
    for (int index = 0; index < context.entryCount && index < kMaxRegisterEntries; ++index) {
        const RegisterEntry& entry = context.entries[index];
        text.Format("%9s = ", entry.name);
        // The widest size bit that is set decides: 16, 8, 4 or 2 digits. The narrow forms mask the
        // value first, so leftover upper bits don't widen the column.
        if ((entry.sizeClass & kRegisterQword) != 0) {
            text.Format("%16.16" PRIx64, entry.value);
        } else if ((entry.sizeClass & kRegisterDword) != 0) {
            text.Format("%8.8x", static_cast<unsigned>(entry.value));
        } else if ((entry.sizeClass & kRegisterWord) != 0) {
            text.Format("%4.4x", static_cast<unsigned>(entry.value & 0xFFFF));
        } else {
            text.Format("%2.2x", static_cast<unsigned>(entry.value & 0xFF));
        }
        if (++inLine == 4) {
            writer.Printf("%s", line);
            // Starts the next line by emptying the same buffer, so it has to come after the print.
            // Four entries with names of up to 9 characters take 112 of the 160 bytes.
            text = TextBuilder(line, sizeof line);
            inLine = 0;
        }
    }
    // Prints the last line when it holds fewer than four registers.
    if (inLine > 0) writer.Printf("%s", line);
    writer.Printf(nullptr);
}

void WriteHexDump(size_t count, uint64_t address, ILogWriter& writer) {
    // Rounds up to whole lines: a count of 20 prints two lines, 32 bytes in all.
    const size_t lines = (count + 15) / 16;
    for (size_t index = 0; index < lines; ++index, address += 16) {
        char line[128];
        TextBuilder text(line, sizeof line);
        text.Format("%016" PRIX64 ": ", address);
        uint8_t bytes[16];
        // The bytes are copied through ReadMemory instead of being read in place, because the
        // address comes from the crashed program and may not be mapped. The first failure is noted
        // in the dump and ends it.
        if (!ReadMemory(address, bytes, sizeof bytes)) {
            text.Append("<can't read from this address>");
            writer.Printf("%s", line);
            return;
        }
        for (int group = 0; group < 4; ++group) {
            const uint8_t* b = bytes + group * 4;
            text.Format("%02X %02X %02X %02X  ", b[0], b[1], b[2], b[3]);
        }
        for (uint8_t byte : bytes) {
            // Printable ASCII is shown as it is and anything else as a dot, so control bytes can't
            // break the line. The second element makes it a string that Append can take.
            const char shown[2] = {byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.',
                                   '\0'};
            text.Append(shown);
        }
        writer.Printf("%s", line);
    }
}

void WriteMemoryDump(ILogWriter& writer, uint64_t instructionPointer, uint64_t stackPointer) {
    WriteSectionHeading(writer, "Memory Dump");
    writer.Printf("Code: %d bytes starting at (RIP = %016" PRIX64 ")", 16, instructionPointer);
    writer.Printf(nullptr);
    WriteHexDump(16, instructionPointer, writer);
    writer.Printf(nullptr);
    writer.Printf(nullptr);
    writer.Printf("Stack: %d bytes starting at (RSP = %016" PRIX64 ")", 1024, stackPointer);
    writer.Printf(nullptr);
    // Runs upward from RSP. The x86-64 stack grows downward, so the innermost frame comes first.
    WriteHexDump(1024, stackPointer, writer);
    writer.Printf(nullptr);
    writer.Printf(nullptr);
}

void WriteMachineSections(ILogWriter& writer, const CrashContext& context) {
    const Lock::ScopedCounter guard(&g_machineCounter);
    // Returns before AcquireDbgHelp, so a refused call has nothing to release.
    if (guard.Value() != 1) return;
    AcquireDbgHelp();
    WriteRule(writer, '-', true);
    WriteRegisters(writer, context);
    WriteMemoryDump(writer, context.rip, context.rsp);
    WriteRule(writer, '-', true);
    ReleaseDbgHelp();
}

void WriteInspectorReport(FatalErrorInfo& info) {
    AcquireDbgHelp();
    CrashReporterState& state = ReporterState();
    // Only a context with exception pointers makes this a "Crash" report; an error raised without
    // a fault is filed as "Error".
    const bool crash =
        info.crashContext != nullptr && info.crashContext->exceptionPointers != nullptr;
    char path[kCrashPathSize];
    MakeReportFileName(info, crash ? "Crash" : "Error", "txt", path);
    // Stored before the file is opened, so the path is known even when opening fails. The whole
    // buffer is copied, so lastReportPath must hold kCrashPathSize bytes.
    memcpy(state.lastReportPath, path, sizeof path);
    const int file = OpenCrashFile(path);
    if (file >= 0) {
        InspectorReport writer(file);
        const CrashReportSettings& settings = InstalledSettings();
        char header[1024];
        snprintf(header, sizeof header, "%s: %s (build %d)", settings.projectName,
                 settings.secondName, settings.buildNumber);
        WriteReportHeader(header, writer);
        WriteReportText(file, info.text->message);
        writer.WriteBlock("Application", settings.application);
        writer.Printf(nullptr);
        char projectId[1024];
        snprintf(projectId, sizeof projectId, "%d", settings.inspectorProjectId);
        writer.WriteBlock("Inspector.ProjectId", projectId);
        writer.WriteBlock("Inspector.BuildNumber", settings.buildText);
        writer.WriteBlock("Inspector.Module", settings.module);
        writer.WriteBlock("Inspector.Platform", settings.platform);
        writer.WriteBlock("Inspector.Priority", settings.priority);
        WriteCallStackBlocks(writer, info);
        WriteDebugModules(writer);
        writer.Printf(nullptr);
        if (info.crashContext != nullptr) WriteMachineSections(writer, *info.crashContext);
        // Set only when the file could be opened, and true only when close succeeds.
        state.reportWritten = close(file) == 0;
    }
    ReleaseDbgHelp();
}

}  // namespace Quillmar::Debug
