#include "archive/patch/Patch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace Quillmar::Patch;
using Bytes = std::vector<uint8_t>;

void PutU32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

TEST(PatchContainer, ChunkedCopyYieldsTheSource) {
    const Bytes source = {1, 2, 3, 4, 5};
    Bytes patch;
    PutU32(patch, kTagPtch); PutU32(patch, 68); PutU32(patch, 5); PutU32(patch, 5);
    PutU32(patch, kTagMd5); PutU32(patch, 40); patch.resize(patch.size() + 32);
    PutU32(patch, kTagXfrm); PutU32(patch, 12); PutU32(patch, kTagCopy);
    Bytes target(5, 0);
    ASSERT_TRUE(ApplyPatchBuffer(patch.data(), patch.size(), target.data(), target.size(),
                                 source.data(), source.size()));
    EXPECT_EQ(target, source);
}

}  // namespace
