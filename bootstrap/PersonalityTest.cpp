/*
 * Checks the product facts at two levels: StaticPersonality objects made directly for a product
 * and edition, and the process-wide slot that makes one on first use. The direct tests compare
 * answers with values written out here, so a change in the product table has to be repeated in
 * these rows. The slot tests share global indexes, the installed factory and the kept personality,
 * so their fixture checks that state before each test and resets it afterwards.
 */
#include "bootstrap/Personality.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/ProductTable.h"
#include "bootstrap/StaticPersonality.h"

namespace Bootstrapper {
namespace {

// A null result is reported here but does not stop the test, since EXPECT_NE goes on. Callers that
// dereference the result at once therefore rely on passing indexes the table has.
std::unique_ptr<StaticPersonality> Make(int32_t product, int32_t edition) {
    auto personality = StaticPersonality::Create(product, edition);
    EXPECT_NE(personality, nullptr) << product << "/" << edition;
    return personality;
}

TEST(StaticPersonality, AnswersOfEveryProductAndEdition) {
    struct Row {
        int32_t product, edition;
        const char *uid, *programCode, *setupFileName;
        bool suffix;
    };
    // Six products with three editions each give 18 rows. The suffix follows the product except in
    // row 2/1, where retail and test of the same product have it and beta does not.
    const Row rows[] = {
        {0, 0, "morthan", "QMTR", "Morthane Setup.exe", true},
        {0, 1, "morthan_beta", "QMTB", "Morthane Beta Setup.exe", true},
        {0, 2, "morthan_ptr", "QMTT", "Morthane Public Test Setup.exe", true},
        {1, 0, "zp", "QZPR", "Zephrane Setup.exe", true},
        {1, 1, "zp_beta", "QZPB", "Zephrane Beta Setup.exe", true},
        {1, 2, "zp_ptr", "QZPT", "Zephrane Public Test Setup.exe", true},
        {2, 0, "vsm", "QVSR", "Vastmoor Setup.exe", true},
        {2, 1, "vsm_beta", "QVSB", "Vastmoor Beta Setup.exe", false},  // the one exception
        {2, 2, "vsm_ptr", "QVST", "Vastmoor Public Test Setup.exe", true},
        {3, 0, "qr_beta", "QQRR", "Quorlith Setup.exe", false},
        {3, 1, "qr_beta", "QQRB", "Quorlith Beta Setup.exe", false},
        {3, 2, "qr_ptr", "QQRT", "Quorlith Public Test Setup.exe", false},
        {4, 0, "velmora", "QVLR", "Velmora Setup.exe", false},
        {4, 1, "velmora", "QVLB", "Velmora Beta Setup.exe", false},
        {4, 2, "velmora", "QVLT", "Velmora Public Test Setup.exe", false},
        {5, 0, "brind", "QBRR", "Brindlemark Setup.exe", false},
        {5, 1, "brind", "QBRB", "Brindlemark Beta Setup.exe", false},
        {5, 2, "brind", "QBRT", "Brindlemark Public Test Setup.exe", false},
    };
    for (const Row& row : rows) {
        // Adds the index pair to each failure below, which would otherwise show only the two
        // differing values.
        SCOPED_TRACE(testing::Message() << "product " << row.product << " edition " << row.edition);
        auto personality = Make(row.product, row.edition);
        // Ends the test on null before the lines below dereference it.
        ASSERT_NE(personality, nullptr);
        EXPECT_EQ(personality->Uid(), row.uid);
        EXPECT_EQ(personality->ProgramCode(), row.programCode);
        EXPECT_EQ(personality->SetupFileName(), row.setupFileName);
        EXPECT_EQ(personality->UidHasLocaleSuffix(), row.suffix);
        EXPECT_EQ(personality->ProductType(), row.edition);
        // Holds for all three editions of product 4, as the interstitial does for product 0: both
        // facts depend on the product alone.
        EXPECT_EQ(personality->IsDesktopApplication(), row.product == 4);
        EXPECT_EQ(personality->HasInterstitial(), row.product == 0);
    }
}

TEST(StaticPersonality, RefusesIndexesOutsideTheTable) {
    // The first pair is spelled out because it fixes the element type for the bare braces after
    // it. Product 6 and edition 3 are the values before start-up and also the first ones past the
    // valid ranges; the others try negatives and both ends of int32_t.
    for (const auto& [product, edition] :
         {std::pair{6, 0}, {7, 0}, {-1, 0}, {INT32_MIN, 0}, {0, 3}, {0, -1}, {2, INT32_MAX}}) {
        EXPECT_EQ(StaticPersonality::Create(product, edition), nullptr)
            << product << "/" << edition;
    }
}

TEST(StaticPersonality, ReplacesKeysExactly) {
    struct Case {
        int32_t product;
        const char* key;
        const char* expected;
    };
    // A key the product does not replace must come back unchanged, as Interstitial_Header_2 does
    // for product 1. The last rows differ from a real key by case, by a trailing blank or by an
    // already added suffix, so a prefix match or a second replacement would show.
    const Case textKeys[] = {
        {0, "Install_Header", "Install_Header_MT"},
        {0, "Splash_Description", "Splash_Description_MT"},
        {0, "WindowTitle_Setup", "WindowTitle_MTSetup"},
        {0, "WindowTitle_Launcher", "WindowTitle_MTLauncher"},
        {0, "Game_Required_Space_Description", "Game_Required_Space_Description_MT"},
        {0, "Interstitial_Header_2", "Interstitial_Header_2_MT"},
        {1, "Install_Header", "Install_Header_ZPH"},
        {1, "WindowTitle_Launcher", "WindowTitle_ZPHLauncher"},
        {1, "Game_Required_Space_Description", "Game_Required_Space_Description_ZPH"},
        {1, "Interstitial_Header_2", "Interstitial_Header_2"},  // product 0's alone
        {2, "Install_Header", "Install_Header_Vsm"},
        {2, "Splash_Description", "Splash_Description_Vsm"},
        {2, "WindowTitle_Setup", "WindowTitle_VSMSetup"},
        {2, "WindowTitle_Launcher", "WindowTitle_VSMLauncher"},
        {2, "Game_Required_Space_Description", "Game_Required_Space_Description_Vsm"},
        {3, "Install_Header", "Install_Header_QRC"},
        {3, "WindowTitle_Setup", "WindowTitle_CorvenneSetup"},
        {3, "Game_Required_Space_Description", "Game_Required_Space_Description_QRC"},
        {4, "Install_Header", "Install_Header_Vemo"},
        {4, "Splash_Description", "Splash_Description_Vemo"},
        {4, "WindowTitle_Setup", "WindowTitle_AshvaneSetup"},
        {4, "WindowTitle_Launcher", "WindowTitle_AshvaneLauncher"},
        {4, "Game_Required_Space_Description", "Game_Required_Space_Description"},  // none
        {5, "Install_Header", "Install_Header_Brindle"},
        {5, "Splash_Description", "Splash_Description_Brindle"},
        {5, "WindowTitle_Setup", "WindowTitle_BrindleSetup"},
        {5, "WindowTitle_Launcher", "WindowTitle_BrindleLauncher"},
        {5, "Game_Required_Space_Description", "Game_Required_Space_Description_Brindle"},
        // Case-sensitive, whole keys only.
        {2, "install_header", "install_header"},
        {2, "Install_Header ", "Install_Header "},
        {2, "Install_Header_Vsm", "Install_Header_Vsm"},
        {2, "", ""},
    };
    for (const Case& c : textKeys) {
        // Edition 0 stands for the others here; the loop further down compares Install_Header
        // across all editions.
        EXPECT_EQ(Make(c.product, 0)->TextKey(c.key), c.expected) << c.product << " " << c.key;
    }
    // Indexed by product, so the order must be that of the product table.
    const char* backgrounds[] = {"mt_background.png",   "zp_background.png",
                                 "vsm_background.png",  "qr_background.png",
                                 "vemo_background.png", "brindle_background.png"};
    for (int32_t product = 0; product < kProductCount; ++product) {
        SCOPED_TRACE(product);
        for (int32_t edition = 0; edition < kEditionCount; ++edition) {
            auto personality = Make(product, edition);
            EXPECT_EQ(personality->ImageName("WindowBackground"), backgrounds[product]);
            // Product 0 alone replaces this key; for products 1 to 5 the key itself is the answer.
            EXPECT_EQ(personality->ImageName("InterstitialBG"),
                      product == 0 ? "mt_interstitial_win.png" : "InterstitialBG");
            // Image keys are case-sensitive too: the lower-case spelling finds no entry.
            EXPECT_EQ(personality->ImageName("windowbackground"), "windowbackground");
            // The text key must be the same in each edition as in retail.
            EXPECT_EQ(personality->TextKey("Install_Header"),
                      Make(product, 0)->TextKey("Install_Header"));
        }
    }
}

TEST(StaticPersonality, PatchServiceUrlOfTheLocalesRegion) {
    struct Case {
        const char* locale;
        const char* region;
    };
    // The region comes from a map, not from the letters of the locale: zhTW gives kr and enSG
    // gives sg. A locale the map lacks, the empty one included, gives us, so its own text never
    // reaches the host name.
    const Case cases[] = {
        {"enUS", "us"}, {"deDE", "eu"}, {"koKR", "kr"},    {"zhCN", "cn"},
        {"enSG", "sg"}, {"zhTW", "kr"}, {"ptBR", "us"},    {"DEDE", "eu"},  // the map ignores case
        {"xxXX", "us"}, {"", "us"},     {"../../x", "us"}, {"eu.evil.example/", "us"},
    };
    // Three products give the same URL for a locale, so the product has no part in it.
    for (int32_t product : {0, 2, 4}) {
        auto personality = Make(product, 1);
        for (const Case& c : cases) {
            EXPECT_EQ(personality->PatchServiceUrl(c.locale),
                      std::string("http://") + c.region + ".patch.quillmar.example:1119/patch")
                << c.locale;
        }
    }
    // The suffix is process-wide state. It must be put back below, or tests that run later in this
    // process would see the sandbox host.
    SetPatchServiceHostSuffix("patch.sandbox.test");
    EXPECT_EQ(Make(2, 0)->PatchServiceUrl("frFR"), "http://eu.patch.sandbox.test:1119/patch");
    SetPatchServiceHostSuffix(kDefaultPatchServiceHostSuffix);
    EXPECT_EQ(PatchServiceHostSuffix(), "patch.quillmar.example");
}

// Counts factories and what they make, to see the slot delete and cache what it should.
struct CountingFactory : PersonalityFactory {
    // Shared by all instances, because the slot owns the factories and a test keeps no pointer to
    // them. Atomic, since Create runs on whichever thread asks first.
    static inline std::atomic<int> alive{0}, creates{0};
    CountingFactory() { ++alive; }
    ~CountingFactory() override { --alive; }
    std::unique_ptr<Personality> Create() override {
        // Counted before the inner factory answers, so a refused request counts as well.
        ++creates;
        return inner.Create();
    }
    StaticPersonalityFactory inner;
};

// Gives each slot test the state of a fresh process: both indexes at none and no personality kept.
class ProcessPersonality : public ::testing::Test {
protected:
    void SetUp() override {
        CountingFactory::creates = 0;
        ASSERT_EQ(ProductIndex.load(), kNoProductIndex);
        ASSERT_EQ(EditionIndex.load(), kNoEditionIndex);
        // With both indexes at none nothing can be made, so a non-null answer means that an
        // earlier test left its personality behind.
        ASSERT_EQ(TryPersonalityOf(), nullptr);
    }
    void TearDown() override {
        // Deletes the factory as well, which the count of living factories below depends on.
        ReleasePersonality();
        ProductIndex = kNoProductIndex;
        EditionIndex = kNoEditionIndex;
        EXPECT_EQ(CountingFactory::alive.load(), 0);
    }
};

TEST_F(ProcessPersonality, MadeOnceFromTheIndexesAtFirstUse) {
    InstallPersonalityFactory(std::make_unique<CountingFactory>());
    // Start-up order: the product is fixed first, the edition later, both before first use.
    ProductIndex = 2;
    // Product 2 with edition 1 is the pair whose suffix answer differs from its product's other
    // editions, so the three checks below show that both indexes were used.
    EditionIndex = 1;
    Personality& personality = PersonalityOf();
    EXPECT_EQ(personality.Uid(), "vsm_beta");
    EXPECT_EQ(personality.ProgramCode(), "QVSB");
    EXPECT_FALSE(personality.UidHasLocaleSuffix());

    // Its answers never change during the run, whatever the indexes say later; a new factory
    // replaces (and deletes) the old one but not what it made.
    EditionIndex = 0;
    InstallPersonalityFactory(std::make_unique<CountingFactory>());
    // Two factories were made and one is left, so installing the second deleted the first.
    EXPECT_EQ(CountingFactory::alive.load(), 1);
    EXPECT_EQ(&PersonalityOf(), &personality);
    EXPECT_EQ(PersonalityOf().Uid(), "vsm_beta");
    // Still one: the second factory was never asked, because the kept personality answered.
    EXPECT_EQ(CountingFactory::creates.load(), 1);

    // The reference taken above is dead from here on. TearDown releases once more and finds both
    // slots empty.
    ReleasePersonality();
    EXPECT_EQ(CountingFactory::alive.load(), 0);
    EXPECT_EQ(TryPersonalityOf(), nullptr);  // no factory any more
}

TEST_F(ProcessPersonality, NothingIsKeptUntilTheIndexesAreValid) {
    InstallPersonalityFactory(std::make_unique<StaticPersonalityFactory>());
    EXPECT_EQ(TryPersonalityOf(), nullptr);  // product 6, edition 3: the values before start-up
    ProductIndex = 0;
    EXPECT_EQ(TryPersonalityOf(), nullptr);  // the edition is still none
    EditionIndex = 1;
    // The two refusals above were not remembered, so the same factory is asked again and now
    // succeeds.
    ASSERT_NE(TryPersonalityOf(), nullptr);
    EXPECT_EQ(PersonalityOf().Uid(), "morthan_beta");
    EXPECT_TRUE(PersonalityOf().UidHasLocaleSuffix());
}

TEST_F(ProcessPersonality, FirstUseFromManyThreadsMakesOne) {
    InstallPersonalityFactory(std::make_unique<CountingFactory>());
    ProductIndex = 5;
    EditionIndex = 2;
    // Sized before the threads start, so the references to its elements stay valid, and each
    // thread writes only its own element.
    std::vector<Personality*> seen(8);
    std::vector<std::thread> threads;
    for (Personality*& slot : seen) threads.emplace_back([&slot] { slot = &PersonalityOf(); });
    // All threads must be joined before the results are read.
    for (std::thread& thread : threads) thread.join();
    for (Personality* personality : seen) EXPECT_EQ(personality, seen[0]);
    // Threads that found no personality at first queue on the slot's mutex and look again once
    // inside, so eight callers cause one creation.
    EXPECT_EQ(CountingFactory::creates.load(), 1);
    EXPECT_EQ(seen[0]->SetupFileName(), "Brindlemark Public Test Setup.exe");
}

TEST_F(ProcessPersonality, NoPersonalityIsFatal) {
    // The death test runs the call in a child process, so the abort does not end this one, and
    // matches the text on its standard error. No factory is installed, and the indexes printed are
    // the two none values.
    EXPECT_DEATH(PersonalityOf(), "No product personality: product index 6, edition index 3");
}

}  // namespace
}  // namespace Bootstrapper
