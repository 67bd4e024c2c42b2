/*
 * Checks that layout text becomes the expected widgets, both for the program's embedded screens
 * and for deliberately damaged input. Tables written by hand give the widgets of the four embedded
 * layouts in drawing order, and the tests compare them position by position with what the loader
 * builds. The fixture installs the product's text and image resolvers, while the plain tests run
 * with the defaults or with recording functions they install and remove themselves. Resolvers and
 * the record of images already reported as missing belong to the whole process, so a test that
 * changes or counts them has to allow for the others. Errors are counted through a log sink that
 * lives for one scope.
 */
#include "ui/LayoutLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "applog/Level.h"
#include "applog/TestSupport.h"
#include "ui/Font.h"
#include "ui/ImageCache.h"
#include "ui/LayoutTestSupport.h"
#include "ui/PngReader.h"
#include "ui/Resources.h"
#include "ui/Surface.h"
#include "ui/Widgets/Button.h"
#include "ui/Widgets/Checkbox.h"
#include "ui/Widgets/Frame.h"
#include "ui/Widgets/Image.h"
#include "ui/Widgets/Label.h"
#include "ui/Widgets/Link.h"
#include "ui/Widgets/Progress.h"
#include "ui/Widgets/Status.h"

namespace ui {

// The comparisons and printers sit in ui itself, not in the unnamed namespace below, because the
// test macros find them by argument-dependent lookup, which does not look inside an unnamed
// namespace. Coordinates are compared exactly, so expected values must be ones the loader
// reproduces to the bit.
bool operator==(const Box& a, const Box& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}
// Exact as well: a channel such as 0.7 in a layout must be compared with 0.7f, the nearest float,
// and not with the double 0.7, which differs from it.
bool operator==(const Color& a, const Color& b) {
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}
// GoogleTest calls this by name to describe a box in a failure message; without it the message
// would show the raw bytes of the struct.
void PrintTo(const Box& box, std::ostream* out) {
    *out << "[" << box.x << ", " << box.y << ", " << box.w << ", " << box.h << "]";
}
void PrintTo(const Color& colour, std::ostream* out) {
    *out << "[" << colour.r << ", " << colour.g << ", " << colour.b << ", " << colour.a << "]";
}

namespace {

using vemo::log::test::CaptureSink;
using vemo::log::test::ScopedSink;

// Gives the layout's word for the widget's dynamic type. A dynamic_cast also succeeds for types
// derived from the one asked for, so a more specific type has to be asked for before any type it
// derives from; reordering these lines can change the answer. What matches none of them counts as
// a plain "layer".
std::string KindOf(const Layer& layer) {
    if (dynamic_cast<const Link*>(&layer)) return "link";
    if (dynamic_cast<const Status*>(&layer)) return "status";
    if (dynamic_cast<const Label*>(&layer)) return "label";
    if (dynamic_cast<const Button*>(&layer)) return "button";
    if (dynamic_cast<const Checkbox*>(&layer)) return "checkbox";
    if (dynamic_cast<const Progress*>(&layer)) return "progress";
    if (dynamic_cast<const Frame*>(&layer)) return "frame";
    if (dynamic_cast<const Image*>(&layer)) return "image";
    return "layer";
}

// Counts only entries at exactly the error level, so warnings or notes the loader may log do not
// disturb the expected numbers. The entries are taken into a local first so that both iterators
// belong to the same vector.
size_t ErrorCount(CaptureSink& sink) {
    const std::vector<vemo::log::Entry> entries = sink.Entries();
    return std::count_if(entries.begin(), entries.end(), [](const vemo::log::Entry& entry) {
        return entry.level == vemo::log::kError;
    });
}

// One expected widget, holding the properties that are compared for every kind; keys special to a
// kind are checked in a test of their own.
struct Element {
    const char* kind;
    // Empty for a widget without an id. Such a widget cannot be looked up by name and is reached
    // by its position only.
    const char* id;
    Box bounds;
    const char* action;
    bool visible;
};

// The five widgets that open each of the four layouts: the frame over the whole window, then the
// buttons. The first two buttons keep their distance from the right edge, so a width of 408 puts
// the close button at x = 374 and a width of 738 puts it at 704; the other two are fixed at the
// left. Because there are five, the first widget of a screen's own has index 5.
std::vector<Element> WindowControls(float width, float height) {
    return {
        {"frame", "", {0, 0, width, height}, "drag", true},
        {"button", "win_close_button", {width - 34, 8, 21, 19}, "exit", true},
        {"button", "win_minimize_button", {width - 54, 8, 21, 19}, "minimize", true},
        {"button", "mac_close_button", {14, 8, 14, 14}, "exit", true},
        {"button", "mac_minimize_button", {30, 8, 14, 14}, "minimize", true},
    };
}

// Builds the table for one screen: the shared controls first, then the screen's own widgets, in
// the order the layout lists them. A name without a branch here gets the controls alone, so a new
// screen needs its own branch before it can be compared.
std::vector<Element> ExpectedElements(const std::string& screen) {
    std::vector<Element> elements =
        screen == "bootstrap" ? WindowControls(408, 108) : WindowControls(738, 468);
    // Stays empty for an unlisted name, in which case the insert at the end adds nothing.
    std::vector<Element> rest;
    if (screen == "bootstrap") {
        rest = {
            {"progress", "bootstrap_progress", {23, 58, 362, 22}, "", true},
            {"label", "bootstrap_text", {29, 40, 350, 100}, "", true},
        };
    } else if (screen == "splash") {
        rest = {
            {"label", "install_header", {260, 40, 440, 100}, "", true},
            {"image", "install_logo", {256, 32, 237, 54}, "", false},
            {"image", "", {260, 172, 440, 1}, "", true},
            {"label", "", {260, 148, 440, 30}, "", true},
            {"status", "vemo_install_location", {260, 183, 370, 20}, "", true},
            {"link", "", {645, 183, 80, 30}, "change_vemo", true},
            {"status", "vemo_install_space", {260, 203, 440, 30}, "", true},
            {"label", "game_required_space_description", {260, 223, 440, 20}, "", true},
            {"label", "install_form_error", {260, 223, 440, 20}, "", false},
            {"checkbox", "vemo_shortcut_checkbox", {260, 253, 20, 20}, "", true},
            {"label", "vemo_shortcut_label", {293, 253, 400, 40}, "", true},
            {"label", "uninstall_instructions_header", {260, 300, 440, 20}, "", false},
            {"image", "uninstall_instructions_border", {260, 324, 440, 1}, "", false},
            {"label", "uninstall_instructions_description", {260, 335, 430, 50}, "", false},
            {"button", "install_button", {552, 405, 165, 36}, "install", true},
        };
    } else if (screen == "error") {
        rest = {
            {"label", "install_header", {260, 40, 440, 100}, "", true},
            {"label", "error_text", {260, 160, 440, 120}, "", true},
            {"button", "", {260, 270, 165, 36}, "exit", true},
            {"image", "", {229, 370, 500, 21}, "", true},
            {"link", "error_link", {260, 385, 440, 20}, "click_error_link", true},
            {"label", "", {260, 404, 440, 45}, "", true},
        };
    } else if (screen == "install") {
        rest = {
            {"button", "", {254, 405, 92, 36}, "exit", true},
            {"label", "install_header", {260, 40, 425, 100}, "", true},
            {"image", "install_logo", {256, 32, 237, 54}, "", true},
            {"label", "install_progress_text", {260, 160, 450, 25}, "", true},
            {"progress", "install_progress", {255, 190, 451, 22}, "", true},
        };
    }
    // Appending keeps the controls at the bottom of the stack, and the fixed indexes used in later
    // tests rely on that order.
    elements.insert(elements.end(), rest.begin(), rest.end());
    return elements;
}

// The screens that have a layout resource. "interstitial" is left out because it loads without
// layers and has a test of its own.
const char* const kScreens[] = {"bootstrap", "splash", "error", "install"};

// Tests that use this fixture see product texts and images. Those written with plain TEST run
// without it, since they check the defaults or install their own resolvers.
class LayoutLoader : public ::testing::Test {
protected:
    // A member, so it exists before the test body starts and until after it ends. Brace keys such
    // as "{Btn_Close}" in a layout then come out as the text to show, here "Close".
    test::ProductResolvers resolvers_;
};

// The hash covers each byte of the name, so a capital letter or a trailing space makes a different
// name. "Install" and "install " therefore get 145, the error screen, and not 146.
TEST(LayoutResourceIdForScreen, ChoosesByNameHash) {
    struct Case {
        const char* name;
        uint32_t id;
    };
    // Only the first element names its type: the list's element type is deduced from it, and the
    // plain braces after it are converted to that type. The first line must keep the name if the
    // cases are reordered.
    for (const Case& c : {Case{"bootstrap", 143},
                          {"splash", 144},
                          {"error", 145},
                          {"install", 146},
                          {"interstitial", 147},
                          {"Install", 145},
                          {"", 145},
                          {"install ", 145},
                          {"settings", 145}}) {
        EXPECT_EQ(LayoutResourceIdForScreen(c.name), c.id) << c.name;
    }
}

// Pins the lookup order of the table as well as its contents. Where an asset name is listed twice
// the first pair decides, so sorting the table or removing duplicates from the wrong end would
// change which picture a button shows.
TEST(ResourceNameForAsset, FirstPairWinsAndUnknownNamesPassThrough) {
    struct Case {
        const char* asset;
        const char* resource;
    };
    for (const Case& c : {
             Case{"vsm_background.png", "IDB_BG_PRODUCT"},
             {"mt_background.png", "IDB_BG_PRODUCT"},
             {"mt_interstitial_win.png", "IDB_BG_INTERSTITIAL"},
             // The later pairs of these names are shadowed.
             {"btn_win_close_normal.png", "IDB_BTN_EXIT_DISABLED"},
             {"btn_win_close_hover.png", "IDB_BTN_EXIT_DOWN"},
             {"btn_win_minimize_normal.png", "IDB_BTN_MIN_DISABLED"},
             {"btn_win_minimize_hover.png", "IDB_BTN_MIN_DOWN"},
             {"btn_long_over.png", "IDB_BTN_PRIMARY_OVER"},
             {"btn_small_down.png", "IDB_BTN_SMALL_DOWN"},
             {"progressbar_lead.png", "IDB_IMG_PROGRESSBAR_LEAD"},
             {"img_error_shade.png", "IDB_IMG_ERROR_SHADE"},
             {"QuillmarReg.ttf", "IDF_QUILLMAR_FONT"},
             {"screen.install.json", "IDR_JSON_SCREEN_INSTALL"},
             // Byte for byte: case matters, and so does a trailing space.
             {"IMG_DENY.png", "IMG_DENY.png"},
             {"img_deny.png ", "img_deny.png "},
             {"{WindowBackground}", "{WindowBackground}"},
             {"", ""},
         }) {
        EXPECT_EQ(ResourceNameForAsset(c.asset), c.resource) << c.asset;
    }
}

// Compares number, order and common properties of the widgets. Order matters because it is the
// drawing order, bottom to top.
TEST_F(LayoutLoader, ReadsEveryElementOfTheFourLayouts) {
    for (const char* name : kScreens) {
        SCOPED_TRACE(name);
        const std::unique_ptr<Screen> screen = LoadScreenLayout(name);
        EXPECT_EQ(screen->Name(), name);
        const std::vector<Element> expected = ExpectedElements(name);
        // Must stop the test on a mismatch, since the loop below indexes the layers by the length
        // of the expected table.
        ASSERT_EQ(screen->Layers().size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const Layer& layer = *screen->Layers()[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(KindOf(layer), expected[i].kind);
            EXPECT_EQ(layer.id, expected[i].id);
            EXPECT_EQ(layer.bounds, expected[i].bounds);
            EXPECT_EQ(layer.action, expected[i].action);
            EXPECT_EQ(layer.visible, expected[i].visible);
            if (!layer.id.empty()) {
                // Compares addresses, not contents: the lookup has to return this very widget. It
                // therefore also proves that no id occurs twice within one of the four layouts, as
                // the later widget would be found for both.
                EXPECT_EQ(screen->FindElement(layer.id), &layer);
            }
        }
    }
}

// Covers the keys that the common table leaves out, on at least one widget of each kind that has
// such keys. Widgets with an id are looked up by it; the others are taken by position, counted as
// five window controls plus the place in the screen's own list.
TEST_F(LayoutLoader, ReadsTheKeysOfEachKind) {
    const Color white{1, 1, 1, 1};
    const Color dim{1, 1, 1, 0.7f};
    const Color blue{0, 0.6824f, 1, 0.7f};
    const Color brightBlue{0, 0.6824f, 1, 1};
    const Color alert{1, 0.047f, 0.047f, 1};

    const std::unique_ptr<Screen> bootstrap = LoadScreenLayout("bootstrap");
    const auto* frame = dynamic_cast<const Frame*>(bootstrap->Layers()[0].get());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->dragBox, (Box{0, 0, 408, 81}));
    auto* close = bootstrap->FindElementAs<Button>("win_close_button");
    ASSERT_NE(close, nullptr);
    // This has to come from the layout's keys, because a button element without keys is built in
    // the disabled state.
    EXPECT_EQ(close->state, Button::kNormal);
    // Equal pointers, not merely equal pictures: both keys name btn_win_close_normal.png, and
    // loading one resource name twice gives the same surface. Pressed and hover share
    // btn_win_close_hover.png in the same way.
    EXPECT_EQ(close->imageDisabled, close->imageNormal);
    EXPECT_EQ(close->imagePressed, close->imageHover);
    EXPECT_NE(close->imageNormal, close->imageHover);
    EXPECT_EQ(close->text, "");
    auto* bar = bootstrap->FindElementAs<Progress>("bootstrap_progress");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->percent, 0);
    // The box may start left of the bar: from x = -51 with width 60 it ends at 9. A negative
    // coordinate must survive loading and not be cut to zero.
    EXPECT_EQ(bar->leadBox, (Box{-51, -9, 60, 28}));
    // Leaves a margin of 6 on each side of the 362 by 22 bounds: 362 - 12 = 350 and 22 - 12 = 10.
    // The bar of the install screen follows the same sum, 451 - 12 = 439.
    EXPECT_EQ(bar->barRange, (Box{6, 6, 350, 10}));
    auto* text = bootstrap->FindElementAs<Label>("bootstrap_text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "");
    EXPECT_EQ(text->color, white);
    EXPECT_EQ(text->size, 13);
    EXPECT_EQ(text->face, DefaultFace());
    EXPECT_TRUE(text->layout.empty());

    const std::unique_ptr<Screen> splash = LoadScreenLayout("splash");
    auto* header = splash->FindElementAs<Label>("install_header");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->text, "Vastmoor Installation");
    EXPECT_EQ(header->size, 22);
    auto* location = splash->FindElementAs<Status>("vemo_install_location");
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(location->color, dim);
    EXPECT_EQ(location->alertColor, alert);
    EXPECT_EQ(location->iconBox, (Box{5, 4, 11, 11}));
    // The flags keep the order and number they have in the array; a widget without the key has an
    // empty vector, as the bootstrap label above shows.
    EXPECT_EQ(location->layout, (std::vector<bool>{true, false, false, true}));
    EXPECT_FALSE(location->alert);
    EXPECT_NE(location->icon, nullptr);
    // Index 10 is the sixth of the splash screen's own widgets, after the five controls. The link
    // has no id, so inserting a widget below it in the layout moves this index.
    auto* change = dynamic_cast<const Link*>(splash->Layers()[10].get());
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->text, "Change");
    EXPECT_EQ(change->color, blue);
    EXPECT_EQ(change->hoverColor, brightBlue);
    EXPECT_EQ(change->pressedColor, brightBlue);
    EXPECT_EQ(change->visitedColor, blue);
    EXPECT_EQ(change->state, Link::kNormal);
    EXPECT_FALSE(change->visited);
    // This link names no picture, which is a normal state and not a failed load; the image test
    // below passes over such links for that reason.
    EXPECT_EQ(change->icon, nullptr);
    EXPECT_EQ(change->url, "");
    auto* shortcut = splash->FindElementAs<Checkbox>("vemo_shortcut_checkbox");
    ASSERT_NE(shortcut, nullptr);
    EXPECT_TRUE(shortcut->checked);
    auto* install = splash->FindElementAs<Button>("install_button");
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->text, "Continue");
    EXPECT_EQ(install->size, 13);
    EXPECT_EQ(install->face, DefaultFace());
    EXPECT_EQ(install->textColorNormal, white);
    EXPECT_EQ(install->textColorPressed, white);
    EXPECT_EQ(install->textColorHover, white);
    EXPECT_EQ(install->textColorDisabled, (Color{1, 1, 1, 0.1f}));

    const std::unique_ptr<Screen> error = LoadScreenLayout("error");
    // The third of the error screen's own widgets: 5 + 2 = 7. Its text is written "{Btn_Close}" in
    // the layout and has passed through the fixture's resolver.
    auto* close2 = dynamic_cast<const Button*>(error->Layers()[7].get());
    ASSERT_NE(close2, nullptr);
    EXPECT_EQ(close2->text, "Close");
    // The layout gives no disabled colour: it stays transparent.
    EXPECT_EQ(close2->textColorDisabled, Color{});
    auto* link = error->FindElementAs<Link>("error_link");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->layout, std::vector<bool>{true});
    EXPECT_EQ(link->iconBox, (Box{5, 4, 11, 10}));
    EXPECT_NE(link->icon, nullptr);
    auto* footer = dynamic_cast<const Label*>(error->Layers()[10].get());
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->color, (Color{0.7f, 0.7f, 0.7f, 0.5f}));
    EXPECT_EQ(footer->size, 12);

    const std::unique_ptr<Screen> installing = LoadScreenLayout("install");
    auto* cancel = dynamic_cast<const Button*>(installing->Layers()[5].get());
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text, "Cancel");
    EXPECT_EQ(cancel->textColorNormal, brightBlue);
    auto* progress = installing->FindElementAs<Progress>("install_progress");
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->barRange, (Box{6, 6, 439, 10}));
    EXPECT_NE(progress->leadImage, nullptr);
}

