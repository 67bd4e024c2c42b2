// The transport's layout arithmetic, digest check, callback and local copies, without a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file/FileError.h"
#include "base/hash/Md5.h"
#include "base/string/Hex.h"
#include "base/string/String.h"
#include "streaming/ManifestTestSupport.h"
#include "streaming/Transport.h"
#include "streaming/storage/StorageTestSupport.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::Streaming::Transport {
namespace {

using Testing::Messages;

// The stored form of data: every piece followed by its digest in hex.
std::string Stored(const std::string& data, size_t piece, bool upper = false) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += piece) {
        // substr stops at the end of the data, so the last piece may be shorter, and its digest
        // covers just the bytes it has.
        const std::string part = data.substr(at, piece);
        uint8_t digest[16];
        Hash::ComputeMd5(digest, part.data(), part.size());
        // 32 digits and the terminating zero, which ends the loop below and the append.
        char hex[33];
        String::DigestToHex(hex, digest);
        if (!upper) {
            for (char* c = hex; *c; ++c) *c = String::AsciiToLower(*c);
        }
        out += part + hex;
    }
    return out;
}

TEST(TransportLayout, MapsTheWantedBytesToWholeStoredPieces) {
    struct Case {
        int64_t offset, length, fileSize;
        int32_t md5size;
        StoredRange expected;
    };
    // With md5size P a stored piece takes P + 32 bytes. For offset 1048570 the first piece is
    // 1048570 / 16384 = 63, stored from 63 x 16416 = 1034208, and the skip is 1048570 - 63 x 16384
    // = 16378. In the 50000-byte file the last of four pieces is short, so the range ends at 50000
    // + 4 x 32 - 1 = 50127.
    for (const Case& c : {
             // The second piece with its digest; the data starts 3616 bytes into it.
             Case{20000, 100, 100000, 16384, {16416, 32831, 3616}},
             // Across a piece boundary: pieces 63 and 64.
             Case{1048570, 100, 2000000, 16384, {1034208, 1067039, 16378}},
             // The last piece is shorter: it ends at the file's last byte, then its digest.
             Case{49000, 1000, 50000, 16384, {32832, 50127, 16232}},
             Case{0, 1, 1, 16384, {0, 32, 0}},
             // A piece of one byte.
             Case{5, 2, 10, 1, {165, 230, 0}},
         }) {
        const StoredRange got = MapMd5Range(c.offset, c.length, c.fileSize, c.md5size);
        EXPECT_EQ(got.first, c.expected.first) << c.offset;
        EXPECT_EQ(got.last, c.expected.last) << c.offset;
        EXPECT_EQ(got.skip, c.expected.skip) << c.offset;
    }
}

TEST(TransportLayout, CutsStoredRangesIntoNumberedParts) {
    struct Case {
        int64_t first, last, partBytes;
        std::vector<PartRequest> expected;
    };
    // A stored byte b is in part b / partBytes, at b modulo partBytes. Bytes 5 to 25 in parts of
    // 10 take the end of part 0, the whole of part 1 and bytes 0 to 5 of part 2. Bytes 1050623 and
    // 1050624 are neighbours on either side of a cut.
    for (const Case& c : {
             // md5size 16384, splitsize 1048576: parts of 1050624 stored bytes.
             Case{
                 1034208, 1067039, 1050624, {{"f.bin.0", 1034208, 1050623}, {"f.bin.1", 0, 16415}}},
             Case{0, 99, 1050624, {{"f.bin.0", 0, 99}}},
             Case{1050624, 1050624, 1050624, {{"f.bin.1", 0, 0}}},
             Case{1050623, 1050624, 1050624, {{"f.bin.0", 1050623, 1050623}, {"f.bin.1", 0, 0}}},
             Case{5, 25, 10, {{"f.bin.0", 5, 9}, {"f.bin.1", 0, 9}, {"f.bin.2", 0, 5}}},
         }) {
        const std::vector<PartRequest> got = MapSplitRange("f.bin", c.first, c.last, c.partBytes);
        // Fatal, as the loop below indexes both lists by the size of one.
        ASSERT_EQ(got.size(), c.expected.size()) << c.first;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].path, c.expected[i].path) << c.first;
            EXPECT_EQ(got[i].first, c.expected[i].first) << c.first << " part " << i;
            EXPECT_EQ(got[i].last, c.expected[i].last) << c.first << " part " << i;
        }
    }
}

