// Server lists without the network: entries, scores, shuffles and the per-server callback,
// driven directly.
#include "streaming/url/ServerList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/lock/Event.h"
#include "streaming/url/Dns.h"
#include "streaming/url/ServerListTestSupport.h"

namespace Quillmar::URL {
namespace {

// Checks how server lists are built, scored and reordered, and how the per-server callback stands
// between a request and the caller's callback, with no download running. Tests that add servers
// first install a table-driven resolver, so AddServer gets its addresses from the test. The
// callback tests put a Wrapper around an inner callback: calls on it reach the inner one until
// Deactivate succeeds, and get default answers afterwards. Timings and outcomes flow into the list
// entry whose URL equals the wrapper's. A wrapper starts with two references, and both must be
// given up before it lets go of its list.
std::vector<std::pair<std::string, std::string>> UrlsAndHosts(const ServerList& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ServerEntry& entry : list.Entries()) out.emplace_back(entry.url, entry.hostName);
    return out;
}

std::vector<std::string> Urls(const ServerList& list) {
    std::vector<std::string> out;
    for (const ServerEntry& entry : list.Entries()) out.push_back(entry.url);
    return out;
}

// The count keeps growing past the window while the mean covers the samples still in it. After 25
// adds the count is 25, but samples 1 to 5 have been pushed out, so the mean is (6 + 25) / 2 =
// 15.5.
TEST(SampleWindow, MeanIsOfTheLastTwentySamplesOnly) {
    SampleWindow window;
    EXPECT_EQ(window.mean, 0);
    for (int i = 1; i <= 3; ++i) window.Add(i);
    EXPECT_DOUBLE_EQ(window.mean, 2);  // not diluted by the empty slots
    for (int i = 4; i <= 25; ++i) window.Add(i);
    EXPECT_EQ(window.count, 25);
    EXPECT_DOUBLE_EQ(window.mean, 15.5);  // 6..25
}

// A score is 100 times four factors between 0.1 and 1.1, for latency, failures, slow starts and
// speed. The first three are 1.1 minus a share and the speed factor is 0.1 plus a share. All four
// at their best give 100 x 1.1^4 = 146.41, and no factor reaches zero, so a bad server keeps a
// small positive score.
TEST(ServerScore, FollowsLatencyFailuresSlowStartsAndSpeed) {
    constexpr double kScale = 1000;          // ms
    // Samples are in nanoseconds but the scale is in milliseconds. 500e6 ns is 500 ms, half of the
    // 1000 ms scale, so the latency factor is 1.1 - 0.5 = 0.6 and the score 100 x 0.6 x 1.331 =
    // 79.86.
    constexpr double kHalfScaleNs = 500e6;   // half the time scale, in ns
    struct Case {
        const char* name;
        double requests, failures, slowStarts, firstByteNs, speed, maximumSpeed, expected;
    };
    // The second row shows that zero requests decides the score alone, whatever else is recorded.
    // The last row has a speed sample but a maximum of 0: the speed factor falls to 0.1, with no
    // division by zero.
    const Case cases[] = {
        {"new entry", 0, 0, 0, 0, 0, 0, 146.41},
        {"new entry ignores its other numbers", 0, 3, 3, 9e9, 5, 10, 146.41},
        {"half-scale latency at the best speed", 10, 0, 0, kHalfScaleNs, 100, 100, 79.86},
        {"latency is capped at one scale", 10, 0, 0, 3e9, 100, 100, 100 * 0.1 * 1.1 * 1.1 * 1.1},
        {"every request failed", 4, 4, 0, 0, 0, 100, 100 * 1.1 * 0.1 * 1.1 * 1.1},
        {"half slow starts", 4, 0, 2, 0, 0, 100, 100 * 1.1 * 1.1 * 0.6 * 1.1},
        {"half the best speed", 2, 0, 0, 0, 50, 100, 100 * 1.1 * 1.1 * 1.1 * 0.6},
        {"a speed but no best yet", 2, 0, 0, 0, 50, 0, 100 * 1.1 * 1.1 * 1.1 * 0.1},
    };
    for (const Case& c : cases) {
        ServerEntry entry;
        entry.requests = c.requests;
        entry.failures = c.failures;
        entry.slowStarts = c.slowStarts;
        // Zero in the table means no sample, which is not the same as a sample of zero. An entry
        // without samples gets the full 1.1 for that factor, which is why the failure and
        // slow-start rows still multiply by 1.1 for speed although the best speed is 100.
        if (c.firstByteNs > 0) entry.firstByte.Add(c.firstByteNs);
        if (c.speed > 0) entry.speed.Add(c.speed);
        EXPECT_NEAR(ScoreOf(entry, c.maximumSpeed, kScale), c.expected, 1e-9) << c.name;
    }
}

// Slashes are trimmed from the end of the server and the start of the path, then one is put back.
// An empty path therefore still leaves the server ending in a slash, and slashes inside the path
// stay as they are.
TEST(JoinServerPath, PutsExactlyOneSlashBetween) {
    const std::string longPath(300, 'p');
    struct Case { std::string server, path, expected; };
    for (const Case& c : {
             Case{"http://10.0.0.1:8080/dist", "a/b.kvt", "http://10.0.0.1:8080/dist/a/b.kvt"},
             Case{"http://h/dist/", "/a", "http://h/dist/a"},
             Case{"http://h//", "//a/b", "http://h/a/b"},
             Case{"http://h", "a", "http://h/a"},
             Case{"http://h/", "", "http://h/"},
             Case{"http://h", longPath, "http://h/" + longPath},  // no cut
         }) {
        EXPECT_EQ(JoinServerPath(c.server, c.path), c.expected) << c.server << " + " << c.path;
    }
}

// Address entries come first, in the resolver's order, and carry the original host with its port,
// because that text has to go out as the Host header. The entry that keeps the name needs no such
// override, so its hostName is empty.
TEST(ServerListAddServer, GivesAnEntryPerAddressBeforeTheNamedOneAndKeepsThePort) {
    ScopedResolver resolver({{"mirrors.test", {"10.1.1.1", "10.2.2.2"}}});
    HeldList list;
    list->AddServer("http://mirrors.test:8080/dist/");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"http://10.1.1.1:8080/dist/", "mirrors.test:8080"},
        {"http://10.2.2.2:8080/dist/", "mirrors.test:8080"},
        {"http://mirrors.test:8080/dist/", ""},
    };
    EXPECT_EQ(UrlsAndHosts(*list.list), expected);
    // The name is looked up without its port.
    EXPECT_EQ(resolver.Asked(), std::vector<std::string>{"mirrors.test"});
    for (const ServerEntry& entry : list->Entries()) {
        EXPECT_EQ(entry.weight, 100);
        EXPECT_EQ(entry.requests, 0);
    }

    // Adding is idempotent by whole URL. The repeat leaves the three entries as they were, while a
    // different folder on the same host brings three more, which makes the six below.
    list->AddServer("http://mirrors.test:8080/dist/");
    EXPECT_EQ(UrlsAndHosts(*list.list), expected);
    // Another folder of the same server is another server.
    list->AddServer("http://mirrors.test:8080/other/");
    EXPECT_EQ(list->Entries().size(), 6u);
}