// Records each call to show which names reach the resolvers and in what order. The error layout
// yields only three texts although it has more widgets with a text, because the error text and the
// link start out empty and empty strings are not passed on.
TEST(LayoutLoaderResolvers, EveryNonEmptyTextAndImageNameGoesThroughItsResolver) {
    std::vector<std::string> texts;
    std::vector<std::string> assets;
    SetTextResolver([&](const std::string& text) {
        texts.push_back(text);
        return "<" + text + ">";
    });
    SetAssetResolver([&](const std::string& name) {
        assets.push_back(name);
        return ResourceNameForAsset(name);
    });
    const std::unique_ptr<Screen> error = LoadScreenLayout("error");
    // Both recorders refer to local vectors, so they must be removed before the test returns.
    // Doing it right after the load, ahead of any check, means a failing ASSERT cannot leave them
    // installed for later tests.
    SetTextResolver(nullptr);
    SetAssetResolver(nullptr);

    EXPECT_EQ(texts,
              (std::vector<std::string>{"{Install_Header}", "{Btn_Close}", "{Error_Footer}"}));
    // The frame's background and then four names for each of the four buttons, in the order
    // disabled, up, down, hover: 1 + 4 * 4 = 17. Repeated names stay in the list because the
    // resolver is called for each use, even when the picture is already loaded.
    const std::vector<std::string> controls = {
        "{WindowBackground}",          "btn_win_close_normal.png",   "btn_win_close_normal.png",
        "btn_win_close_hover.png",     "btn_win_close_hover.png",    "btn_win_minimize_normal.png",
        "btn_win_minimize_normal.png", "btn_win_minimize_hover.png", "btn_win_minimize_hover.png",
        "btn_mac_disabled.png",        "btn_mac_red_normal.png",     "btn_mac_red_pressed.png",
        "btn_mac_red_hover.png",       "btn_mac_disabled.png",       "btn_mac_yellow_normal.png",
        "btn_mac_yellow_pressed.png",  "btn_mac_yellow_hover.png"};
    std::vector<std::string> expected = controls;
    for (const char* asset : {"btn_long_disabled.png", "btn_long_normal.png", "btn_long_down.png",
                              "btn_long_over.png", "img_error_shade.png", "img_link.png"}) {
        expected.push_back(asset);
    }
    EXPECT_EQ(assets, expected);
    auto* header = error->FindElementAs<Label>("install_header");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->text, "<{Install_Header}>");

    // Without resolvers texts stay as written, and the key of the background is no resource.
    const std::unique_ptr<Screen> plain = LoadScreenLayout("error");
    EXPECT_EQ(plain->FindElementAs<Label>("install_header")->text, "{Install_Header}");
    // The default resolver passes "{WindowBackground}" through unchanged, and no resource has that
    // name. The cast is to a reference, so a first layer of another kind would throw instead of
    // giving null.
    EXPECT_EQ(dynamic_cast<const Frame&>(*plain->Layers()[0]).image, nullptr);
}

