/*
 * Keeps one error record per thread behind a thread-local slot, so the threads share only that
 * slot and the count of live records. The setters overwrite the two codes, while a push builds one
 * more node with its own copy of the text and links it at the front of the chain. Calls that write
 * create the record on first use; the source query and the clear only look for an existing one.
 * Thread exit frees the record together with its chain.
 */
#include "base/file/FileError.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>

#include "base/memory/Memory.h"
#include "base/string/Printf.h"
#include "base/thread/ThreadLocalStorage.h"
#include "platform/ErrorCodes.h"

namespace Quillmar::File {

namespace {

constinit ThreadLocalStorage::Slot stateSlot{};
constinit std::atomic<size_t> liveStates{0};

void FreeNode(ErrorChainNode* node) {
    Memory::Free(node->formatted);
    Memory::Free(node->raw);
    Memory::Free(node);
}

void FreeChain(ErrorChainNode* node) {
    while (node != nullptr) {
        ErrorChainNode* next = node->next;
        FreeNode(node);
        node = next;
    }
}

void* CreateState(void*) {
    void* block = nullptr;
    if (!Memory::Alloc(sizeof(FileErrorState), Memory::kAllocZero, &block, "File::ErrorState")) {
        return nullptr;
    }
    // Counted only once the block exists, so a failed allocation leaves nothing for DestroyState
    // to balance.
    liveStates.fetch_add(1, std::memory_order_relaxed);
    return new (block) FileErrorState{};
}

// Runs when the thread ends, also for threads the thread layer did not start.
void DestroyState(void* value) {
    auto* state = static_cast<FileErrorState*>(value);
    FreeChain(state->head);
    Memory::Free(state);
    liveStates.fetch_sub(1, std::memory_order_relaxed);
}

// The calling thread's state, or null when it has none yet. The destructor is passed too: the
// first use of the slot fixes it.
FileErrorState* PeekState() {
    return static_cast<FileErrorState*>(
        ThreadLocalStorage::GetThreadLocal(stateSlot, nullptr, &DestroyState));
}

char* AllocText(size_t size) {
    void* block = nullptr;
    Memory::Alloc(size, 0, &block, "File::ErrorText");
    return static_cast<char*>(block);
}

}  // namespace

FileErrorState* GetFileErrorState() {
    return static_cast<FileErrorState*>(
        ThreadLocalStorage::GetThreadLocal(stateSlot, &CreateState, &DestroyState));
}

void SetFileError(int32_t code, uint32_t osError) {
    // Without memory for a state the codes are lost silently, since there is nowhere to keep them.
    if (FileErrorState* state = GetFileErrorState()) {
        state->lastError = code;
        state->lastOsError = osError;
    }
}

void SetFileErrorFromErrno(int32_t code, int err) {
    SetFileError(code, platform::ErrorFromErrno(err));
}

void PushFileError(int32_t code, const char* text, int32_t source) {
    FileErrorState* state = GetFileErrorState();
    if (state == nullptr) return;
    if (text == nullptr) text = "";

    ErrorChainNode* head = state->head;
    // Saturates rather than overflow on a thread that pushes for ever without clearing.
    const int32_t depth = head == nullptr ? 0 : head->depth + (head->depth < INT32_MAX);
    const char* older = head == nullptr ? "" : head->formatted;
    const size_t rawSize = std::strlen(text) + 1;
    // The spare 100 bytes hold the text around raw: brackets, labels, newline and two numbers of
    // at most 11 characters come to 36. So only the cap below can cut the result.
    size_t formattedSize = std::strlen(older) + rawSize + 100;
    if (formattedSize > kMaxFormattedErrorBytes) formattedSize = kMaxFormattedErrorBytes;

    void* nodeBlock = nullptr;
    Memory::Alloc(sizeof(ErrorChainNode), 0, &nodeBlock, "File::ErrorNode");
    char* raw = AllocText(rawSize);
    char* formatted = AllocText(formattedSize);
    // All three blocks or none: the chain has not been touched yet, so dropping the message here
    // leaves it whole.
    if (nodeBlock == nullptr || raw == nullptr || formatted == nullptr) {
        Memory::Free(nodeBlock);
        Memory::Free(raw);
        Memory::Free(formatted);
        return;
    }
    std::memcpy(raw, text, rawSize);
    String::Printf(formatted, formattedSize, "[%d] err=%d text=%s\n%s", depth, code, text, older);

    auto* node = new (nodeBlock) ErrorChainNode{nullptr, depth, formatted, raw, code, source};
    if (head == nullptr) {
        state->head = node;
        return;
    }
    // Callers may hold the head's address, so the new message moves into the head's memory and
    // the old head's content into the new node behind it.
    std::swap(*node, *head);
    // After the swap head->next is the null from the new node and node->next leads to the older
    // messages; this link joins the two again.
    head->next = node;

    // Depth 15 is the sixteenth message, so nothing can be over the limit before depth 16. The
    // walk then takes 15 steps to the sixteenth node and frees what follows, one node per push.
    if (depth < kMaxErrorChainNodes) return;
    ErrorChainNode* last = head;
    for (int32_t kept = 1; kept < kMaxErrorChainNodes && last->next != nullptr; ++kept) {
        last = last->next;
    }
    FreeChain(last->next);
    last->next = nullptr;
}

void PushFileErrorF(int32_t code, int32_t source, const char* format, ...) {
    char message[kErrorMessageBufferSize];
    va_list args;
    va_start(args, format);
    String::VPrintf(message, sizeof message, format, args);
    va_end(args);
    PushFileError(code, message, source);
}

bool ChainHasSource(int32_t source) {
    const FileErrorState* state = PeekState();
    if (state == nullptr) return false;
    for (const ErrorChainNode* node = state->head; node != nullptr; node = node->next) {
        if (node->source == source) return true;
    }
    return false;
}

void ClearFileErrors() {
    FileErrorState* state = PeekState();
    if (state == nullptr) return;
    // Also ends every node address that callers hold; the state block itself stays for the
    // thread's next use.
    FreeChain(state->head);
    *state = FileErrorState{};
}

size_t LiveFileErrorStateCount() {
    return liveStates.load(std::memory_order_relaxed);
}

}  // namespace Quillmar::File