// The named entry is present in each of these results. Address entries are left out for https, for
// a URL with user information and for a host that does not resolve. Scheme matching ignores case,
// yet the scheme is written back as the caller spelled it.
TEST(ServerListAddServer, NamedEntryOnlyWhenAddressesDoNotApply) {
    struct Case { const char* name; std::string url; std::vector<std::string> expected; };
    const Case cases[] = {
        {"the host does not resolve", "http://unknown.test/d/", {"http://unknown.test/d/"}},
        // The certificate names the host: an address URL would fail its check.
        {"https", "https://mirrors.test/d/", {"https://mirrors.test/d/"}},
        {"user information", "http://u:p@mirrors.test/d/", {"http://u:p@mirrors.test/d/"}},
        {"capitals in the scheme", "HTTP://mirrors.test/d",
         {"HTTP://10.1.1.1/d", "HTTP://10.2.2.2/d", "HTTP://mirrors.test/d"}},
        {"no path", "http://mirrors.test",
         {"http://10.1.1.1", "http://10.2.2.2", "http://mirrors.test"}},
        // The address entry is the URL itself: one entry, which sends its own Host.
        {"an address", "http://10.1.1.1:81/", {"http://10.1.1.1:81/"}},
        {"repeated addresses", "http://twice.test/", {"http://10.3.3.3/", "http://twice.test/"}},
    };
    for (const Case& c : cases) {
        ScopedResolver resolver({{"mirrors.test", {"10.1.1.1", "10.2.2.2"}},
                                 {"10.1.1.1", {"10.1.1.1"}},
                                 {"twice.test", {"10.3.3.3", "10.3.3.3"}}});
        HeldList list;
        list->AddServer(c.url);
        EXPECT_EQ(Urls(*list.list), c.expected) << c.name;
    }
}