// An unknown name borrows the error screen's layout but the screen keeps the name it was asked
// for.
TEST_F(LayoutLoader, UnknownScreensUseTheErrorLayoutAndTheInterstitialHasNone) {
    const std::unique_ptr<Screen> other = LoadScreenLayout("settings");
    EXPECT_EQ(other->Name(), "settings");
    EXPECT_EQ(other->Layers().size(), ExpectedElements("error").size());
    EXPECT_NE(other->FindElementAs<Label>("error_text"), nullptr);

    // Opened after the first load so that only the interstitial's messages are counted; the
    // missing layout must stay silent.
    ScopedSink<CaptureSink> sink;
    EXPECT_EQ(LayoutResourceForScreen("interstitial"), "");
    const std::unique_ptr<Screen> interstitial = LoadScreenLayout("interstitial");
    EXPECT_EQ(interstitial->Name(), "interstitial");
    EXPECT_TRUE(interstitial->Layers().empty());
    EXPECT_EQ(ErrorCount(*sink), 0u);
}

// Each image a widget draws, with the size of the box it fills.
struct DrawnImage {
    // The id, or the kind for a widget without one, used together with the key to say in a failure
    // message which picture is at fault.
    std::string widget;
    const char* key;
    const Surface* image;
    float w;
    float h;
};