TEST(VerifyMd5Pieces, AcceptsOnlyWholePiecesWithTheirOwnDigests) {
    const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
    const std::string good = Stored(data, 16);                        // pieces of 16, 16, 4
    std::string flipped = good;
    // The first piece takes 16 + 32 = 48 stored bytes and the second has 16 data bytes, so its
    // digest starts at 64. The new digit is still hexadecimal, and only the comparison can refuse
    // it.
    flipped[16 + 48] = flipped[16 + 48] == '0' ? '1' : '0';  // the second piece's digest
    // A digit 0 of the digest made into one that a lenient hex reader would take for 0.
    std::string notHex = Stored("abc", 16);
    // The search starts behind the three data bytes, so it finds a digit of the digest; the MD5 of
    // "abc" begins with 9001.
    notHex[notHex.find('0', 3)] = 'g';

    struct Case {
        const char* name;
        std::string text;
        int32_t md5size;
        bool ok;
        std::string rest;
    };
    // The good text is 48 + 48 + 36 = 132 bytes long. With a piece size of 8, the 32 characters
    // taken as the first digest are "89abcdef" and 24 real digest digits: all hexadecimal, yet no
    // match. The two cases with a bad tail hold good pieces first, so a check that stopped before
    // the end would accept them.
    for (const Case& c : {
             Case{"good", good, 16, true, data},
             Case{"upper-case digits", Stored(data, 16, true), 16, true, data},
             Case{"one piece", Stored("abc", 16), 16, true, "abc"},
             Case{"a piece size over the text", Stored(data, 100), 100, true, data},
             Case{"empty", "", 16, false, ""},
             Case{"a digest alone", good.substr(16, 32), 16, false, ""},
             Case{"under 33 bytes", "x" + good.substr(16, 31), 16, false, ""},
             Case{"a flipped digest digit", flipped, 16, false, ""},
             Case{"not hexadecimal", notHex, 16, false, ""},
             Case{"a tail without room for its digest", good.substr(0, 96) + "abcd", 16, false, ""},
             Case{"a trailing digest without data", good + good.substr(16, 32), 16, false, ""},
             Case{"another piece size", good, 8, false, ""},
             Case{"md5size 0", good, 0, false, ""},
             Case{"md5size below 0", good, -16, false, ""},
         }) {
        std::string text = c.text;
        EXPECT_EQ(VerifyMd5Pieces(text, c.md5size), c.ok) << c.name;
        // After a refusal the text is in no particular state, so the expected rest counts only for
        // accepted cases.
        if (c.ok) {
            EXPECT_EQ(text, c.rest) << c.name;
        }
    }
}

TEST(TransportHttpCallback, TakesNoMoreThanTheRangeAndStopsOnceItIsFull) {
    std::string output;
    TransportHttpCallback callback(output);
    // These are the defaults of Settings; a callback without a cookie gives a null name.
    EXPECT_EQ(callback.GetTimeout(), 10000u);
    EXPECT_FALSE(callback.IsSynchronous());
    EXPECT_EQ(callback.GetCookie().name, nullptr);
    // Both ends are included, so the range holds 10 bytes.
    callback.SetRange(100, 109);
    EXPECT_EQ(callback.GetRange().first, 100);
    EXPECT_EQ(callback.GetRange().last, 109);

    const std::string bytes = "abcdefgh";
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_TRUE(callback.OnData(data, 6));
    EXPECT_FALSE(callback.IsCancelled());
    // An empty block is accepted and neither adds to the text nor stops the request.
    EXPECT_TRUE(callback.OnData(data, 0));
    // Cut at the range's end: the request is to stop.
    EXPECT_TRUE(callback.OnData(data, 8));
    // OnData returns true even for a block it cuts. The wish to stop shows only in IsCancelled: of
    // these 8 bytes, 4 fitted behind the first 6.
    EXPECT_TRUE(callback.IsCancelled());
    EXPECT_EQ(output, "abcdefabcd");
    EXPECT_EQ(callback.BytesReceived(), 10);
    // Blocks that still arrive after the stop are accepted and dropped.
    EXPECT_TRUE(callback.OnData(data, 8));
    EXPECT_EQ(output, "abcdefabcd");

    // A cancelled download counts as success because the callback itself stops the request once
    // the range is full. Each OnComplete replaces the outcome of the one before, so a failure
    // after a success is seen as a failure.
    for (const auto& [result, success] : {std::pair{URL::kDownloadSuccess, true},
                                          {URL::kDownloadCancelled, true},
                                          {URL::kDownloadFailed, false},
                                          {URL::kDownloadNotFound, false},
                                          {URL::kDownloadLengthMismatch, false}}) {
        callback.OnComplete(result);
        callback.WaitForCompletion();  // signalled: returns at once
        EXPECT_EQ(callback.Succeeded(), success) << result;
        EXPECT_EQ(callback.Result(), result);
    }

    callback.OnStatusCode(206);
    callback.SetCookie("session", "v");
    EXPECT_STREQ(callback.GetCookie().name, "session");
    EXPECT_STREQ(callback.GetCookie().value, "v");
    // Clear makes the callback ready for another request for the same range: the range set at the
    // start is still there below, while the bytes, the stop flag and the outcome are gone.
    callback.Clear();
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(callback.BytesReceived(), 0);
    EXPECT_FALSE(callback.IsCancelled());
    EXPECT_FALSE(callback.Succeeded());
    EXPECT_EQ(callback.StatusCode(), 0);
    EXPECT_EQ(callback.GetRange().last, 109);
    // Exactly full is not yet a stop; the next block is.
    EXPECT_TRUE(callback.OnData(data, 8));
    EXPECT_TRUE(callback.OnData(data, 2));
    EXPECT_FALSE(callback.IsCancelled());
    EXPECT_TRUE(callback.OnData(data, 1));
    EXPECT_TRUE(callback.IsCancelled());
    EXPECT_EQ(output, "abcdefghab");
}

