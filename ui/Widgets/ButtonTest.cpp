/*
 * Drives buttons through mouse input and checks the state they end in, the number of clicks and
 * the image they draw. Most input is a short script played straight into the handlers; one test
 * goes through a Screen instead, because capture decides there which layer gets a move or release.
 * The buttons carry no text, so any drawn pixel comes from a state's image.
 */
#include "ui/Widgets/Button.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ui/Surface.h"
#include "ui/Widgets/Screen.h"
#include "ui/Widgets/WidgetTestSupport.h"

namespace ui {
namespace {

using test::kBlue;
using test::kGreen;
using test::kGrey;
using test::kRed;
using test::Solid;

// Input scripts, one letter per call: E enter, D press, U release inside, O release outside,
// L leave.
void Play(Button& button, const std::string& script) {
    // The points fit bounds of {10, 10, 20, 20}: 15,15 is inside and 60,15 is right of the edge at
    // 30. Only the release looks at its position. A letter without a case is skipped silently.
    for (char step : script) {
        switch (step) {
            case 'E':
                button.OnMouseEnter(15, 15);
                break;
            case 'D':
                button.OnMouseDown(15, 15);
                break;
            case 'U':
                button.OnMouseUp(15, 15);
                break;
            case 'O':
                button.OnMouseUp(60, 15);
                break;
            case 'L':
                button.OnMouseLeave(60, 15);
                break;
        }
    }
}

TEST(Button, StatesUnderScriptedInput) {
    struct Case {
        int start;
        const char* script;
        int end;
        int clicks;
    };
    // Each row gives the start state, the script, the end state and the clicks. In "DUDU" the
    // first release leaves hover, and a press from hover arms the button again, hence two clicks.
    // In the last row an enter turns pressed into hover without a release, so nothing is clicked.
    for (const Case& c : {
             Case{Button::kDisabled, "EDU", Button::kDisabled, 0},
             {Button::kDisabled, "DOL", Button::kDisabled, 0},
             {Button::kNormal, "E", Button::kHover, 0},
             {Button::kNormal, "EL", Button::kNormal, 0},
             {Button::kNormal, "EDU", Button::kHover, 1},
             {Button::kNormal, "DU", Button::kHover, 1},
             {Button::kNormal, "DUDU", Button::kHover, 2},
             {Button::kNormal, "EDO", Button::kNormal, 0},
             // Leaving does not disarm a pressed button.
             {Button::kNormal, "DL", Button::kPressed, 0},
             {Button::kNormal, "DLU", Button::kHover, 1},
             // A release without a press first clicks nothing.
             {Button::kNormal, "U", Button::kHover, 0},
             {Button::kHover, "O", Button::kNormal, 0},
             {Button::kPressed, "E", Button::kHover, 0},
         }) {
        // A new button and counter for each row, so no state or click carries over.
        Button button;
        button.bounds = {10, 10, 20, 20};
        button.state = c.start;
        int clicks = 0;
        button.onClick = [&](Button& clicked) {
            // The callback must receive the button itself, not a copy.
            EXPECT_EQ(&clicked, &button);
            // The callback runs while the button still shows pressed.
            EXPECT_EQ(clicked.state, Button::kPressed);
            ++clicks;
        };
        Play(button, c.script);
        EXPECT_EQ(button.state, c.end) << c.start << " " << c.script;
        EXPECT_EQ(clicks, c.clicks) << c.start << " " << c.script;
    }
}

TEST(Button, StartsDisabledAndClicksNothingWithoutACallback) {
    Button button;
    EXPECT_EQ(button.state, Button::kDisabled);
    // Accepting clicks does not depend on the state; the disabled button filters them in its
    // handlers.
    EXPECT_TRUE(button.AcceptsClicks());
    EXPECT_TRUE(button.AcceptsHover());
    button.bounds = {10, 10, 20, 20};
    button.state = Button::kNormal;
    Play(button, "DU");
    // Called directly as well, since the script reaches it only through a release.
    button.InvokeAction();
    EXPECT_EQ(button.state, Button::kHover);
}

TEST(Button, APressThatLeavesIsReleasedOutsideWithoutAClick) {
    Screen screen("buttons");
    auto made = std::make_unique<Button>();
    made->bounds = {10, 10, 20, 20};
    made->state = Button::kNormal;
    int clicks = 0;
    made->onClick = [&](Button&) { ++clicks; };
    // The screen takes ownership, and the returned pointer is used from here on because made is
    // now empty.
    Button* button = static_cast<Button*>(screen.AddLayer(std::move(made)));

    screen.DispatchMouseMove(15, 15);
    EXPECT_EQ(button->state, Button::kHover);
    screen.DispatchMouseDown(15, 15);
    // The pointer is now outside, but the press captured the button, so it stays pressed and is
    // still the one to get the release.
    screen.DispatchMouseMove(80, 80);
    EXPECT_EQ(button->state, Button::kPressed);
    screen.DispatchMouseUp(80, 80);
    // The release at 80,80 misses the bounds, so the button returns to normal rather than hover.
    EXPECT_EQ(button->state, Button::kNormal);
    EXPECT_EQ(clicks, 0);

    // A disabled button still captures the press, so the release is its too, and ignored.
    button->state = Button::kDisabled;
    screen.DispatchMouseDown(15, 15);
    EXPECT_EQ(screen.Captured(), button);
    screen.DispatchMouseUp(15, 15);
    EXPECT_EQ(screen.Captured(), nullptr);
    EXPECT_EQ(button->state, Button::kDisabled);
    EXPECT_EQ(clicks, 0);
}

TEST(Button, DrawsTheImageOfItsState) {
    // The images are exactly as large as the bounds; a smaller one would not be drawn at all.
    const Surface disabled = Solid(20, 10, kGrey), normal = Solid(20, 10, kBlue),
                  pressed = Solid(20, 10, kRed), hover = Solid(20, 10, kGreen);
    Button button;
    button.bounds = {5, 5, 20, 10};
    button.imageDisabled = &disabled;
    button.imageNormal = &normal;
    button.imagePressed = &pressed;
    button.imageHover = &hover;
    struct Case {
        int state;
        Pixel shown;
    };
    // The last four rows are values without a look of their own. 3 is kDisabled and kNormal
    // combined, which shows that the state is compared as a whole and not bit by bit.
    for (const Case& c : {Case{Button::kDisabled, kGrey},
                          {Button::kNormal, kBlue},
                          {Button::kPressed, kRed},
                          {Button::kHover, kGreen},
                          {0, kGrey},
                          {3, kGrey},
                          {16, kGrey},
                          {-1, kGrey}}) {
        button.state = c.state;
        Surface target(40, 20);
        button.Draw(target);
        // The bounds cover columns 5 to 24 and rows 5 to 14. The first and last pixel must show
        // the image, and those one step outside must stay empty.
        EXPECT_EQ(target.At(5, 5), c.shown) << c.state;
        EXPECT_EQ(target.At(24, 14), c.shown) << c.state;
        EXPECT_EQ(target.At(4, 5), 0u) << c.state;
        EXPECT_EQ(target.At(25, 14), 0u) << c.state;
        EXPECT_EQ(target.At(24, 15), 0u) << c.state;
    }
    // A state without its image draws nothing.
    button.imageHover = nullptr;
    button.state = Button::kHover;
    Surface target(40, 20);
    button.Draw(target);
    // A width of 0 means that no pixel matched.
    EXPECT_EQ(test::Extent(target, [](Pixel p) { return p != 0; }).w, 0);
}

}  // namespace
}  // namespace ui