// Lists the pictures of one widget under the layout keys they come from. The size is the widget's
// bounds, except for the progress lead and the icons, which have boxes of their own. Labels and
// plain layers give an empty list.
std::vector<DrawnImage> ImagesOf(const Layer& layer) {
    const std::string name = layer.id.empty() ? KindOf(layer) : layer.id;
    const float w = layer.bounds.w;
    const float h = layer.bounds.h;
    if (auto* button = dynamic_cast<const Button*>(&layer)) {
        return {{name, "image_disabled", button->imageDisabled, w, h},
                {name, "image_up", button->imageNormal, w, h},
                {name, "image_down", button->imagePressed, w, h},
                {name, "image_hover", button->imageHover, w, h}};
    }
    if (auto* checkbox = dynamic_cast<const Checkbox*>(&layer)) {
        return {{name, "image_checked_bg", checkbox->backgroundImage, w, h},
                {name, "image_checked", checkbox->checkImage, w, h}};
    }
    if (auto* progress = dynamic_cast<const Progress*>(&layer)) {
        // The full image is drawn at most the bounds' width wide.
        return {{name, "image_progress_empty", progress->emptyImage, w, h},
                {name, "image_progress_full", progress->fullImage, w, h},
                {name, "image_progress_lead", progress->leadImage, progress->leadBox.w,
                 progress->leadBox.h}};
    }
    if (auto* status = dynamic_cast<const Status*>(&layer)) {
        return {{name, "image", status->icon, status->iconBox.w, status->iconBox.h}};
    }
    if (auto* link = dynamic_cast<const Link*>(&layer)) {
        // Without an icon box there is nowhere to draw a picture, so none is demanded. The
        // "Change" link of the splash screen has a null icon and would otherwise fail the test.
        if (link->iconBox.w == 0 && link->iconBox.h == 0) return {};
        return {{name, "image", link->icon, link->iconBox.w, link->iconBox.h}};
    }
    if (auto* frame = dynamic_cast<const Frame*>(&layer)) {
        return {{name, "asset", frame->image, w, h}};
    }
    if (auto* image = dynamic_cast<const Image*>(&layer)) {
        return {{name, "asset", image->image, w, h}};
    }
    return {};
}

