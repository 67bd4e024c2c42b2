/*
 * Gathers, while the process is healthy, what the fatal-signal path will need, and hands it out
 * through small accessors. InstallCrashHandler copies the settings on every call; on the first it
 * also reads names and the time offset, maps a memory reserve, exercises the unwinder, sets up
 * signal stacks and handlers, and registers the report callbacks. One mutex serialises changes to
 * the settings. Callback slots and reserve memory are given out with atomics instead, so that a
 * signal handler never waits for a lock there.
 */
#include "crash/CrashReporter.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/file/File.h"
#include "base/string/Path.h"
#include "base/system/System.h"
#include "base/thread/Thread.h"
#include "crash/FatalError.h"
#include "crash/ErrorReporter.h"
#include "crash/InspectorReport.h"
#include "crash/Minidump.h"

namespace Quillmar::Debug {

namespace {

constexpr size_t kSignalStackSize = 64 * 1024;
// One 4 KiB page, since mprotect works on whole pages.
constexpr size_t kGuardSize = 4096;
// Texts, frame tables for every thread and the module table; the dump writer's buffers. Pages
// are only backed once touched.
constexpr size_t kReserveSize = 24 * 1024 * 1024;

CrashReportSettings g_settings;
std::atomic<bool> g_installed{false};
std::mutex g_installMutex;

// ready is separate from the callback count because the count rises before entry is filled. A
// reader may use entry only after seeing ready as true.
struct CallbackSlot {
    ReportCallback entry;
    std::atomic<bool> ready;
};
CallbackSlot g_callbacks[kMaxReportCallbacks];
std::atomic<int> g_callbackCount{0};

CrashReporterState g_state;
ReadAheadFacts g_readAhead;

// Null until the reserve is mapped. From then on it only moves up towards g_reserveEnd.
std::atomic<uint8_t*> g_reserveNext{nullptr};
uint8_t* g_reserveEnd = nullptr;

// The signal stack this thread mapped, to be unmapped when it ends.
thread_local void* t_signalStack = nullptr;

bool AlwaysReport(const FatalErrorInfo&) {
    return true;
}

// Cuts text to size - 1 characters and terminates it; null text gives an empty string. A
// 20-character host name in the 16-byte computerName keeps its first 15.
void CopyText(char* out, size_t size, const char* text) {
    if (size == 0) return;
    size_t length = text != nullptr ? strnlen(text, size - 1) : 0;
    memcpy(out, text, length);
    out[length] = '\0';
}

// Acts only on a stack InstallThreadSignalStack mapped for this thread. It is disabled before it
// is unmapped, or a signal in between would be delivered onto memory that is gone.
void RemoveThreadSignalStack() {
    if (t_signalStack == nullptr) return;
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, nullptr);
    munmap(t_signalStack, kSignalStackSize + kGuardSize);
    t_signalStack = nullptr;
}

void MapReserve() {
    if (g_reserveNext.load() != nullptr) return;
    void* block = mmap(nullptr, kReserveSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // On failure the pointer stays null and TakeFromCrashReserve returns null for every request.
    if (block == MAP_FAILED) return;
    // Set before g_reserveNext, whose non-null value tells other threads that the end is valid.
    g_reserveEnd = static_cast<uint8_t*>(block) + kReserveSize;
    g_reserveNext.store(static_cast<uint8_t*>(block));
}

void ReadAheadFactsNow() {
    ReadAheadFacts& facts = g_readAhead;
    if (!System::GetExecutablePath(facts.programPath, sizeof facts.programPath)) {
        facts.programPath[0] = '\0';
    }
    // "/opt/app/tool.exe" gives the folder "/opt/app/" (9 characters) and the name "tool". Without
    // a slash the folder is empty and the whole path is taken as the name.
    const char* slash = strrchr(facts.programPath, '/');
    const size_t folderLength =
        slash != nullptr ? static_cast<size_t>(slash - facts.programPath) + 1 : 0;
    memcpy(facts.programFolder, facts.programPath, folderLength);
    facts.programFolder[folderLength] = '\0';
    CopyText(facts.programName, sizeof facts.programName, facts.programPath + folderLength);
    if (char* dot = strrchr(facts.programName, '.')) *dot = '\0';

    // The placeholder goes in first, so each failing lookup below simply leaves it standing.
    CopyText(facts.userName, sizeof facts.userName, "<unknown>");
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when the user has no entry, and then only found tells. The name
    // lies in the local buffer, so it must be copied before returning.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        CopyText(facts.userName, sizeof facts.userName, found->pw_name);
    }
    CopyText(facts.computerName, sizeof facts.computerName, "<unknown>");
    utsname names;
    if (uname(&names) == 0 && names.nodename[0] != '\0') {
        CopyText(facts.computerName, sizeof facts.computerName, names.nodename);
    }

    // localtime_r need not read the time zone settings itself. With the offset stored, local time
    // can be worked out later without the time zone functions, which a signal handler must not
    // call.
    tzset();
    const time_t now = time(nullptr);
    tm local{};
    facts.utcOffsetSeconds = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
}

// Loads libunwind's and the unwinder's code now, while loading is still allowed.
void WarmUpUnwind() {
    static ThreadStack stack;
    CaptureThreadStack(stack, nullptr, stack.frames);
}

}  // namespace

