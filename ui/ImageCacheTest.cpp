/*
 * Runs the cache over a small in-memory resource map whose source counts requests, so a test can
 * tell a remembered result from a second fetch. The fixture holds a valid PNG, a block of text and
 * a truncated PNG, which lead to an image, a remembered null and a thrown error. The last test
 * goes through LoadPngResource and the embedded resources instead.
 */
#include "ui/ImageCache.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/lock/Event.h"
#include "base/thread/Thread.h"
#include "ui/PngReader.h"
#include "ui/PngWriter.h"

namespace {

using namespace ui;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Writes a 3 by 2 surface to a file in a fresh temporary directory and reads the bytes back. The
// result is empty when the directory or the file cannot be made, which SetUp turns into a failure.
Bytes SmallPng() {
    std::string pattern = (fs::temp_directory_path() / "cache-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return {};
    fs::path file = fs::path(pattern) / "small.png";
    Surface surface(3, 2);
    surface.Fill(0x80402010u);
    Bytes bytes;
    if (WritePngFile(surface, file.string())) {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    return bytes;
}

// A cache over a few resources that counts how often each one is asked for.
class ImageCacheTest : public testing::Test {
protected:
    void SetUp() override {
        resources_["GOOD"] = SmallPng();
        ASSERT_FALSE(resources_["GOOD"].empty());
        resources_["TEXT"] = Bytes{'{', '}', '\n', 0, 0, 0, 0, 0, 0, 0};
        // The 8-byte signature and the 25-byte IHDR chunk fit into 40 bytes, so the data still
        // starts as a PNG and the cut falls inside the chunk that follows.
        resources_["BROKEN"] = Bytes(resources_["GOOD"].begin(), resources_["GOOD"].begin() + 40);
    }

    // The lambda captures only this, so it can use maps declared after the cache: they exist by
    // the time a test first calls Load. The bytes it returns point into resources_ and are not
    // copied.
    ImageCache cache_{[this](std::string_view name) {
        ++asked_[std::string(name)];
        auto found = resources_.find(std::string(name));
        if (found == resources_.end()) return ResourceBytes{};
        return ResourceBytes{found->second.data(), found->second.size()};
    }};
    std::map<std::string, Bytes> resources_;
    std::map<std::string, int> asked_;
};

TEST_F(ImageCacheTest, DecodesOnceAndRemembersWhatIsNotAPng) {
    const Surface* first = cache_.Load("GOOD");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Width(), 3);
    EXPECT_EQ(first->At(2, 1), 0x80402010u);
    EXPECT_EQ(cache_.Load("GOOD"), first);
    EXPECT_EQ(asked_["GOOD"], 1);

    EXPECT_EQ(cache_.Load("TEXT"), nullptr);
    EXPECT_EQ(cache_.Load("TEXT"), nullptr);
    EXPECT_EQ(asked_["TEXT"], 1);

    // A missing resource is asked for again: it may be a name that a later build has.
    EXPECT_EQ(cache_.Load("MISSING"), nullptr);
    EXPECT_EQ(cache_.Load("MISSING"), nullptr);
    EXPECT_EQ(asked_["MISSING"], 2);
}

intptr_t LoadOnOtherThread(void* argument) {
    auto* state = static_cast<std::pair<ImageCache*, Quillmar::Lock::EventHandle>*>(argument);
    bool loaded = state->first->Load("GOOD") != nullptr;
    Quillmar::Lock::SignalEvent(state->second);
    return loaded ? 1 : 0;
}

TEST_F(ImageCacheTest, DecodingErrorIsNotRememberedAndLeavesTheCacheUnlocked) {
    // The request count has to match the attempt, 1 and then 2. A remembered null would leave it
    // at 1 and return without throwing.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            cache_.Load("BROKEN");
            ADD_FAILURE() << "decoded a cut file";
        } catch (const CPngLoadError& error) {
            EXPECT_EQ(error.Message(), "Read Error");
        }
        EXPECT_EQ(asked_["BROKEN"], attempt);
    }

    // Another thread gets in: the lock was given back when the error left.
    Quillmar::Lock::EventHandle done = Quillmar::Lock::CreateAutoResetEvent();
    ASSERT_NE(done, nullptr);
    std::pair<ImageCache*, Quillmar::Lock::EventHandle> state{&cache_, done};
    Quillmar::Thread::ThreadRecord* thread = nullptr;
    ASSERT_TRUE(
        Quillmar::Thread::CreateNamedThread(&thread, LoadOnOtherThread, &state, "CacheTest"));
    // The wait has a limit and comes before the join: with the lock still held, JoinThread would
    // wait for a thread that cannot finish.
    ASSERT_TRUE(Quillmar::Lock::WaitEvent(done, 10000)) << "the cache stayed locked";
    Quillmar::Thread::JoinThread(thread);
    EXPECT_EQ(thread->exitValue, 1);
    Quillmar::Thread::ReleaseThread(thread);
    Quillmar::Lock::CloseEvent(done);
}

TEST(ImageCache, ProgramImagesByResourceName) {
    const Surface* background = LoadPngResource("IDB_BG_PRODUCT");
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->Width(), 738);
    EXPECT_EQ(background->Height(), 468);
    EXPECT_EQ(LoadPngResource("IDB_BG_PRODUCT"), background);
    EXPECT_EQ(LoadPngResource("IDB_NO_SUCH_IMAGE"), nullptr);
    // The layouts are resources too, but not of type "PNG".
    EXPECT_EQ(LoadPngResource("143"), nullptr);

    // Every image the program carries decodes.
    int images = 0;
    for (const ResourceEntry& entry : EmbeddedResources()) {
        if (std::string_view(entry.type) != "PNG") continue;
        ++images;
        const Surface* image = LoadPngResource(entry.name);
        ASSERT_NE(image, nullptr) << entry.name;
        EXPECT_FALSE(image->Empty()) << entry.name;
    }
    // Keeps the loop from passing without having checked a single image.
    EXPECT_GT(images, 0);
}

}  // namespace