// Each picture must be at least as large as its box; a larger one passes. The empty bar of the
// bootstrap screen, for instance, needs 362 by 22, and its lead 60 by 28.
TEST_F(LayoutLoader, EveryImageIsThereAndCoversItsBox) {
    for (const char* screenName : kScreens) {
        const std::unique_ptr<Screen> screen = LoadScreenLayout(screenName);
        for (const auto& layer : screen->Layers()) {
            for (const DrawnImage& drawn : ImagesOf(*layer)) {
                SCOPED_TRACE(std::string(screenName) + " " + drawn.widget + " " + drawn.key);
                // The hidden buttons' pictures too: a name that does not resolve is an error
                // in every run's log.
                ASSERT_NE(drawn.image, nullptr);
                EXPECT_GE(drawn.image->Width(), drawn.w);
                EXPECT_GE(drawn.image->Height(), drawn.h);
            }
        }
    }
}

// Compares the embedded PNG resources with those the layouts ask for, as sets. A difference in
// either direction fails: a picture no layout uses, or one that is used but not embedded.
TEST_F(LayoutLoader, TheProgramCarriesExactlyTheImagesTheLayoutsUse) {
    std::set<std::string> used;
    // Takes the place of the fixture's resolver in order to note the final resource name, so it
    // has to translate brace keys itself.
    SetAssetResolver([&](const std::string& name) {
        std::string asset = name;
        if (test::IsKeyReference(name)) {
            // Cuts off the braces: "{WindowBackground}" has 18 characters, and substr(1, 16)
            // leaves the key inside.
            asset = resolvers_.Personality().ImageName(name.substr(1, name.size() - 2));
        }
        const std::string resource = ResourceNameForAsset(asset);
        used.insert(resource);
        return resource;
    });
    for (const char* screen : kScreens) LoadScreenLayout(screen);

    std::set<std::string> carried;
    for (const ResourceEntry& entry : EmbeddedResources()) {
        if (std::strcmp(entry.type, "PNG") != 0) continue;
        // Has to come before the insert, because building a std::string from a null pointer is
        // undefined. Names can be absent where a resource is known by number, like the icon asked
        // for at the end.
        ASSERT_NE(entry.name, nullptr);
        carried.insert(entry.name);
        // Each decodes, with an alpha channel.
        CReadFromBuffer reader(entry.data, entry.size);
        std::unique_ptr<Surface> image;
        // The surface is declared outside the macro because the macro runs its statement in a
        // block of its own, and the checks after it still need the result.
        EXPECT_NO_THROW(image = LoadPngBitmap(reader)) << entry.name;
        ASSERT_NE(image, nullptr) << entry.name;
        EXPECT_TRUE(image->HasAlpha()) << entry.name;
    }
    EXPECT_EQ(carried, used);
    EXPECT_NE(LoadResourceBytes(101, "ICON").data, nullptr);
}

