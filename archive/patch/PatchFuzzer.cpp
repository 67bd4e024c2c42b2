// A patch applied to a source. The input: source length (1 byte), the source, target size (2
// bytes), then the patch bytes. Every object CreatePatch makes points within the patch, every
// apply stays within its target buffer (each buffer is its own heap block, so the sanitizer sees
// a step past it), and ApplyPatchBuffer agrees with CreatePatch and Apply.
#include <cstring>
#include <memory>
#include <string>

#include "archive/patch/Patch.h"
#include "tests/support/FuzzSupport.h"

using namespace Quillmar::Patch;

namespace {

std::unique_ptr<uint8_t[]> Copy(std::string_view bytes) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[bytes.size() == 0 ? 1 : bytes.size()]);
    if (!bytes.empty()) std::memcpy(out.get(), bytes.data(), bytes.size());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const std::string_view sourceBytes = input.Take(input.Byte());
    const size_t targetSize = input.Word();
    const std::string_view patchBytes = input.Rest();
    const auto source = Copy(sourceBytes);
    const auto patch = Copy(patchBytes);
    const size_t patchSize = patchBytes.size();

    std::string reason;
    std::unique_ptr<Patch> object = CreatePatch(patch.get(), patchSize, &reason);
    bool applied = false;
    if (object == nullptr) {
        FUZZ_CHECK(!reason.empty());
    } else {
        size_t length = 0;
        const uint8_t* transform = object->GetTransformData(&length);
        FUZZ_CHECK(transform >= patch.get() && transform + length <= patch.get() + patchSize);
        FUZZ_CHECK(transform == patch.get() + object->GetDataOffset());
        std::string message;
        if (!object->VerifySource(source.get(), sourceBytes.size(), &message)) {
            FUZZ_CHECK(!message.empty());
        }
        auto first = std::make_unique<uint8_t[]>(targetSize == 0 ? 1 : targetSize);
        applied = object->Apply(source.get(), sourceBytes.size(), first.get(), targetSize);
    }
    auto target = std::make_unique<uint8_t[]>(targetSize == 0 ? 1 : targetSize);
    FUZZ_CHECK(ApplyPatchBuffer(patch.get(), patchSize, target.get(), targetSize, source.get(),
                                sourceBytes.size()) == applied);

    // The transforms on their own, on the same bytes.
    ApplyBsdiff(patchSize, patch.get(), target.get(), targetSize, source.get(),
                sourceBytes.size());
    std::unique_ptr<uint8_t[]> unpacked;
    size_t unpackedLength = 0;
    if (UnpackBsd0(patch.get(), patchSize, 0, targetSize, &unpacked, &unpackedLength)) {
        FUZZ_CHECK(unpackedLength <= 32 + 12 * (targetSize + 1) + 2 * targetSize);
        ApplyBsdiff(unpackedLength, unpacked.get(), target.get(), targetSize, source.get(),
                    sourceBytes.size());
    }
    return 0;
}
