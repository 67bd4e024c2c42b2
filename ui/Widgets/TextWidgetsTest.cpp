// The widgets' texts: which colour, box and layout each widget hands to the text renderer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "ui/Font.h"
#include "ui/Surface.h"
#include "ui/TextRenderer.h"
#include "ui/Widgets/Button.h"
#include "ui/Widgets/Label.h"
#include "ui/Widgets/Link.h"
#include "ui/Widgets/Status.h"
#include "ui/Widgets/WidgetTestSupport.h"

namespace ui {
namespace {

using test::Extent;
using test::Solid;

// Pure colours, so a drawn pixel tells which colour drew it: the mask of its non-zero
// channels, 1 red, 2 green, 4 blue.
constexpr Color kRedText{1, 0, 0, 1}, kGreenText{0, 1, 0, 1}, kBlueText{0, 0, 1, 1},
    kYellowText{1, 1, 0, 1};
int Mask(Pixel p) {
    return (PixelRed(p) ? 1 : 0) | (PixelGreen(p) ? 2 : 0) | (PixelBlue(p) ? 4 : 0);
}
int Mask(const Color& c) {
    return (c.r > 0 ? 1 : 0) | (c.g > 0 ? 2 : 0) | (c.b > 0 ? 4 : 0);
}

// The mask shared by every drawn pixel with some colour (the faintest coverage leaves only
// alpha); -1 when they differ, 0 when nothing was drawn.
int DrawnMask(const Surface& s) {
    int mask = 0;
    for (int32_t y = 0; y < s.Height(); ++y) {
        for (int32_t x = 0; x < s.Width(); ++x) {
            const int m = Mask(s.At(x, y));
            if (m == 0) continue;
            if (mask != 0 && m != mask) return -1;
            mask = m;
        }
    }
    return mask;
}

Box Drawn(const Surface& s) {
    return Extent(s, [](Pixel p) { return p != 0; });
}

class TextWidgets : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(RegisterEmbeddedFont()); }
};

TEST_F(TextWidgets, ALabelDrawsItsTextInItsBoundsAndColour) {
    Label label;
    label.text = "Installing";
    label.size = 13;
    label.color = kRedText;
    label.bounds = {20, 10, 200, 40};
    Surface target(300, 80);
    label.Draw(target);
    const Box drawn = Drawn(target);
    EXPECT_GT(drawn.w, 30);
    EXPECT_GE(drawn.x, 20);
    EXPECT_LT(drawn.x, 24) << "left aligned without the centred bit";
    EXPECT_GE(drawn.y, 10);
    EXPECT_LE(drawn.y + drawn.h, 50);
    EXPECT_EQ(DrawnMask(target), 1);

    // The layout bits reach the renderer: centred, the text moves to the middle.
    label.layout = {false, true};
    Surface centred(300, 80);
    label.Draw(centred);
    const Box middle = Drawn(centred);
    EXPECT_LE(std::abs((middle.x - 20) - (220 - (middle.x + middle.w))), 2);
}

// What a layout leaves out is zero: such a widget draws nothing rather than garbage.
TEST_F(TextWidgets, WidgetsLeftAsMadeDrawNothing) {
    Label label;
    label.text = "text";
    label.size = 13;
    Button button;
    button.text = "text";
    Status status;
    status.text = "text";
    status.alert = true;
    Link link;
    link.text = "text";
    for (const Layer* widget :
         std::initializer_list<const Layer*>{&label, &button, &status, &link}) {
        Surface target(100, 100);
        widget->Draw(target);
        EXPECT_EQ(Drawn(target).w, 0);
    }
    // With a box but no colour: still nothing.
    label.bounds = {0, 0, 100, 100};
    Surface target(100, 100);
    label.Draw(target);
    EXPECT_EQ(Drawn(target).w, 0);
    // An empty text draws nothing either.
    label.color = kRedText;
    label.text.clear();
    label.Draw(target);
    EXPECT_EQ(Drawn(target).w, 0);
}

TEST_F(TextWidgets, AButtonTextTakesItsStateColourOnOneCentredLine) {
    Button button;
    button.bounds = {10, 10, 165, 36};
    button.text = "Install now";
    button.size = 13;
    button.textColorNormal = kRedText;
    button.textColorPressed = kGreenText;
    button.textColorHover = kBlueText;
    button.textColorDisabled = kYellowText;
    struct Case {
        int state;
        Color color;
    };
    for (const Case& c : {Case{Button::kNormal, kRedText},
                          {Button::kPressed, kGreenText},
                          {Button::kHover, kBlueText},
                          {Button::kDisabled, kYellowText},
                          {5, kYellowText}}) {
        button.state = c.state;
        Surface target(200, 60);
        button.Draw(target);
        EXPECT_EQ(DrawnMask(target), Mask(c.color)) << c.state;
        const Box drawn = Drawn(target);
        EXPECT_LE(std::abs((drawn.x - 10) - (175 - (drawn.x + drawn.w))), 2) << "centred";
        EXPECT_LT(drawn.h, 20) << "one line";
        EXPECT_LE(std::abs((drawn.y - 10) - (46 - (drawn.y + drawn.h))), 4) << "v-centred";
    }
}

