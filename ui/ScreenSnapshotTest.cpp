// Draws each screen as the window shows it and compares the pixels with the reference images
// in ui/testdata. Every drawn image is also written to the "snapshots" folder beside the test
// program, for a person to look at; with VASTMOOR_UPDATE_SNAPSHOTS=1 the references are
// written instead of compared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ui/Font.h"
#include "ui/LayoutLoader.h"
#include "ui/LayoutTestSupport.h"
#include "ui/PngReader.h"
#include "ui/PngWriter.h"
#include "ui/Surface.h"
#include "ui/Widgets/Button.h"
#include "ui/Widgets/Label.h"
#include "ui/Widgets/Link.h"
#include "ui/Widgets/Progress.h"
#include "ui/Widgets/Status.h"

namespace ui {
namespace {

namespace fs = std::filesystem;

// Glyph edges may differ by a level or two of anti-aliasing; a wrong image or misplaced text
// differs by far more.
constexpr int kTolerance = 2;

fs::path SourceRoot() {
    if (const char* root = std::getenv("VASTMOOR_SOURCE_DIR"); root != nullptr && *root != 0) {
        return root;
    }
    return fs::path(__FILE__).parent_path().parent_path();
}

fs::path OutputFolder() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    return (error ? fs::current_path() : program.parent_path()) / "snapshots";
}

bool UpdateRequested() {
    const char* update = std::getenv("VASTMOOR_UPDATE_SNAPSHOTS");
    return update != nullptr && std::string(update) == "1";
}

std::unique_ptr<Surface> ReadPng(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.empty()) return nullptr;
    CReadFromBuffer reader(bytes.data(), bytes.size());
    return LoadPngBitmap(reader);
}

template <typename T>
T& Element(const Screen& screen, const char* id) {
    T* element = screen.FindElementAs<T>(id);
    if (element == nullptr) throw std::runtime_error(std::string("no element ") + id);
    return *element;
}

// What the controller does to every screen it shows for this product, which is not the
// desktop application: the hidden buttons go, and the logo stands in for the header.
void ShowAsController(const Screen& screen) {
    for (const char* id : {"mac_close_button", "mac_minimize_button"}) {
        Element<Layer>(screen, id).visible = false;
    }
    if (screen.Name() == "splash" || screen.Name() == "install") {
        Element<Layer>(screen, "install_logo").visible = true;
        Element<Layer>(screen, "install_header").visible = false;
    }
}

void FillInstallForm(const Screen& screen, const char* space) {
    Element<Status>(screen, "vemo_install_location").text = "/home/player/Games/Vastmoor";
    Element<Status>(screen, "vemo_install_space").text = space;
}

struct Scene {
    const char* snapshot;
    const char* screen;
    int32_t width;
    int32_t height;
    std::function<void(const Screen&)> fill;
};

const Scene kScenes[] = {
    {"bootstrap", "bootstrap", 408, 108,
     [](const Screen& screen) {
         Element<Label>(screen, "bootstrap_text").text = "Initializing..";
         Element<Progress>(screen, "bootstrap_progress").percent = 0.35;
     }},
    // A valid form in setup mode: the game's space note shows and the button is enabled.
    {"splash", "splash", 738, 468,
     [](const Screen& screen) {
         FillInstallForm(screen, "1.23 GB Required, 45.6 GB Available");
         Element<Button>(screen, "install_button").state = Button::kHover;
     }},
    // Too little space: the notice, the space line in alert and the button disabled.
    {"splash_alert", "splash", 738, 468,
     [](const Screen& screen) {
         FillInstallForm(screen, "1.23 GB Required, 512 MB Available");
         Element<Status>(screen, "vemo_install_space").alert = true;
         Label& notice = Element<Label>(screen, "install_form_error");
         notice.text = "Insufficient disk space";
         notice.visible = true;
         Element<Label>(screen, "game_required_space_description").visible = false;
         Element<Button>(screen, "install_button").state = Button::kDisabled;
     }},
    {"error", "error", 738, 468,
     [](const Screen& screen) {
         Element<Label>(screen, "error_text").text =
             "We can't connect you to the Velmora patch service. Please check your internet "
             "connection and try again.";
         Link& link = Element<Link>(screen, "error_link");
         link.text = "More help: QLMVLMBTS00000028";
         link.state = Link::kHover;
     }},
    {"install", "install", 738, 468,
     [](const Screen& screen) {
         Element<Progress>(screen, "install_progress").percent = 0.42;
         Element<Label>(screen, "install_progress_text").text = "Installing Velmora... (42%)";
     }},
};