// Each entry draws one number, and its weight is that number modulo 100, so 199 becomes 99 and 250
// becomes 50. The products are c 7320.5, a 1464.1, b 1317.69 and d 0, sorted from high to low.
TEST(ServerListShuffle, SortsByScoreTimesWeight) {
    ScopedResolver resolver({});
    HeldList list;
    for (const char* url : {"http://a/", "http://b/", "http://c/", "http://d/"}) {
        list->AddServer(url);
    }
    // b failed every request: its score is a tenth of the others'.
    list->CountRequest("http://b/");
    // The request counted before this matters: with zero requests the entry would score as new and
    // the failure would be ignored. One failure in one request gives 100 x 1.1 x 0.1 x 1.1 x 1.1 =
    // 13.31.
    list->CountFailure("http://b/");
    std::vector<int32_t> draws = {10, 199, 250, 0};  // weights 10, 99, 50, 0
    size_t next = 0;
    list->SetRandomSource([&] { return draws[next++ % draws.size()]; });
    list->Shuffle();
    // c: 146.41 x 50; a: 146.41 x 10; b: 13.31 x 99; d: weight 0, behind every positive one.
    EXPECT_EQ(Urls(*list.list),
              (std::vector<std::string>{"http://c/", "http://a/", "http://b/", "http://d/"}));
    std::map<std::string, int32_t> weights;
    for (const ServerEntry& entry : list->Entries()) weights[entry.url] = entry.weight;
    EXPECT_EQ(weights, (std::map<std::string, int32_t>{
                           {"http://a/", 10}, {"http://b/", 99}, {"http://c/", 50}, {"http://d/", 0}}));
}

// Shuffle must not wait for the list's section. When another thread holds it, the shuffle is
// skipped as a whole, with no number drawn and no entry moved, so a busy list delays nobody.
TEST(ServerListShuffle, LeavesABusyListAlone) {
    ScopedResolver resolver({});
    HeldList list;
    for (const char* url : {"http://a/", "http://b/", "http://c/"}) list->AddServer(url);
    std::atomic<int> draws{0};
    int32_t value = 0;
    list->SetRandomSource([&] {
        ++draws;
        return value += 10;  // later entries weigh more: the order reverses
    });

    // Two events fix the order: the holder signals the first once it is inside the section, and
    // stays there until the second is signalled. Without them Shuffle could run before the section
    // was taken and the test would prove nothing.
    Lock::EventHandle held = Lock::CreateAutoResetEvent();
    Lock::EventHandle release = Lock::CreateAutoResetEvent();
    std::thread holder([&] {
        list->Section().Enter();
        Lock::SignalEvent(held);
        Lock::WaitEvent(release, Lock::kInfinite);
        list->Section().Leave();
    });
    ASSERT_TRUE(Lock::WaitEvent(held, Lock::kInfinite));
    list->Shuffle();  // returns at once, with nothing changed
    EXPECT_EQ(draws.load(), 0);
    Lock::SignalEvent(release);
    holder.join();
    EXPECT_EQ(Urls(*list.list), (std::vector<std::string>{"http://a/", "http://b/", "http://c/"}));

    // With the section free the same call draws once for each of the three entries. The skipped
    // shuffle used up no values, so the weights are 10, 20 and 30; all scores are equal, which
    // puts c first.
    list->Shuffle();
    EXPECT_EQ(draws.load(), 3);
    EXPECT_EQ(Urls(*list.list), (std::vector<std::string>{"http://c/", "http://b/", "http://a/"}));
    Lock::CloseEvent(held);
    Lock::CloseEvent(release);
}