class TransportLocal : public ::testing::Test {
protected:
    void SetUp() override {
        File::ClearFileErrors();
        data_.resize(70000);
        // i * 7 alone repeats every 256 bytes. The slow term i / 251 makes bytes that are 256
        // apart differ, so a copy from an offset wrong by that much is noticed.
        for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 7 + i / 251);
        Storage::Testing::Spit(Path(), data_);
    }
    std::string Path() const { return temp_.Path() + "/local.bin"; }

    tests::TempFolder temp_{"vastmoor-transport"};
    std::string data_;
};

TEST_F(TransportLocal, FileUrlsAreCopiedFromTheLocalFileInAnyCase) {
    for (const std::string scheme : {"file://", "FILE://", "File://"}) {
        // A local copy asks no server, so the context does without a server list.
        const TransportContext context(std::nullopt, scheme + Path(), "local.bin", 10, nullptr);
        std::string buffer(5000, '\0');
        // 65000 + 5000 is exactly the file's size, so the copy may run up to the last byte.
        ASSERT_TRUE(FetchRange(context, buffer.data(), 70000, 65000, 5000)) << scheme;
        EXPECT_EQ(buffer, data_.substr(65000, 5000)) << scheme;
    }
    // The layout of a transport is the servers' business: a local copy is the file as it is.
    const TransportContext md5(Manifests::FileTransport{16384, 0}, "file://" + Path(), "", 1,
                               nullptr);
    std::string buffer(100, '\0');
    // The offset is used as it stands. Mapped as a stored layout, byte 20000 would have been
    // looked for in the piece starting at 16416.
    ASSERT_TRUE(FetchRange(md5, buffer.data(), 70000, 20000, 100));
    EXPECT_EQ(buffer, data_.substr(20000, 100));

    const TransportContext missing(std::nullopt, "file://" + temp_.Path() + "/none.bin", "", 1,
                                   nullptr);
    EXPECT_FALSE(FetchRange(missing, buffer.data(), 100, 0, 100));
    const TransportContext past(std::nullopt, "file://" + Path(), "", 1, nullptr);
    // 69950 + 100 passes the end by 50 bytes; a range that is only partly there is a failure, not
    // a short copy.
    EXPECT_FALSE(FetchRange(past, buffer.data(), 70000, 69950, 100));
}

TEST_F(TransportLocal, RequestsNoWayCanServeFailWithUnknownError) {
    struct Case {
        const char* url;
        std::optional<Manifests::FileTransport> transport;
        int32_t retries;
        int64_t offset;
    };
    // Each case is refused for one of these reasons: a scheme that is neither file nor http, no
    // attempts allowed, a splitsize of 20000 that is no multiple of 16384, an md5size of 0, or an
    // offset of 70000, the first one outside the file.
    for (const Case& c : {
             Case{"https://127.0.0.1:1/f.bin", std::nullopt, 0, 0},
             Case{"ftp://127.0.0.1/f.bin", std::nullopt, 10, 0},
             Case{"127.0.0.1/f.bin", std::nullopt, 10, 0},
             Case{"http://127.0.0.1:1/f.bin", std::nullopt, 0, 0},
             // Pieces would be cut across parts.
             Case{"http://127.0.0.1:1/f.bin", Manifests::FileTransport{16384, 20000}, 10, 0},
             Case{"http://127.0.0.1:1/f.bin", Manifests::FileTransport{0, 0}, 10, 0},
             Case{"http://127.0.0.1:1/f.bin", Manifests::FileTransport{16384, 0}, 10, 70000},
         }) {
        // Without this the chain would keep the earlier cases' messages and the count of one would
        // not hold.
        File::ClearFileErrors();
        const TransportContext context(c.transport, c.url, "f.bin", c.retries, nullptr);
        std::string buffer(100, '\0');
        EXPECT_FALSE(FetchRange(context, buffer.data(), 70000, c.offset, 100)) << c.url;
        const auto messages = Messages();
        ASSERT_EQ(messages.size(), 1u) << c.url;
        // Status 0 means that no server has answered.
        EXPECT_EQ(messages[0].text, std::string("Unknown error - ") + c.url + " (0)");
        EXPECT_EQ(messages[0].source, File::kSourceHttpRange);
    }
}

}  // namespace
}  // namespace Quillmar::Streaming::Transport