TEST_F(TextWidgets, AStatusInAlertTakesTheAlertColourAndMakesRoomForItsIcon) {
    const Surface icon = Solid(11, 11, test::kBlue);
    Status status;
    status.bounds = {30, 20, 300, 20};
    status.text = "Not enough space";
    status.size = 13;
    status.color = kRedText;
    status.alertColor = kGreenText;
    status.iconBox = {99, 3, 11, 11};  // x is not used

    Surface plain(400, 60);
    status.Draw(plain);
    EXPECT_EQ(DrawnMask(plain), 1);
    const Box text = Drawn(plain);

    // In alert without an icon: the alert colour, in the same place.
    status.alert = true;
    Surface alert(400, 60);
    status.Draw(alert);
    EXPECT_EQ(DrawnMask(alert), 2);
    EXPECT_EQ(Drawn(alert).x, text.x);

    // With an icon: the icon at the bounds' left, the text moved right by 11 + 4.
    status.icon = &icon;
    Surface withIcon(400, 60);
    status.Draw(withIcon);
    const Box iconDrawn = Extent(withIcon, [](Pixel p) { return Mask(p) == 4; });
    EXPECT_EQ(iconDrawn.x, 30);
    EXPECT_EQ(iconDrawn.y, 23);
    EXPECT_EQ(iconDrawn.w, 11);
    EXPECT_EQ(iconDrawn.h, 11);
    const Box moved = Extent(withIcon, [](Pixel p) { return Mask(p) == 2; });
    EXPECT_EQ(moved.x, text.x + 15);
    EXPECT_EQ(moved.w, text.w);

    // Out of alert the icon goes away again.
    status.alert = false;
    Surface back(400, 60);
    status.Draw(back);
    EXPECT_EQ(DrawnMask(back), 1);
}

TEST_F(TextWidgets, ALinkColourFollowsItsStateThenWhetherItWasVisited) {
    Link link;
    link.bounds = {10, 10, 300, 20};
    link.text = "Error code: BLZ51900001";
    link.size = 13;
    link.color = kRedText;
    link.hoverColor = kGreenText;
    link.pressedColor = kBlueText;
    link.visitedColor = kYellowText;
    struct Case {
        int state;
        bool visited;
        Color color;
    };
    for (const Case& c : {Case{Link::kNormal, false, kRedText},
                          {Link::kNormal, true, kYellowText},
                          {Link::kPressed, false, kBlueText},
                          {Link::kPressed, true, kBlueText},
                          {Link::kHover, false, kGreenText},
                          {Link::kHover, true, kGreenText},
                          {0, false, kRedText},
                          {3, true, kYellowText}}) {
        link.state = c.state;
        link.visited = c.visited;
        Surface target(400, 60);
        link.Draw(target);
        EXPECT_EQ(DrawnMask(target), Mask(c.color)) << c.state << " " << c.visited;
    }
}

TEST_F(TextWidgets, ALinkIconFollowsTheEndOfItsText) {
    const Surface icon = Solid(11, 10, test::kBlue);
    Link link;
    link.bounds = {10, 10, 300, 20};
    link.text = "Learn more";
    link.size = 13;
    link.color = kRedText;
    link.icon = &icon;
    link.iconBox = {5, 4, 11, 10};
    const int32_t width =
        MeasureLabelText(link.text, link.face, link.size, link.bounds, link.layout).width;
    ASSERT_GT(width, 20);
    Surface target(400, 60);
    link.Draw(target);
    const Box drawn = Extent(target, [](Pixel p) { return Mask(p) == 4; });
    EXPECT_EQ(drawn.x, 10 + 5 + width);
    EXPECT_EQ(drawn.y, 14);
    EXPECT_EQ(drawn.w, 11);
    EXPECT_EQ(drawn.h, 10);
    EXPECT_LT(Extent(target, [](Pixel p) { return Mask(p) == 1; }).x, drawn.x);

    // Without an icon, only the text.
    link.icon = nullptr;
    Surface plain(400, 60);
    link.Draw(plain);
    EXPECT_EQ(DrawnMask(plain), 1);
}

}  // namespace
}  // namespace ui
