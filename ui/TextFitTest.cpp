// Every text a screen shows, in every language, fits the room its widget has there: laid out as
// the widget lays it out, in its size, with long but realistic values where the program fills
// something in. A failure names the language, the key or error code, the widget and how far
// the text sticks out, so that a translator knows what to shorten.
//
// Texts no screen draws are not checked: Btn_Start, Downloading_Data, Error_Header,
// Game_Required_Space_Description (each product that shows the note has its own key),
// Interstitial_* (this program has no interstitial layout), Menu_*, Options_Footer,
// Options_Header, Options_Link_EULA, Options_Product, Preparing_Install, Title_*, Update_Complete,
// Updating_Files, Updating_Patches_Needed, Updating_Setup, URL_*, Uninstall_Description_OSX;
// WindowTitle_* (the window manager draws the title) and WindowTitle_Choose_Folder and
// Btn_SelectFolder (the folder chooser's own window). The byte units are checked inside
// Install_Space_Requirements. The install location is a path that its widget cuts with "...".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/string/Printf.h"
#include "base/string/Utf.h"
#include "bootstrap/ErrorCatalog.h"
#include "bootstrap/ErrorTexts.h"
#include "bootstrap/Texts.h"
#include "ui/Font.h"
#include "ui/GuiController.h"
#include "ui/LayoutLoader.h"
#include "ui/TextLayout.h"
#include "ui/TextRenderer.h"
#include "ui/Widgets/Button.h"
#include "ui/Widgets/Label.h"
#include "ui/Widgets/Link.h"
#include "ui/Widgets/Screen.h"
#include "ui/Widgets/Status.h"