void PrintTo(const Scene& scene, std::ostream* out) {
    *out << scene.snapshot;
}

// Pixels whose channels differ by more than the tolerance, and the largest difference.
struct Difference {
    int64_t pixels = 0;
    int largest = 0;
};

Difference Compare(const Surface& actual, const Surface& expected, Surface& marks) {
    Difference difference;
    for (int32_t y = 0; y < actual.Height(); ++y) {
        for (int32_t x = 0; x < actual.Width(); ++x) {
            const Pixel a = actual.Row(y)[x];
            const Pixel e = expected.Row(y)[x];
            int largest = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                largest = std::max(largest,
                                   std::abs(int((a >> shift) & 0xff) - int((e >> shift) & 0xff)));
            }
            difference.largest = std::max(difference.largest, largest);
            if (largest > kTolerance) {
                ++difference.pixels;
                marks.Row(y)[x] = PackBgra(0, 0, 255, 255);
            } else {
                // The expected picture, faint, so the marks can be placed.
                marks.Row(y)[x] = (e >> 2 & 0x3f3f3f3f) | 0xff000000;
            }
        }
    }
    return difference;
}

class ScreenSnapshot : public ::testing::TestWithParam<Scene> {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(RegisterEmbeddedFont()); }

    test::ProductResolvers resolvers_;
};

TEST_P(ScreenSnapshot, MatchesTheReference) {
    const Scene& scene = GetParam();
    ASSERT_EQ(DefaultFace(), kEmbeddedFace);
    const std::unique_ptr<Screen> screen = LoadScreenLayout(scene.screen);
    ASSERT_FALSE(screen->Layers().empty());
    ShowAsController(*screen);
    scene.fill(*screen);

    Surface actual(scene.width, scene.height);
    screen->Draw(actual);

    const fs::path output = OutputFolder();
    fs::create_directories(output);
    const fs::path actualPath = output / (std::string(scene.snapshot) + ".png");
    const fs::path marksPath = output / (std::string(scene.snapshot) + "_diff.png");
    fs::remove(marksPath);
    EXPECT_TRUE(WritePngFile(actual, actualPath.string())) << actualPath;

    const fs::path reference =
        SourceRoot() / "ui" / "testdata" / ("screen_" + std::string(scene.snapshot) + ".png");
    if (UpdateRequested()) {
        ASSERT_TRUE(WritePngFile(actual, reference.string())) << reference;
        GTEST_SKIP() << "wrote " << reference;
    }
    const std::unique_ptr<Surface> expected = ReadPng(reference);
    ASSERT_NE(expected, nullptr) << "no reference " << reference
                                 << "; run with VASTMOOR_UPDATE_SNAPSHOTS=1 to write it";
    ASSERT_EQ(expected->Width(), actual.Width());
    ASSERT_EQ(expected->Height(), actual.Height());

    Surface marks(actual.Width(), actual.Height());
    const Difference difference = Compare(actual, *expected, marks);
    if (difference.pixels > 0) {
        WritePngFile(marks, marksPath.string());
        ADD_FAILURE() << difference.pixels << " pixels differ from " << reference << " by up to "
                      << difference.largest << "; see " << actualPath << " and " << marksPath;
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenSnapshot, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<Scene>& info) {
                             return std::string(info.param.snapshot);
                         });

}  // namespace
}  // namespace ui