void InitCrashReportSettings(CrashReportSettings& settings, int32_t projectNumber,
                             int32_t buildNumber) {
    // Fields not set here, such as inspectorProjectId and the build texts, stay zero or empty for
    // the caller to fill.
    memset(&settings, 0, sizeof settings);
    CopyText(settings.projectName, sizeof settings.projectName, "Bootstrapper");
    settings.projectNumber = projectNumber;
    settings.buildNumber = buildNumber;
    settings.watchdogMilliseconds = kDefaultWatchdogMilliseconds;
    settings.threadAnswerMilliseconds = kDefaultThreadAnswerMilliseconds;
    if (!System::GetExecutableFolder(sizeof settings.programFolder, settings.programFolder)) {
        settings.programFolder[0] = '\0';
    }
    // Must follow the lookup of programFolder, which is the folder searched.
    LocateErrorReporter(settings, "VsmError.exe", "VsmErrord.exe", settings.programFolder);
}

void LocateErrorReporter(CrashReportSettings& settings, const char* first, const char* second,
                         const char* folder) {
    // Cleared first, so a search without a match does not leave an earlier path behind.
    settings.reporterPath[0] = '\0';
    for (const char* name : {first, second}) {
        if (name == nullptr || folder == nullptr) continue;
        char path[kCrashPathSize];
        if (String::PathJoin(path, sizeof path, folder, name) == nullptr) continue;
        // A folder of that name cannot be started.
        if (File::IsRegularFile(path)) {
            CopyText(settings.reporterPath, sizeof settings.reporterPath, path);
            return;
        }
    }
}

void InstallThreadSignalStack() {
    stack_t current{};
    // A signal stack that is already set is kept. If other code set it, t_signalStack stays null
    // and RemoveThreadSignalStack leaves it alone.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    void* block = mmap(nullptr, kSignalStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (block == MAP_FAILED) return;
    // The guard lies below: stacks grow down, so an overflow of the handler faults there.
    mprotect(block, kGuardSize, PROT_NONE);
    stack_t stack{};
    // ss_sp is the lowest usable address, just above the guard: of the 69632 bytes mapped, 65536
    // are given to the kernel.
    stack.ss_sp = static_cast<uint8_t*>(block) + kGuardSize;
    stack.ss_size = kSignalStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(block, kSignalStackSize + kGuardSize);
        return;
    }
    t_signalStack = block;
}