// ---- MultiServerCallback ---------------------------------------------------------------------

// Answers every getter unlike the base class and counts what it hears.
class RecordingCallback : public DownloadCallback {
public:
    const char* GetIfModifiedSince() override { return Heard("GetIfModifiedSince", "Sat, 1 Jan"); }
    bool WantsBody() override { return Heard("WantsBody", true); }
    void OnLastModified(const char*) override { Heard("OnLastModified", 0); }
    void OnContentLength(int64_t) override { Heard("OnContentLength", 0); }
    void OnResponseStarted() override { Heard("OnResponseStarted", 0); }
    void OnStatusCode(int32_t) override { Heard("OnStatusCode", 0); }
    uint32_t GetTimeout() override { return Heard("GetTimeout", 1234u); }
    DownloadRange GetRange() override { return Heard("GetRange", DownloadRange{5, 9}); }
    const char* GetAuthorization() override { return Heard("GetAuthorization", "Basic x"); }
    const HeaderMap* GetExtraHeaders() override {
        // The pointer refers to the map inside this object, so a test that replaces headers later
        // also changes what the pointer shows. That is how the header test can tell a copy from a
        // borrowed map.
        return Heard("GetExtraHeaders", headers ? &*headers : nullptr);
    }
    bool IsCancelled() override { return Heard("IsCancelled", false); }
    bool IsSynchronous() override { return Heard("IsSynchronous", true); }
    void WaitForCompletion() override { Heard("WaitForCompletion", 0); }
    const char* GetPostData() override { return Heard("GetPostData", "body"); }
    const char* GetContentType() override { return Heard("GetContentType", "text/plain"); }
    const char* GetVerb() override { return Heard("GetVerb", "POST"); }
    bool UseDirectConnection() override { return Heard("UseDirectConnection", false); }
    const char* GetUserAgent() override { return Heard("GetUserAgent", "Recorder/1"); }
    DownloadCookie GetCookie() override { return Heard("GetCookie", DownloadCookie{"n", "v"}); }
    bool DisableCookies() override { return Heard("DisableCookies", false); }
    bool OnData(const uint8_t*, uint32_t) override { return Heard("OnData", true); }
    // The result is kept apart from the count, so a test can tell that no completion arrived from
    // one that arrived with a particular result.
    void OnComplete(DownloadResult result) override {
        completed = result;
        Heard("OnComplete", 0);
    }

    std::optional<HeaderMap> headers;
    std::map<std::string, int> heard;
    std::optional<DownloadResult> completed;

private:
    // Counts the call under its name and passes the answer through, so each getter stays one line.
    // The map has no lock, so this class suits tests that call it from a single thread; the
    // threaded test below has its own class with atomics.
    template <typename T>
    T Heard(const char* name, T answer) {
        ++heard[name];
        return answer;
    }
};

// A wrapper made as DownloadURL makes one; the test holds both references, and Complete plays
// the request's end.
struct Wrapper {
    Wrapper(DownloadCallback* inner, ServerList* list, std::string host = "",
            std::string url = "http://10.1.1.1/")
        : callback(new MultiServerCallback(inner, std::move(url), std::move(host), list)) {}
    // OnComplete gives up the request's reference, so after Complete one release is left, and
    // without it two. Releasing twice after a completion would touch a deleted object.
    ~Wrapper() {
        if (!completed) callback->Release();
        callback->Release();
    }
    void Complete(DownloadResult result) {
        completed = true;
        callback->OnComplete(result);
    }
    MultiServerCallback* operator->() const { return callback; }
    MultiServerCallback* callback;
    bool completed = false;
};

