// The program the dump tests write dumps of: a number of idle threads and either a dump on
// request or one from its own fault handler.
//   crash_dump_helper dump PATH THREADS TEXT   writes a dump where it stands, exits 0
//   crash_dump_helper crash PATH THREADS TEXT  reads address 0; the handler dumps, exits 1
// Prints "threads <id>..." (its own id first), and from the handler "rip 0x<hex>"; then
// "result 0|1".
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crash/Minidump.h"
#include "crash/SafeMemory.h"
#include "crash/StackWalk.h"

namespace {

using namespace Quillmar::Debug;

const char* g_path = nullptr;
const char* g_text = nullptr;

void WriteText(const char* text) {
    ssize_t ignored = write(1, text, strlen(text));
    (void)ignored;
}

void FaultHandler(int, siginfo_t* info, void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    char line[64];
    snprintf(line, sizeof line, "rip 0x%016llx\n",
             static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RIP]));
    WriteText(line);
    const ExceptionPointers pointers{info, uc};
    WriteText(WriteMinidump(g_text, g_path, &pointers) ? "result 1\n" : "result 0\n");
    _exit(1);
}

void InstallFaultHandler() {
    // As small as the signal stack the crash handler gives each thread.
    static constexpr size_t kStackSize = 64 * 1024;
    stack_t stack{};
    stack.ss_sp =
        mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    stack.ss_size = kStackSize;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = &FaultHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string mode = argv[1];
    g_path = argv[2];
    const int threadCount = std::atoi(argv[3]);
    g_text = argv[4];
    // Every thread must be in the dump, also on a machine too busy to run one within 100 ms.
    SetThreadAnswerTimeout(30000);

    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    std::vector<uint32_t> ids;
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> hold(lock);
            ids.push_back(CurrentKernelThreadId());
            changed.notify_all();
            changed.wait(hold, [&] { return release; });
        });
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return static_cast<int>(ids.size()) == threadCount; });
        std::string line = "threads " + std::to_string(CurrentKernelThreadId());
        for (uint32_t id : ids) line += " " + std::to_string(id);
        line += "\n";
        WriteText(line.c_str());
    }
    if (mode == "crash") {
        InstallFaultHandler();
        // Not null: the undefined-behaviour checks would stop at a null load before it faults.
        volatile int* nowhere = reinterpret_cast<volatile int*>(uintptr_t{0x10});
        return *nowhere;
    }
    const bool written = WriteMinidump(g_text, g_path, nullptr);
    WriteText(written ? "result 1\n" : "result 0\n");
    {
        std::lock_guard<std::mutex> hold(lock);
        release = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads) thread.join();
    return 0;
}