void InstallCrashHandler(const CrashReportSettings& settings) {
    const std::lock_guard<std::mutex> lock(g_installMutex);
    g_settings = settings;
    // Zero asks for the default: 30000 ms here and 100 ms for the threads' answers.
    if (g_settings.watchdogMilliseconds == 0) {
        g_settings.watchdogMilliseconds = kDefaultWatchdogMilliseconds;
    }
    if (g_settings.threadAnswerMilliseconds == 0) {
        g_settings.threadAnswerMilliseconds = kDefaultThreadAnswerMilliseconds;
    }
    SetThreadAnswerTimeout(g_settings.threadAnswerMilliseconds);
    PrepareErrorReporter(g_settings.reporterPath);
    // A later call ends here with its new settings in force. Going on would register the three
    // callbacks a second time.
    if (g_installed.load()) return;

    // The facts, the reserve and the unwinder come before InstallFatalHandlers, because a fatal
    // signal may reach the handlers as soon as they are installed.
    ReadAheadFactsNow();
    MapReserve();
    WarmUpUnwind();
    ProbeThreadStartAddresses();
    InstallThreadSignalStack();
    // Covers threads started from now on; the calling thread got its stack on the line before.
    Thread::SetThreadStartHooks(&InstallThreadSignalStack, &RemoveThreadSignalStack);
    InstallFatalHandlers();
    // Callbacks run in registration order, so the reporter is launched after the report and the
    // dump have had their turn.
    AddCrashReportCallback(&WriteInspectorReport);
    AddCrashReportCallback(&WriteCrashMinidump);
    AddCrashReportCallback(&LaunchErrorReporterCallback);
    g_installed.store(true);
}

bool IsCrashHandlerInstalled() {
    return g_installed.load();
}

bool AddCrashReportCallback(ReportCallbackFunction callback) {
    // The increment claims a slot without a lock: the 15th caller gets count 15 and index 14,
    // while a 16th gets 16, takes its increment back and is refused.
    const int count = g_callbackCount.fetch_add(1) + 1;
    if (count > kMaxReportCallbacks) {
        g_callbackCount.fetch_sub(1);
        return false;
    }
    CallbackSlot& slot = g_callbacks[count - 1];
    slot.entry = ReportCallback{callback, &AlwaysReport};
    slot.ready.store(true, std::memory_order_release);
    return true;
}

int ReportCallbackCount() {
    // A refused registration can raise the counter past the limit for a moment, hence the cap. A
    // counted slot may still be unready, so callers must expect null from GetReportCallback.
    const int count = g_callbackCount.load(std::memory_order_acquire);
    return count < kMaxReportCallbacks ? count : kMaxReportCallbacks;
}

const ReportCallback* GetReportCallback(int index) {
    if (index < 0 || index >= kMaxReportCallbacks) return nullptr;
    if (!g_callbacks[index].ready.load(std::memory_order_acquire)) return nullptr;
    return &g_callbacks[index].entry;
}

const CrashReportSettings& InstalledSettings() {
    return g_settings;
}

void SetInstalledReporterPath(const char* path) {
    const std::lock_guard<std::mutex> lock(g_installMutex);
    CopyText(g_settings.reporterPath, sizeof g_settings.reporterPath, path);
    // Repeated as in InstallCrashHandler, so that the preparation matches the path now stored.
    PrepareErrorReporter(g_settings.reporterPath);
}

CrashReporterState& ReporterState() {
    return g_state;
}

void* TakeFromCrashReserve(size_t size) {
    // Rounds up to a multiple of 16 (1 gives 16, 20 gives 32). As the mapping starts on a page
    // boundary, every block stays aligned to 16 bytes.
    const size_t rounded = (size + 15) & ~static_cast<size_t>(15);
    uint8_t* start = g_reserveNext.load();
    // When another thread took memory first, the failed exchange loads the new position into start
    // and the room left is checked again, so no two callers get the same bytes.
    do {
        if (start == nullptr || rounded > static_cast<size_t>(g_reserveEnd - start)) {
            return nullptr;
        }
    } while (!g_reserveNext.compare_exchange_weak(start, start + rounded));
    return start;
}

int OpenCrashFile(const char* path) {
    if (path == nullptr || path[0] == '\0') return -1;
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

const ReadAheadFacts& ReadAhead() {
    return g_readAhead;
}

}  // namespace Quillmar::Debug