TEST(MultiServerCallback, ForwardsWhileActiveAndAnswersTheDefaultsOnceLeft) {
    HeldList list;
    RecordingCallback inner;
    Wrapper wrapper(&inner, list.list);
    EXPECT_STREQ(wrapper->GetVerb(), "POST");
    EXPECT_EQ(wrapper->GetTimeout(), 1234u);
    EXPECT_EQ(wrapper->GetRange().first, 5);
    EXPECT_FALSE(wrapper->IsCancelled());
    // The caller's wait is DownloadURL's, never the request's.
    EXPECT_FALSE(wrapper->IsSynchronous());
    EXPECT_EQ(inner.heard.count("IsSynchronous"), 0u);

    // Succeeds because the calls so far were questions from the request, not signs of an answer
    // from the server. From here on the wrapper answers by itself.
    ASSERT_TRUE(wrapper->Deactivate());
    EXPECT_FALSE(wrapper->IsActive());
    // This snapshot is what proves the silence: a call that still got through would raise one of
    // its counts and fail the comparison at the end.
    const std::map<std::string, int> before = inner.heard;
    uint8_t byte = 0;
    EXPECT_EQ(wrapper->GetIfModifiedSince(), nullptr);
    EXPECT_FALSE(wrapper->WantsBody());
    EXPECT_EQ(wrapper->GetTimeout(), 60000u);
    EXPECT_EQ(wrapper->GetRange().first, -1);
    EXPECT_EQ(wrapper->GetRange().last, -1);
    EXPECT_EQ(wrapper->GetAuthorization(), nullptr);
    // An abandoned request learns that it should stop from this answer, and from OnData returning
    // false. The inner callback says the opposite to both, so a forwarded call would show.
    EXPECT_TRUE(wrapper->IsCancelled());
    EXPECT_EQ(wrapper->GetPostData(), nullptr);
    EXPECT_EQ(wrapper->GetContentType(), nullptr);
    EXPECT_STREQ(wrapper->GetVerb(), "HEAD");
    EXPECT_TRUE(wrapper->UseDirectConnection());
    EXPECT_EQ(wrapper->GetCookie().name, nullptr);
    EXPECT_EQ(wrapper->GetCookie().value, nullptr);
    EXPECT_TRUE(wrapper->DisableCookies());
    EXPECT_FALSE(wrapper->OnData(&byte, 1));
    wrapper->OnResponseStarted();
    wrapper->OnStatusCode(200);
    wrapper->OnLastModified("x");
    wrapper->OnContentLength(1);
    wrapper->WaitForCompletion();
    // Its own copy, taken when it was made.
    EXPECT_STREQ(wrapper->GetUserAgent(), "Recorder/1");
    // The request's end must still be reported to the wrapper, which gives up a reference on it,
    // but it must not travel on: the caller is waiting for another server's result.
    wrapper.Complete(kDownloadCancelled);
    EXPECT_EQ(inner.heard, before);
    EXPECT_FALSE(inner.completed.has_value());
}

// Host is added only when the wrapper was given one and the caller has none of its own, in
// whatever case it is spelled. The merged map belongs to the wrapper, so the caller's own map is
// not altered.
TEST(MultiServerCallback, MergesHostIntoTheCallersHeaders) {
    HeldList list;
    struct Case {
        const char* name;
        std::optional<HeaderMap> inner;
        std::string host;
        bool deactivated;
        HeaderMap expected;
    };
    const Case cases[] = {
        {"no headers of the caller's", std::nullopt, "m.test:8080", false,
         {{"Host", "m.test:8080"}}},
        {"the caller's headers copied", HeaderMap{{"A", "1"}, {"Z", "2"}}, "m.test", false,
         {{"A", "1"}, {"Host", "m.test"}, {"Z", "2"}}},
        {"the caller's Host stands", HeaderMap{{"Host", "mine"}}, "m.test", false,
         {{"Host", "mine"}}},
        {"in any case", HeaderMap{{"host", "mine"}}, "m.test", false, {{"host", "mine"}}},
        {"the named entry adds nothing", HeaderMap{{"A", "1"}}, "", false, {{"A", "1"}}},
        {"left: only Host", HeaderMap{{"A", "1"}}, "m.test", true, {{"Host", "m.test"}}},
    };
    for (const Case& c : cases) {
        RecordingCallback inner;
        inner.headers = c.inner;
        Wrapper wrapper(&inner, list.list, c.host);
        // Leaving before the headers are first asked for means that the caller's map is never
        // read. Host has to survive even so, since the wrapper knows it without asking the caller.
        if (c.deactivated) {
            ASSERT_TRUE(wrapper->Deactivate());
        }
        const HeaderMap* headers = wrapper->GetExtraHeaders();
        ASSERT_NE(headers, nullptr) << c.name;
        EXPECT_EQ(*headers, c.expected) << c.name;
        // Built once: the caller's map is not asked again.
        inner.headers = HeaderMap{{"Late", "1"}};
        EXPECT_EQ(*wrapper->GetExtraHeaders(), c.expected) << c.name;
    }
}

