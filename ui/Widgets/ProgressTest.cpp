#include "ui/Widgets/Progress.h"

#include <gtest/gtest.h>

#include "ui/Surface.h"
#include "ui/Widgets/WidgetTestSupport.h"

namespace ui {
namespace {

using test::kBlue;
using test::kGreen;
using test::Solid;

// A lead image whose column c is PackBgra(c, 0, 200, 255), so a drawn pixel tells which
// column it came from. Its rows from 20 on are transparent, so the bar shows through there.
Surface ColumnCoded(int32_t width, int32_t height) {
    Surface image(width, height);
    for (int32_t y = 0; y < 20; ++y) {
        for (int32_t x = 0; x < width; ++x) image.Row(y)[x] = PackBgra(uint8_t(x), 0, 200, 255);
    }
    return image;
}

bool IsLead(Pixel p) {
    return PixelRed(p) == 200;
}

// The install screen's bar: bounds (255, 190, 451, 22), lead box (-51, -9, 60, 28), bar
// range (6, 6, 439, 10).
class ProgressDraw : public ::testing::Test {
protected:
    ProgressDraw() {
        bar_.bounds = {255, 190, 451, 22};
        bar_.leadBox = {-51, -9, 60, 28};
        bar_.barRange = {6, 6, 439, 10};
        bar_.emptyImage = &empty_;
        bar_.fullImage = &full_;
        bar_.leadImage = &lead_;
    }
    Surface Draw(double percent) {
        bar_.percent = percent;
        Surface target(738, 468);
        bar_.Draw(target);
        return target;
    }
    // The x range [first, last] of the full image's pixels on a row, -1 when none. On row
    // 209 the lead is transparent.
    static std::pair<int, int> FullSpan(const Surface& s, int row = 209) {
        int first = -1, last = -1;
        for (int x = 0; x < s.Width(); ++x) {
            if (s.At(x, row) != kGreen) continue;
            if (first < 0) first = x;
            last = x;
        }
        return {first, last};
    }

    const Surface empty_ = Solid(451, 22, kBlue);
    const Surface full_ = Solid(451, 22, kGreen);
    const Surface lead_ = ColumnCoded(60, 28);
    Progress bar_;
};

TEST_F(ProgressDraw, AtZeroOnlyTheEmptyBar) {
    for (double percent : {0.0, -0.5}) {
        Surface s = Draw(percent);
        EXPECT_EQ(test::Extent(s, [](Pixel p) { return p != 0; }).x, 255) << percent;
        EXPECT_EQ(test::Extent(s, [](Pixel p) { return p != kBlue && p != 0; }).w, 0) << percent;
        EXPECT_EQ(s.At(255, 190), kBlue);
        EXPECT_EQ(s.At(705, 211), kBlue);
        EXPECT_EQ(s.At(706, 211), 0u);
    }
}

TEST_F(ProgressDraw, HalfwayTheLeadRidesOnTheEndOfTheFill) {
    // fill = 439 * 0.5 + 6 = 225.5: the full part is 225 wide; the lead's left edge is at
    // 255 + 225.5 - 51 = 429.5, truncated to 429, and its top at 190 + 6 - 9 = 187.
    Surface s = Draw(0.5);
    EXPECT_EQ(FullSpan(s), std::make_pair(255, 479));
    const Box lead = test::Extent(s, IsLead);
    EXPECT_EQ(lead.x, 429);
    EXPECT_EQ(lead.y, 187);
    EXPECT_EQ(lead.w, 60);
    EXPECT_EQ(lead.h, 20);
    EXPECT_EQ(PixelBlue(s.At(429, 200)), 0) << "the lead's first column";
    EXPECT_EQ(PixelBlue(s.At(488, 200)), 59) << "the lead's last column";
    EXPECT_EQ(s.At(489, 200), kBlue);
}

TEST_F(ProgressDraw, NearTheStartTheLeadIsCutOnItsLeft) {
    // fill = 439 * 0.05 + 6 = 27.95. The lead would start at 27.95 - 51 < 6, so it starts at
    // the bar's start: width = 60 + (-23.05 - 6) = 30.95, from the lead's column 29.05.
    Surface s = Draw(0.05);
    EXPECT_EQ(FullSpan(s), std::make_pair(255, 281));
    const Box lead = test::Extent(s, IsLead);
    EXPECT_EQ(lead.x, 261);
    EXPECT_EQ(lead.w, 30);
    EXPECT_EQ(PixelBlue(s.At(261, 200)), 29);
    EXPECT_EQ(PixelBlue(s.At(290, 200)), 58);
}

TEST_F(ProgressDraw, FullAndBeyondShowNoLeadAndStopAtTheBoundsWidth) {
    struct Case {
        double percent;
        float length;
        int lastFull;
        bool lead;
    };
    // At 1: fill = 445. Beyond the bounds' width (a long bar range, or a percent over 1) the
    // full image is cut at the width, 451, but the lead still shows below 1.
    for (const Case& c :
         {Case{1.0, 439, 699, false}, {1.5, 439, 705, false}, {0.99, 1000, 705, true}}) {
        bar_.barRange.w = c.length;
        Surface s = Draw(c.percent);
        EXPECT_EQ(FullSpan(s), std::make_pair(255, c.lastFull)) << c.percent;
        EXPECT_EQ(test::Extent(s, IsLead).w > 0, c.lead) << c.percent;
    }
}

TEST_F(ProgressDraw, MissingImagesDrawNothingOfTheirPart) {
    bar_.emptyImage = nullptr;
    bar_.leadImage = nullptr;
    Surface s = Draw(0.5);
    EXPECT_EQ(test::Extent(s, [](Pixel p) { return p != 0 && p != kGreen; }).w, 0);
    EXPECT_EQ(FullSpan(s), std::make_pair(255, 479));
    // A full image narrower than the fill draws nothing at all.
    const Surface narrow = Solid(100, 22, kGreen);
    bar_.fullImage = &narrow;
    EXPECT_EQ(FullSpan(Draw(0.5)), std::make_pair(-1, -1));
}

}  // namespace
}  // namespace ui