// Broken layouts: what is left and how many errors are logged.
TEST(LayoutLoaderBroken, KeepsWhatItCanAndLogsOneErrorPerFault) {
    struct Case {
        const char* what;
        const char* text;
        size_t layers;
        size_t errors;
    };
    for (const Case& c : {
             Case{"empty text", "", 0, 0},
             {"not JSON", "{\"screen\": [", 0, 1},
             {"not an object", "[]", 0, 1},
             {"no screen", "{\"screens\": []}", 0, 1},
             {"screen not an array", "{\"screen\": {\"layer\": {}}}", 0, 1},
             {"empty screen", "{\"screen\": []}", 0, 0},
             {"element not an object", "{\"screen\": [1, \"label\", {\"layer\": {}}]}", 1, 2},
             {"element without a kind", "{\"screen\": [{}]}", 0, 1},
             {"unknown kind", "{\"screen\": [{\"slider\": {}}, {\"label\": {}}]}", 1, 1},
             {"kind of the wrong case", "{\"screen\": [{\"Label\": {}}]}", 0, 1},
             {"keys not an object", "{\"screen\": [{\"label\": 5}, {\"image\": []}]}", 0, 2},
             {"first member is the kind", "{\"screen\": [{\"layer\": {}, \"nothing\": 1}]}", 1, 0},
             {"keys of the wrong type",
              "{\"screen\": [{\"label\": {\"text\": 5, \"size\": \"big\", \"visible\": 0, "
              "\"bounds\": \"wide\"}}]}",
              1, 0},
             {"short colour", "{\"screen\": [{\"label\": {\"color\": [1, 0.5]}}]}", 1, 1},
             {"empty colour", "{\"screen\": [{\"label\": {\"color\": []}}]}", 1, 1},
             {"short boxes",
              "{\"screen\": [{\"progress\": {\"lead_box\": [1], \"bar_range\": [1, 2, 3]}}]}", 1,
              2},
             {"short bounds and drag box",
              "{\"screen\": [{\"frame\": {\"bounds\": [3, 4], \"box\": [5]}}]}", 1, 0},
         }) {
        SCOPED_TRACE(c.what);
        // A new sink and a new screen for each row, so neither errors nor layers carry over from
        // the row before.
        ScopedSink<CaptureSink> sink;
        Screen screen("broken");
        BuildScreen(screen, c.text);
        EXPECT_EQ(screen.Layers().size(), c.layers);
        EXPECT_EQ(ErrorCount(*sink), c.errors);
    }
}