// The list is updated through the URL: the entry added here equals the wrapper's default one, and
// the stray wrapper at the end has a URL that matches nothing.
TEST(MultiServerCallback, RecordsFirstByteSpeedAndFailuresOnItsEntry) {
    ScopedResolver resolver({});
    HeldList list;
    list->AddServer("http://10.1.1.1/");
    RecordingCallback inner;
    {
        Wrapper wrapper(&inner, list.list);
        wrapper->OnResponseStarted();
        // A timeout of 0 makes this a check, not a wait: the started response must already have
        // marked the server as answered.
        EXPECT_TRUE(wrapper->WaitAnswered(0));
        const uint8_t block[1000] = {};
        EXPECT_TRUE(wrapper->OnData(block, sizeof block));
        EXPECT_TRUE(wrapper->OnData(block, 500));
        EXPECT_EQ(wrapper->BytesReceived(), 1500);
        wrapper.Complete(kDownloadSuccess);
        EXPECT_TRUE(wrapper->WaitAnswered(0));
        EXPECT_EQ(inner.completed, kDownloadSuccess);
    }
    ServerEntry entry = list->Entries().front();
    // One download leaves one first-byte sample although two blocks followed the start, and one
    // speed sample taken over the whole transfer. As the sole sample in the list, it is also the
    // maximum speed.
    EXPECT_EQ(entry.firstByte.count, 1);
    EXPECT_GT(entry.firstByte.mean, 0);
    EXPECT_EQ(entry.speed.count, 1);
    EXPECT_GT(entry.speed.mean, 0);
    EXPECT_EQ(list->MaximumSpeed(), entry.speed.mean);
    EXPECT_EQ(entry.failures, 0);

    struct Case { DownloadResult result; double failures; };
    // Six results are held against the server: general failure, timeout, not found, forbidden,
    // name not resolved and no connection. The other five, such as a cancelled or unmodified
    // download, leave its score alone.
    for (const Case& c : {Case{kDownloadFailed, 1}, {kDownloadTimeout, 1}, {kDownloadNotFound, 1},
                          {kDownloadForbidden, 1}, {kDownloadNotResolved, 1},
                          {kDownloadCannotConnect, 1}, {kDownloadNotModified, 0},
                          {kDownloadRefused, 0}, {kDownloadCancelled, 0},
                          {kDownloadBadRequest, 0}, {kDownloadLengthMismatch, 0}}) {
        // Failures add up on the same entry from one round to the next, so each case compares with
        // the value just before it.
        const double before = list->Entries().front().failures;
        Wrapper wrapper(&inner, list.list);
        // An abandoned server's outcome counts the same.
        ASSERT_TRUE(wrapper->Deactivate());
        wrapper.Complete(c.result);
        EXPECT_EQ(list->Entries().front().failures - before, c.failures) << c.result;
    }
    // None of the rounds above had a successful transfer, so the speed window still holds the one
    // sample from the first download.
    EXPECT_EQ(list->Entries().front().speed.count, 1);

    // A wrapper whose server is not in the list records nothing and harms nothing.
    Wrapper stray(&inner, list.list, "", "http://10.9.9.9/");
    stray->OnResponseStarted();
    stray.Complete(kDownloadFailed);
    EXPECT_EQ(list->Entries().front().firstByte.count, 1);
}