namespace ui {
namespace {

using Bootstrapper::kLanguageCodes;

// Hangul, Han, kana and their full-width punctuation, which the embedded face lacks.
bool IsFullWidth(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
           (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA960 && c <= 0xA97F) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6);
}

// The embedded face's advances, and one em for full-width characters: the cell the faces that
// carry them draw them in. So the result does not depend on which of those a machine has.
class EmbeddedMetrics final : public TextMetrics {
public:
    explicit EmbeddedMetrics(float size) : font_(*GetFont(kEmbeddedFace, size)) {}
    int32_t LineHeight() override { return font_.Height(); }
    int32_t Ascent() override { return font_.Ascent(); }
    int32_t Advance(char32_t c) override {
        return IsFullWidth(c) ? font_.PixelSize() : font_.GlyphFor(c).advance;
    }
    platform::Font& Font() { return font_; }

private:
    platform::Font& font_;
};

EmbeddedMetrics& MetricsFor(float size) {
    static std::vector<std::pair<float, std::unique_ptr<EmbeddedMetrics>>> cache;
    for (auto& [cached, metrics] : cache) {
        if (cached == size) return *metrics;
    }
    cache.emplace_back(size, std::make_unique<EmbeddedMetrics>(size));
    return *cache.back().second;
}

std::u16string Utf16(const std::string& text) {
    std::u16string out(text.size() + 1, u'\0');
    EXPECT_EQ(Quillmar::String::Utf8ToUtf16(out.size(), text.c_str(), out.data()), 0) << text;
    out.resize(std::char_traits<char16_t>::length(out.c_str()));
    return out;
}

// The room a widget gives its text on its screen.
struct Room {
    std::string where;  // "screen/widget"
    Box box;            // the widget's, as the layout gives it
    float size = 0;
    LayoutFlags layout;
    int32_t width = 0;
    int32_t height = 0;
    int32_t lines = 0;  // that fit in the height
};

// Where a widget's room ends when something else comes before its box does: the top of a
// widget drawn below it, or the right edge of a column it keeps with the widgets above it.
struct Place {
    const char* screen;
    const char* widget;            // its id, or the key reference it shows when it has none
    const char* above = nullptr;   // the widget whose top ends the room
    const char* column = nullptr;  // the widget whose right edge ends the room
};

const Layer* FindWidget(const Screen& screen, const std::string& name) {
    for (const std::unique_ptr<Layer>& layer : screen.Layers()) {
        if (layer->id == name) return layer.get();
        const auto* label = dynamic_cast<const Label*>(layer.get());
        const auto* button = dynamic_cast<const Button*>(layer.get());
        if ((label && label->text == name) || (button && button->text == name)) return layer.get();
    }
    return nullptr;
}

const Screen& ScreenNamed(const std::string& name) {
    static std::vector<std::unique_ptr<Screen>> screens;
    for (const std::unique_ptr<Screen>& screen : screens) {
        if (screen->Name() == name) return *screen;
    }
    // Without a text resolver, texts keep their key references, which name the widgets.
    SetTextResolver(nullptr);
    screens.push_back(LoadScreenLayout(name));
    return *screens.back();
}

Room RoomOf(const Place& place) {
    Room room;
    room.where = std::string(place.screen) + "/" + place.widget;
    const Screen& screen = ScreenNamed(place.screen);
    const Layer* widget = FindWidget(screen, place.widget);
    if (!widget) {
        ADD_FAILURE() << room.where << ": no such widget";
        return room;
    }
    const Box& box = widget->bounds;
    room.box = box;
    float right = box.x + box.w;
    float bottom = box.y + box.h;
    if (place.above) {
        const Layer* below = FindWidget(screen, place.above);
        EXPECT_NE(below, nullptr) << room.where << ": no " << place.above;
        if (below) bottom = std::min(bottom, below->bounds.y);
    }
    if (place.column) {
        const Layer* column = FindWidget(screen, place.column);
        EXPECT_NE(column, nullptr) << room.where << ": no " << place.column;
        if (column) right = std::min(right, column->bounds.x + column->bounds.w);
    }
    if (const auto* button = dynamic_cast<const Button*>(widget)) {
        room.size = button->size;
        room.layout = ButtonLayoutFlags();
    } else if (const auto* label = dynamic_cast<const Label*>(widget)) {
        room.size = label->size;
        room.layout = label->layout;
    }
    // What a status in alert and a link draw beside the text.
    if (const auto* status = dynamic_cast<const Status*>(widget); status && status->icon) {
        right -= status->iconBox.w + 4;
    }
    if (const auto* link = dynamic_cast<const Link*>(widget); link && link->icon) {
        right -= link->iconBox.x + link->iconBox.w;
    }
    room.width = int32_t(right - box.x);
    room.height = int32_t(bottom - box.y);
    room.lines = room.height / MetricsFor(room.size).LineHeight();
    if (room.layout.size() > Label::kSingleLine && room.layout[Label::kSingleLine]) {
        room.lines = std::min(room.lines, 1);
    }
    return room;
}

// The status line above the progress bar.
const Place kBootstrapText{"bootstrap", "bootstrap_text", "bootstrap_progress"};
const Place kSplashHeader{"splash", "install_header"};
const Place kLocationHeader{"splash", "{Options_Location_Header}"};
// Beside the install location, ending where the form's column does.
const Place kChangeLink{"splash", "{Options_Link_Change}", "vemo_install_space",
                        "vemo_install_space"};
// One line, above the space note or the form's notice.
const Place kSpace{"splash", "vemo_install_space", "game_required_space_description"};
const Place kSpaceNote{"splash", "game_required_space_description"};
const Place kFormError{"splash", "install_form_error"};
const Place kShortcut{"splash", "vemo_shortcut_label"};
const Place kUninstallHeader{"splash", "uninstall_instructions_header"};
const Place kUninstallText{"splash", "uninstall_instructions_description"};
const Place kContinue{"splash", "install_button"};
const Place kErrorHeader{"error", "install_header"};
// The message's box reaches under the Close button; only the part above it shows.
const Place kErrorText{"error", "error_text", "{Btn_Close}"};
const Place kClose{"error", "{Btn_Close}"};
const Place kErrorLink{"error", "error_link"};
const Place kFooter{"error", "{Error_Footer}"};
const Place kCancel{"install", "{Btn_Cancel}"};
const Place kInstallHeader{"install", "install_header"};
const Place kProgressText{"install", "install_progress_text"};

struct Measured {
    int32_t width = 0;
    int32_t lines = 0;
};

Measured Measure(const Room& room, const std::string& text) {
    TextLayout layout;
    LayOutText(MetricsFor(room.size), Utf16(text), room.width, room.height,
               DrawTextFlags(room.layout, kTextWordBreak | kTextCalcRect), layout);
    return {layout.width, int32_t(layout.lines.size())};
}

// Empty when the text fits, else what sticks out.
std::string Overflow(const Room& room, const std::string& text) {
    const Measured measured = Measure(room, text);
    std::string out;
    if (measured.width > room.width) {
        out += std::to_string(measured.width - room.width) + " px too wide (" +
               std::to_string(measured.width) + " px)";
    }
    if (measured.lines > room.lines) {
        if (!out.empty()) out += ", ";
        out += std::to_string(measured.lines - room.lines) + " line(s) too many (" +
               std::to_string(measured.lines) + ")";
    }
    return out;
}

std::string Describe(const Room& room) {
    const auto number = [](float value) { return std::to_string(int(value)); };
    return room.where + " [" + number(room.box.x) + "," + number(room.box.y) + "," +
           number(room.box.w) + "," + number(room.box.h) + "] (text room " +
           std::to_string(room.width) + " x " + std::to_string(room.height) + " px, size " +
           number(room.size) + ", " + std::to_string(room.lines) + " line(s))";
}

// One text as a widget shows it.
struct Sample {
    const Place* place;
    std::string name;  // the key or error code
    std::string text;
};

std::string Text(int language, const std::string& key) {
    const char* text = Bootstrapper::LocalizedTables().Find(language, key);
    EXPECT_NE(text, nullptr) << kLanguageCodes[size_t(language)] << " " << key;
    return text ? text : "";
}

std::string Format(const std::string& format, const char* a, const char* b) {
    char out[Quillmar::String::kFormatBufferSize];
    Quillmar::String::Printf(out, sizeof out, format.c_str(), a, b);
    return out;
}

// The widest byte size the install form can show in the language.
std::string WidestByteSize(int language, const Room& room) {
    Bootstrapper::SelectLocaleByName(kLanguageCodes[size_t(language)]);
    std::string widest;
    int32_t widestWidth = -1;
    for (const uint64_t bytes : {999ull, 9'990ull, 99'900'000ull, 999'000'000ull, 9'990'000'000ull,
                                 999'000'000'000'000ull}) {
        const std::string text = Bootstrapper::FormatByteSize(bytes);
        const int32_t width = Measure(room, text).width;
        if (width > widestWidth) {
            widest = text;
            widestWidth = width;
        }
    }
    Bootstrapper::SelectLocaleByName("enUS");
    return widest;
}

std::vector<Sample> InterfaceTexts(int language) {
    std::vector<Sample> samples;
    const auto add = [&](const Place& place, const std::string& key) {
        samples.push_back({&place, key, Text(language, key)});
    };
    // The controller adds up to three dots while a status shows.
    for (const char* key :
         {"Initializing", "Checking_Version", "Downloading_Setup", "Updating_Agent",
          "Updating_Client", "Launching_Client", "Updating_Wait", "Close_Waiting"}) {
        samples.push_back({&kBootstrapText, key, Text(language, key) + "..."});
    }
    // Each product's personality names its own header and space note.
    for (const char* product : {"", "_Vemo", "_MT", "_Brindle", "_ZPH", "_QRC", "_Vsm"}) {
        for (const Place* place : {&kSplashHeader, &kErrorHeader, &kInstallHeader}) {
            add(*place, std::string("Install_Header") + product);
        }
    }
    for (const char* product : {"_MT", "_Brindle", "_ZPH", "_QRC", "_Vsm"}) {
        add(kSpaceNote, std::string("Game_Required_Space_Description") + product);
    }
    add(kLocationHeader, "Options_Location_Header");
    add(kChangeLink, "Options_Link_Change");
    const std::string size = WidestByteSize(language, RoomOf(kSpace));
    samples.push_back(
        {&kSpace, "Install_Space_Requirements",
         Format(Text(language, "Install_Space_Requirements"), size.c_str(), size.c_str())});
    for (const char* key :
         {"Notice_InsufficientSpace", "Notice_InvalidFolderName", "Notice_InvalidInstallFolder"}) {
        add(kFormError, key);
    }
    add(kShortcut, "Options_Shortcut_Header");
    // The uninstall block shows in Korean only, but costs nothing to check everywhere.
    add(kUninstallHeader, "Uninstall_Header");
    add(kUninstallText, "Uninstall_Description_Win");
    add(kContinue, "Btn_Continue");
    add(kClose, "Btn_Close");
    add(kFooter, "Error_Footer");
    add(kCancel, "Btn_Cancel");
    {
        char text[Quillmar::String::kFormatBufferSize];
        Quillmar::String::Printf(text, sizeof text, Text(language, "Installing_App").c_str(), 100);
        samples.push_back({&kProgressText, "Installing_App", text});
    }
    return samples;
}

// Long values of what the program fills into the messages. Paths are not broken by the
// wrapping, so they stay as long as a real one under the user's data folder; the specs are
// those of the part the message is about.
Bootstrapper::ErrorDetails LongDetails(int32_t code) {
    Bootstrapper::ErrorDetails details{
        {"current_spec", "Intel(R) Core(TM) i5-4590 CPU @ 3.30GHz"},
        {"directory", "/home/player/.local/share/Velmora/Setup"},
        {"error_code", "4294967295"},
        {"error_message", "Brindlemark Disc 1"},
        {"file", "/home/player/.local/share/Velmora/Agent.exe"},
        {"filename", "/home/player/.local/share/Velmora/Agent.exe"},
        {"game_name", "Brindlemark"},
        {"message", "Invalid transition to state: STATE_DOWNLOAD_SETUP"},
        {"min_spec", "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz"},
    };
    if (code == 2511) {
        details["current_spec"] = "Debian GNU/Linux 12 (bookworm)";
        details["min_spec"] = "Windows 10 64-bit";
    } else if (code == 2512) {
        details["current_spec"] = "3.84 GB";
        details["min_spec"] = "8 GB";
    }
    return details;
}

std::vector<Sample> CatalogTexts(int language) {
    std::vector<Sample> samples;
    std::string widestCode;
    int32_t widestCodeWidth = -1;
    const Room linkRoom = RoomOf(kErrorLink);
    for (const Bootstrapper::ErrorCatalogComponent* entry = Bootstrapper::kErrorCatalogComponents;
         entry->component != nullptr; ++entry) {
        Bootstrapper::ErrorCatalog catalog(entry->blob, entry->size);
        EXPECT_TRUE(catalog.SelectLocale(kLanguageCodes[size_t(language)])) << entry->component;
        for (uint32_t i = 0; i < catalog.CodeCount(); ++i) {
            const int32_t code = catalog.CodeAt(i);
            const char* found = catalog.Find(code);
            if (!found) continue;
            std::string message = found;
            Bootstrapper::ReplacePlaceholders(LongDetails(code), message);
            samples.push_back({&kErrorText,
                               std::string(entry->component) + " " + std::to_string(code),
                               Bootstrapper::ErrorMessageForScreen(message)});
            const std::string codeText = Bootstrapper::FormatErrorCode(entry->component, code);
            const int32_t width = Measure(linkRoom, codeText).width;
            if (width > widestCodeWidth) {
                widestCode = codeText;
                widestCodeWidth = width;
            }
        }
    }
    samples.push_back(
        {&kErrorLink, "Error_Link_Label", Text(language, "Error_Link_Label") + ": " + widestCode});
    return samples;
}

void ExpectFit(int language, const std::vector<Sample>& samples) {
    for (const Sample& sample : samples) {
        const Room room = RoomOf(*sample.place);
        const std::string overflow = Overflow(room, sample.text);
        EXPECT_TRUE(overflow.empty())
            << kLanguageCodes[size_t(language)] << " " << sample.name << " in " << Describe(room)
            << ": " << overflow << "\n  " << sample.text;
    }
}

class TextFit : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(RegisterEmbeddedFont()); }
};