// Builds a screen from literal text with the program's own images and whatever resolvers are
// installed at the time. It does not check the result, so callers that index the layers depend on
// their text giving that many.
std::unique_ptr<Screen> Build(const char* text) {
    auto screen = std::make_unique<Screen>("test");
    BuildScreen(*screen, text);
    return screen;
}

TEST(LayoutLoaderBroken, ShortArraysTakeTheNumbersPresent) {
    auto label = Build(R"({"screen": [{"label": {"color": [1, 0.5], "bounds": [3, 4]}}]})");
    const auto& first = dynamic_cast<const Label&>(*label->Layers()[0]);
    EXPECT_EQ(first.color, (Color{1, 0.5f, 0, 0}));
    EXPECT_EQ(first.bounds, (Box{3, 4, 0, 0}));

    // Non-numbers are passed over, and numbers beyond the fourth are ignored.
    auto status = Build(R"({"screen": [{"status": {"alt_color": ["red", 1, 2, 3],
        "image_box": [1, 2, 3, 4, 5], "bounds": [true, 7, 8, 9, 10, 11]}}]})");
    const auto& second = dynamic_cast<const Status&>(*status->Layers()[0]);
    // "red" is skipped without using up a place, so 1, 2, 3 move to the front and alpha is filled
    // with 0. The 2 and 3 also show that loading does not limit channels to the range 0 to 1.
    EXPECT_EQ(second.alertColor, (Color{1, 2, 3, 0}));
    EXPECT_EQ(second.iconBox, (Box{1, 2, 3, 4}));
    EXPECT_EQ(second.bounds, (Box{7, 8, 9, 10}));

    // Whatever a layout leaves out is zero.
    auto button = Build(R"({"screen": [{"button": {}}]})");
    const auto& third = dynamic_cast<const Button&>(*button->Layers()[0]);
    EXPECT_EQ(third.bounds, Box{});
    EXPECT_EQ(third.textColorNormal, Color{});
    EXPECT_EQ(third.textColorDisabled, Color{});
    // With no keys at all a button starts disabled, which is why the window buttons checked
    // earlier prove that their layout was read.
    EXPECT_EQ(third.state, Button::kDisabled);
    EXPECT_EQ(third.imageNormal, nullptr);
}

// Values that are not booleans are dropped and the rest close up: in [false, 1, "yes", true] the
// last flag moves from index 3 to index 1. A bare true is not an array and gives no flags.
TEST(LayoutLoaderBroken, LayoutFlagsTakeTheBooleansInOrder) {
    struct Case {
        const char* layout;
        std::vector<bool> bits;
    };
    for (const Case& c : {Case{"[true]", {true}},
                          {"[true, false, false, true]", {true, false, false, true}},
                          {"[false, 1, \"yes\", true]", {false, true}},
                          {"[]", {}},
                          {"true", {}}}) {
        const std::string text =
            std::string(R"({"screen": [{"label": {"layout": )") + c.layout + "}}]}";
        auto screen = Build(text.c_str());
        EXPECT_EQ(dynamic_cast<const Label&>(*screen->Layers()[0]).layout, c.bits) << c.layout;
    }
}