// Any of the three signs of life settles the choice: Deactivate then returns false and changes
// nothing, so the caller keeps hearing this server. A caller that has begun to receive data must
// not be switched to another source halfway.
TEST(MultiServerCallback, StaysChosenOnceItsServerHasBegunToAnswer) {
    HeldList list;
    struct Case { const char* name; void (*notify)(MultiServerCallback*); };
    const Case cases[] = {
        {"response started", [](MultiServerCallback* w) { w->OnResponseStarted(); }},
        {"status code", [](MultiServerCallback* w) { w->OnStatusCode(200); }},
        {"data", [](MultiServerCallback* w) {
             const uint8_t byte = 0;
             w->OnData(&byte, 1);
         }},
    };
    for (const Case& c : cases) {
        RecordingCallback inner;
        Wrapper wrapper(&inner, list.list);
        wrapper->IsCancelled();  // asking is not answering
        c.notify(wrapper.callback);
        EXPECT_FALSE(wrapper->Deactivate()) << c.name;
        EXPECT_TRUE(wrapper->IsActive()) << c.name;
    }
}

// The list counts the holder and the wrapper, hence 2. Completion drops one of the wrapper's own
// references but leaves it alive, so the list still shows 2; the last release deletes the wrapper
// and brings the list to 1.
TEST(MultiServerCallback, HoldsItsListUntilBothReferencesAreGone) {
    HeldList list;
    RecordingCallback inner;
    auto* wrapper = new MultiServerCallback(&inner, "http://10.1.1.1/", "", list.list);
    EXPECT_EQ(list->ReferenceCount(), 2);
    wrapper->OnComplete(kDownloadSuccess);  // the request's reference
    EXPECT_EQ(list->ReferenceCount(), 2);
    wrapper->Release();  // DownloadURL's
    EXPECT_EQ(list->ReferenceCount(), 1);
}

// A request's thread keeps asking while DownloadURL leaves its server: once Deactivate has
// returned, the caller's callback is never called again (it may be gone by then).
TEST(MultiServerCallback, NothingReachesTheCallerOnceDeactivateHasReturned) {
    class Watched : public DownloadCallback {
    public:
        bool IsCancelled() override {
            // The flag is set after Deactivate has returned, so a call that finds it set arrived
            // too late. It is read first, before the call does anything else.
            if (left.load()) lateCalls.fetch_add(1);
            if (asked.fetch_add(1) == 0) Lock::SignalEvent(firstAsk);
            return false;
        }
        bool OnData(const uint8_t*, uint32_t) override { return true; }
        void OnComplete(DownloadResult) override {}
        std::atomic<bool> left{false};
        std::atomic<int> lateCalls{0};
        std::atomic<int> asked{0};
        Lock::EventHandle firstAsk = Lock::CreateAutoResetEvent();
    } inner;
    HeldList list;
    Wrapper wrapper(&inner, list.list);
    std::atomic<bool> stop{false};
    std::atomic<int> cancelledAnswers{0};
    std::thread request([&] {
        while (!stop.load()) {
            if (wrapper->IsCancelled()) cancelledAnswers.fetch_add(1);
        }
    });
    // Waiting for the first question makes sure that the request's thread is already running
    // through the wrapper when Deactivate is called, so the two really compete.
    ASSERT_TRUE(Lock::WaitEvent(inner.firstAsk, Lock::kInfinite));
    ASSERT_TRUE(wrapper->Deactivate());
    inner.left = true;
    // Wait for the request's thread to be told to stop asking, as an abandoned request is.
    while (cancelledAnswers.load() < 100) std::this_thread::yield();
    // The inner callback never answers true, so the 100 cancelled answers came from the wrapper
    // after it was left. That gives a late call many chances to show before the thread is stopped.
    stop = true;
    request.join();
    EXPECT_EQ(inner.lateCalls.load(), 0);
    Lock::CloseEvent(inner.firstAsk);
}

}  // namespace
}  // namespace Quillmar::URL
