// The widgets made of images alone: image, frame and checkbox.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "ui/Surface.h"
#include "ui/Widgets/Checkbox.h"
#include "ui/Widgets/Frame.h"
#include "ui/Widgets/Image.h"
#include "ui/Widgets/Screen.h"
#include "ui/Widgets/WidgetTestSupport.h"

namespace ui {
namespace {

using test::kBlue;
using test::kGreen;
using test::kRed;
using test::Solid;

TEST(ImageWidget, DrawsTheTopLeftPartOfItsImageIntoTheBounds) {
    // The image is 30 x 20: red on its left 10 columns, green beyond.
    Surface picture = Solid(30, 20, kGreen);
    picture.FillRect(0, 0, 10, 20, kRed);
    struct Case {
        Box bounds;
        bool drawn;
    };
    for (const Case& c : {Case{{4, 3, 20, 10}, true},
                          {{4, 3, 30, 20}, true},
                          {{4.9f, 3.9f, 20.9f, 10.9f}, true},
                          // Larger than the image: nothing, never a stretched copy.
                          {{4, 3, 31, 10}, false},
                          {{4, 3, 20, 21}, false}}) {
        Image image;
        image.bounds = c.bounds;
        image.image = &picture;
        Surface target(40, 30);
        image.Draw(target);
        const Box drawn = test::Extent(target, [](Pixel p) { return p != 0; });
        if (!c.drawn) {
            EXPECT_EQ(drawn.w, 0) << c.bounds.w << "x" << c.bounds.h;
            continue;
        }
        EXPECT_EQ(drawn.x, 4);
        EXPECT_EQ(drawn.y, 3);
        EXPECT_EQ(drawn.w, int(c.bounds.w));
        EXPECT_EQ(drawn.h, int(c.bounds.h));
        EXPECT_EQ(target.At(13, 3), kRed);
        EXPECT_EQ(target.At(14, 3), kGreen);
    }
    Image none;
    none.bounds = {0, 0, 10, 10};
    Surface target(20, 20);
    none.Draw(target);
    EXPECT_EQ(test::Extent(target, [](Pixel p) { return p != 0; }).w, 0);
    EXPECT_FALSE(none.AcceptsClicks());
    EXPECT_FALSE(none.AcceptsHover());
}

TEST(Frame, TakesTheMouseOnlyInsideItsDragBox) {
    Frame frame;
    frame.bounds = {0, 0, 408, 108};
    frame.dragBox = {0, 0, 408, 81};
    struct Case {
        float x, y;
        bool hit;
    };
    for (const Case& c : {Case{0, 0, true},
                          {407.5f, 80.5f, true},
                          {200, 81, false},
                          {200, 100, false},
                          {408, 10, false},
                          {-1, 10, false}}) {
        EXPECT_EQ(frame.HitTest(c.x, c.y), c.hit) << c.x << "," << c.y;
    }
    // Both boxes count: a drag box reaching past the bounds does not widen the frame.
    frame.dragBox = {0, 0, 1000, 1000};
    EXPECT_FALSE(frame.HitTest(500, 10));
}

TEST(Frame, APressInTheDragBoxSendsEveryMoveToTheCallbackUntilTheRelease) {
    Screen screen("bootstrap");
    auto made = std::make_unique<Frame>();
    made->bounds = {0, 0, 408, 108};
    made->dragBox = {0, 0, 408, 81};
    std::vector<std::pair<float, float>> moves;
    made->onDrag = [&](float x, float y) { moves.emplace_back(x, y); };
    Frame* frame = static_cast<Frame*>(screen.AddLayer(std::move(made)));

    screen.DispatchMouseMove(10, 10);  // no press: no drag
    screen.DispatchMouseDown(10, 10);
    EXPECT_EQ(screen.Captured(), frame);
    screen.DispatchMouseMove(30, 5);
    screen.DispatchMouseMove(-200, 900);  // captured, so far outside still drags
    screen.DispatchMouseUp(-200, 900);
    screen.DispatchMouseMove(40, 40);
    EXPECT_EQ(moves, (std::vector<std::pair<float, float>>{{30, 5}, {-200, 900}}));

    // Below the drag box the frame is not hit, so nothing is captured.
    screen.DispatchMouseDown(10, 95);
    EXPECT_EQ(screen.Captured(), nullptr);
    // Without a callback a drag does nothing.
    frame->onDrag = nullptr;
    screen.DispatchMouseDown(10, 10);
    screen.DispatchMouseMove(20, 20);
    screen.DispatchMouseUp(20, 20);
}

TEST(Frame, DrawsItsImageIntoTheBounds) {
    const Surface background = Solid(40, 30, kBlue);
    Frame frame;
    frame.bounds = {0, 0, 40, 30};
    frame.dragBox = {0, 0, 40, 5};
    frame.image = &background;
    Surface target(50, 40);
    frame.Draw(target);
    const Box drawn = test::Extent(target, [](Pixel p) { return p == kBlue; });
    EXPECT_EQ(drawn.w, 40);
    EXPECT_EQ(drawn.h, 30);
}

TEST(Checkbox, TogglesOnEveryPressAndDrawsTheMarkOnlyWhenChecked) {
    // The mark is red in its centre and transparent around it.
    const Surface box = Solid(20, 20, kBlue);
    Surface mark(20, 20);
    mark.FillRect(5, 5, 10, 10, kRed);

    Screen screen("splash");
    auto made = std::make_unique<Checkbox>();
    made->bounds = {10, 10, 20, 20};
    made->backgroundImage = &box;
    made->checkImage = &mark;
    Checkbox* checkbox = static_cast<Checkbox*>(screen.AddLayer(std::move(made)));
    EXPECT_FALSE(checkbox->checked);

    struct Step {
        bool press;  // else a release
        bool checked;
    };
    for (const Step& step :
         {Step{true, true}, {false, true}, {true, false}, {false, false}, {true, true}}) {
        if (step.press) {
            screen.DispatchMouseDown(20, 20);
        } else {
            screen.DispatchMouseUp(20, 20);
        }
        EXPECT_EQ(checkbox->checked, step.checked);
        Surface target(40, 40);
        checkbox->Draw(target);
        EXPECT_EQ(target.At(10, 10), kBlue);
        EXPECT_EQ(target.At(20, 20), step.checked ? kRed : kBlue);
        EXPECT_EQ(target.At(30, 30), 0u);
    }
    // A press outside it changes nothing.
    screen.DispatchMouseDown(35, 35);
    EXPECT_TRUE(checkbox->checked);
}

}  // namespace
}  // namespace ui
