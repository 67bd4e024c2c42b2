// The plain error handler: every repair is switched off, and says so.
#include "archive/io/KvtErrorHandler.h"

#include "archive/io/IOError.h"

namespace Quillmar::Kelvat {
namespace {

// Passes on the result of FailIO, so a handler that ends here answers its caller and sets error
// 104 in one step. For operation "Op" and file "a.txt" of archive "b" the text becomes "'Op' error
// handler disabled for 'b # a.txt'."
bool Disabled(const char* operation, const System_Kelvat::IOStack* stack) {
    // The string DescribeFile returns is a temporary that lives until this whole statement ends,
    // so its c_str() stays valid during the FailIO call.
    return System_Kelvat::FailIO(ZFILE_ERROR_READ_FAILED, "'%s' error handler disabled for '%s'.",
                                 operation, DescribeFile(stack).c_str());
}

}  // namespace

std::string DescribeFile(const System_Kelvat::IOStack* stack) {
    // Tested first because both lines below read through the stack; the handlers can therefore
    // report a failure even when they are given none.
    if (stack == nullptr) return "<invalid handle>";
    if (stack->archive != nullptr) return std::string(stack->archive->name) + " # " + stack->name;
    return stack->name;
}

bool KvtErrorHandler::HandleInitSectorTableError(System_Kelvat::IOStack* stack, void*, uint64_t,
                                                 uint32_t) {
    return Disabled("Quillmar::Kelvat::KvtErrorHandler::HandleInitSectorTableError", stack);
}

bool KvtErrorHandler::HandleReadChecksumError(System_Kelvat::IOStack* stack, void*, uint64_t,
                                              uint32_t) {
    return Disabled("Quillmar::Kelvat::KvtErrorHandler::HandleReadChecksumError", stack);
}

// False means the read may not go on without the sector. No message is set here, unlike in the
// repair questions.
bool KvtErrorHandler::RecordBadBlock(uint32_t) {
    return false;
}

bool KvtErrorHandler::HandleReadKVTFileError(System_Kelvat::IOStack* stack, void*, int64_t,
                                             uint32_t) {
    return Disabled("Quillmar::Kelvat::KvtErrorHandler::HandleReadKVTFileError", stack);
}

bool KvtErrorHandler::HandleWriteFileError(System_Kelvat::IOStack* stack, const void*, int64_t,
                                           uint32_t) {
    return Disabled("Quillmar::Kelvat::KvtErrorHandler::HandleWriteFileError", stack);
}

bool KvtErrorHandler::HandleMD5BlockError(System_Kelvat::IOStack* stack, void*, uint64_t,
                                          uint32_t, uint32_t, uint32_t, uint8_t*) {
    return Disabled("Quillmar::Kelvat::KvtErrorHandler::HandleMD5BlockError", stack);
}

bool KvtErrorHandler::HandleNonStreamableFileError(System_Kelvat::IOStack* stack, void*, int64_t,
                                                   uint32_t) {
    return Disabled("Quillmar::Kelvat::KvtErrorHandler::HandleNonStreamableFileError", stack);
}

// The vector is neither read nor cleared, so a caller must look at the result before using what it
// holds.
bool KvtErrorHandler::TakeBadBlocks(std::vector<uint32_t>*) {
    return false;
}

}  // namespace Quillmar::Kelvat