// An empty face and a missing one both give the default face, while any other name is kept as
// written. The counter must stay at zero, since the text and url present are both empty.
TEST(LayoutLoaderBroken, FacesDefaultAndEmptyTextsAreNotResolved) {
    int calls = 0;
    SetTextResolver([&](const std::string& text) {
        ++calls;
        return text;
    });
    auto screen = Build(R"({"screen": [{"label": {"text": "", "face": ""}},
        {"link": {"face": "Serif", "url": ""}}, {"button": {}}]})");
    SetTextResolver(nullptr);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(dynamic_cast<const Label&>(*screen->Layers()[0]).face, DefaultFace());
    EXPECT_EQ(dynamic_cast<const Link&>(*screen->Layers()[1]).face, "Serif");
    EXPECT_EQ(dynamic_cast<const Button&>(*screen->Layers()[2]).face, DefaultFace());
}

// Only the lookup prefers the later widget; the earlier one stays in the list and is still part of
// the drawing.
TEST(LayoutLoaderBroken, TheLaterOfTwoIdsWinsAndBothAreDrawn) {
    auto screen = Build(R"({"screen": [{"label": {"id": "install_header", "size": 1}},
        {"label": {"id": "install_header", "size": 2}}]})");
    ASSERT_EQ(screen->Layers().size(), 2u);
    EXPECT_EQ(screen->FindElementAs<Label>("install_header")->size, 2);
}

// The two builds ask for the missing picture four times, twice each, yet one error is expected. As
// the report is made once per name for the whole process, the name here must not be used by
// another test, or the count would depend on which ran first.
TEST(LayoutLoaderBroken, MissingImagesDrawNothingAndAreReportedOnce) {
    ScopedSink<CaptureSink> sink;
    const char* text = R"({"screen": [{"image": {"asset": "no_such_picture.png",
        "bounds": [0, 0, 4, 4]}}, {"checkbox": {"image_checked": "no_such_picture.png"}}]})";
    auto first = Build(text);
    auto second = Build(text);
    EXPECT_EQ(dynamic_cast<const Image&>(*first->Layers()[0]).image, nullptr);
    EXPECT_EQ(dynamic_cast<const Checkbox&>(*second->Layers()[1]).checkImage, nullptr);
    ASSERT_EQ(ErrorCount(*sink), 1u);
    EXPECT_NE(sink->Messages()[0].find("no_such_picture.png"), std::string::npos);

    Surface target(8, 8);
    first->Draw(target);
    // Covers the 4 by 4 box of the image and the area around it, so a placeholder drawn in either
    // place would be noticed.
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) EXPECT_EQ(target.At(x, y), 0u);
    }
}

// Uses a cache and byte source of its own, so damaged data can be served without embedding it in
// the program. Both asset names are missing from the name table and reach the source unchanged.
TEST(LayoutLoaderBroken, ImagesThatDoNotDecodeAreLeftOut) {
    // A PNG signature with nothing sound after it, and bytes that are not a PNG at all.
    static const uint8_t kBroken[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0,
                                      0,    0,   13,  'I', 'H',  'D',  'R',  0,    0,
                                      0,    0,   0,   0,   0,    0,    8,    6,    0};
    static const uint8_t kText[] = "GIF89a, not a PNG";
    // The arrays are static, so the function can use them without capturing them, and the pointers
    // it returns stay valid after the call.
    ImageCache cache([](std::string_view name) {
        if (name == "broken_picture.png") return ResourceBytes{kBroken, sizeof kBroken};
        return ResourceBytes{kText, sizeof kText};
    });
    // Holds the cache by reference. The cache is declared before the screen and so is destroyed
    // after it, which matters because widgets keep plain pointers to their images.
    const ImageSource images = [&](const std::string& name) { return cache.Load(name); };

    ScopedSink<CaptureSink> sink;
    Screen screen("broken");
    BuildScreen(screen, R"({"screen": [{"image": {"asset": "broken_picture.png"}},
        {"image": {"asset": "text_picture.png"}}, {"label": {"text": "still here"}}]})",
                images);
    // Both image widgets remain, only without a picture, and the label after them is built as
    // usual.
    ASSERT_EQ(screen.Layers().size(), 3u);
    EXPECT_EQ(dynamic_cast<const Image&>(*screen.Layers()[0]).image, nullptr);
    EXPECT_EQ(dynamic_cast<const Image&>(*screen.Layers()[1]).image, nullptr);
    const std::vector<std::string> messages = sink->Messages();
    ASSERT_EQ(messages.size(), 2u);
    // The messages come in element order and tell the two cases apart: data that begins like a PNG
    // but fails to decode, and data that is not recognised as a PNG in the first place.
    EXPECT_NE(messages[0].find("'broken_picture.png' cannot be decoded"), std::string::npos);
    EXPECT_NE(messages[1].find("'text_picture.png' is not among the resources or is not a PNG"),
              std::string::npos);
}

}  // namespace
}  // namespace ui