TEST_P(TextFit, InterfaceTextsFitTheirWidgets) {
    ExpectFit(GetParam(), InterfaceTexts(GetParam()));
}

TEST_P(TextFit, ErrorMessagesFitAboveTheCloseButton) {
    ExpectFit(GetParam(), CatalogTexts(GetParam()));
}

// Other characters than the full-width ones must come from the embedded face itself, or the
// widths measured above would not be the ones drawn.
TEST_P(TextFit, TheEmbeddedFaceDrawsEveryOtherCharacter) {
    platform::Font& font = MetricsFor(13).Font();
    const platform::Glyph& missing = font.GlyphFor(0x10FFFD);
    std::vector<Sample> samples = InterfaceTexts(GetParam());
    for (Sample& sample : CatalogTexts(GetParam())) samples.push_back(std::move(sample));
    for (const Sample& sample : samples) {
        std::u32string text;
        DecodeUtf16(Utf16(sample.text), text);
        for (const char32_t c : text) {
            if (c < 0x20 || IsFullWidth(c)) continue;
            const platform::Glyph& glyph = font.GlyphFor(c);
            const bool own =
                font.FamilyFor(c) == kEmbeddedFace &&
                (glyph.advance != missing.advance || glyph.coverage != missing.coverage);
            EXPECT_TRUE(own) << kLanguageCodes[size_t(GetParam())] << " " << sample.name << ": U+"
                             << std::hex << uint32_t(c);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLanguage, TextFit, ::testing::Range(0, Bootstrapper::kLanguageCount),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(kLanguageCodes[size_t(info.param)]);
                         });

// The rooms as the screens leave them, so that a mistake in working them out cannot pass
// every text.
TEST(TextFitRooms, AreWhatTheScreensLeave) {
    ASSERT_TRUE(RegisterEmbeddedFont());
    struct Case {
        const Place* place;
        int32_t width;
        int32_t height;
        int32_t lines;
    };
    for (const Case& c : {
             Case{&kBootstrapText, 350, 18, 1},  // the progress bar starts 18 px down
             {&kErrorText, 440, 110, 6},         // the Close button starts at y 270
             {&kChangeLink, 55, 20, 1},          // the form's column ends at x 700
             {&kSpace, 425, 20, 1},              // narrowed by the alert icon
             {&kErrorLink, 424, 20, 1},          // the icon follows the text
             {&kClose, 165, 36, 1},
             {&kFooter, 440, 45, 3},
             {&kShortcut, 400, 40, 2},
         }) {
        const Room room = RoomOf(*c.place);
        EXPECT_EQ(room.width, c.width) << room.where;
        EXPECT_EQ(room.height, c.height) << room.where;
        EXPECT_EQ(room.lines, c.lines) << room.where;
    }
}

// The check itself: the texts the window showed cut or overlapping are flagged.
TEST(TextFitRooms, FlagWhatStuckOut) {
    ASSERT_TRUE(RegisterEmbeddedFont());
    EXPECT_NE(Overflow(RoomOf(kBootstrapText),
                       "Bitte warten. Ein anderes Update wird gerade ausgeführt..."),
              "");
    EXPECT_NE(Overflow(RoomOf(kChangeLink), "Изменить"), "");
    EXPECT_EQ(Overflow(RoomOf(kChangeLink), "Change"), "");
    const std::string sevenLines = "1\n2\n3\n4\n5\n6\n7";
    EXPECT_EQ(Overflow(RoomOf(kErrorText), sevenLines.substr(0, 11)), "");
    EXPECT_NE(Overflow(RoomOf(kErrorText), sevenLines), "");
}

}  // namespace
}  // namespace ui
