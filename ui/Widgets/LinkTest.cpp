/*
 * Checks how a link reacts to the mouse, first by calling its handlers directly from short
 * scripts, then through a Screen's routing, and last how it flips. The fixture empties the browser
 * command for the length of a test and reads the URLs back out of the captured log messages.
 */
#include "ui/Widgets/Link.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "applog/TestSupport.h"
#include "streaming/url/Browser.h"
#include "ui/Widgets/Screen.h"

namespace ui {
namespace {

using vemo::log::test::CaptureSink;
using vemo::log::test::ScopedSink;

// Without a browser command, every URL handed to the browser is logged and nothing starts;
// the log then says which URLs a link opened.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The command is reached without an object, so it is shared by the process; it is kept
        // here for TearDown to put back.
        saved_ = Quillmar::URL::GetBrowserCommand();
        Quillmar::URL::SetBrowserCommand({});
    }
    void TearDown() override { Quillmar::URL::SetBrowserCommand(saved_); }

    std::vector<std::string> Opened() {
        std::vector<std::string> urls;
        for (const std::string& message : sink_->Messages()) {
            const size_t quote = message.find('\'');
            if (message.starts_with("OpenInBrowser - ") && quote != std::string::npos) {
                // Takes what lies between the first quote and the message's last character. For
                // OpenInBrowser - 'ab' the quote is at 16 and the size is 20, so two characters
                // from 17 on give ab.
                urls.push_back(message.substr(quote + 1, message.size() - quote - 2));
            }
        }
        return urls;
    }

    ScopedSink<CaptureSink> sink_;
    std::vector<std::string> saved_;
};

TEST_F(LinkTest, StatesUnderScriptedInput) {
    // E enter, D press, U release inside, O release outside, L leave.
    struct Case {
        const char* script;
        int state;
        bool visited;
        int clicks;
    };
    // Only U after D counts as a click. DL stays pressed because a leave ends nothing but hover,
    // so DLU still clicks. U alone merely hovers, and in DUO the second release has no press
    // before it, so the count stays at 1.
    for (const Case& c : {
             Case{"", Link::kNormal, false, 0},
             {"E", Link::kHover, false, 0},
             {"EL", Link::kNormal, false, 0},
             {"D", Link::kPressed, false, 0},
             {"DL", Link::kPressed, false, 0},
             {"EDU", Link::kHover, true, 1},
             {"DO", Link::kNormal, false, 0},
             {"DLU", Link::kHover, true, 1},
             {"U", Link::kHover, false, 0},
             {"DUDU", Link::kHover, true, 2},
             {"DUO", Link::kNormal, true, 1},
         }) {
        Link link;
        link.bounds = {10, 10, 100, 20};
        link.url = "https://example.invalid/help";
        int clicks = 0;
        link.onClick = [&](Link& clicked) {
            EXPECT_EQ(&clicked, &link);
            EXPECT_TRUE(clicked.visited) << "visited before the callback";
            ++clicks;
        };
        // Each letter is one handler call; the loop ends at the terminating null, so an empty
        // script tests the initial state.
        for (const char* step = c.script; *step; ++step) {
            switch (*step) {
                case 'E':
                    link.OnMouseEnter(20, 20);
                    break;
                case 'D':
                    link.OnMouseDown(20, 20);
                    break;
                case 'U':
                    link.OnMouseUp(20, 20);
                    break;
                case 'O':
                    // The bounds span x from 10 up to 110, so 200 is outside.
                    link.OnMouseUp(200, 20);
                    break;
                case 'L':
                    link.OnMouseLeave(200, 20);
                    break;
            }
        }
        EXPECT_EQ(link.state, c.state) << c.script;
        EXPECT_EQ(link.visited, c.visited) << c.script;
        EXPECT_EQ(clicks, c.clicks) << c.script;
    }
    EXPECT_TRUE(Opened().empty()) << "a bound callback replaces the browser";
}

TEST_F(LinkTest, WithoutACallbackAClickOpensTheUrl) {
    Screen screen("error");
    auto made = std::make_unique<Link>();
    made->bounds = {10, 10, 100, 20};
    made->url = "https://example.invalid/help?code=BLZ51900001";
    // The screen takes ownership and returns the same pointer, which stays valid for as long as
    // the screen lives.
    Link* link = static_cast<Link*>(screen.AddLayer(std::move(made)));
    EXPECT_TRUE(link->AcceptsClicks());
    EXPECT_TRUE(link->AcceptsHover());

    // Pressed and released elsewhere: nothing opens.
    screen.DispatchMouseDown(20, 20);
    // The press captured the link, so it gets this release although the point is outside it; its
    // own hit test then rejects the click.
    screen.DispatchMouseUp(300, 300);
    EXPECT_TRUE(Opened().empty());
    EXPECT_FALSE(link->visited);

    screen.DispatchMouseDown(20, 20);
    screen.DispatchMouseUp(21, 21);
    // The list covers the whole test so far, so a single entry also shows that the click opened
    // the URL just once.
    EXPECT_EQ(Opened(), std::vector<std::string>{"https://example.invalid/help?code=BLZ51900001"});
    EXPECT_TRUE(link->visited);
    // No move was dispatched, so the hover state comes from the release alone.
    EXPECT_EQ(link->state, Link::kHover);
}

TEST_F(LinkTest, FlippingTurnsTheBoundsAndTheIconBoxWithinTheLink) {
    Link link;
    link.bounds = {10, 20, 100, 30};
    link.iconBox = {5, 4, 11, 10};
    link.FlipVertical(468);
    // The link's y becomes 418 in the window, while the icon's becomes 16, because the icon box is
    // measured within the link's height of 30.
    EXPECT_EQ(link.bounds.y, 468 - 20 - 30);
    EXPECT_EQ(link.bounds.x, 10);
    EXPECT_EQ(link.iconBox.y, 30 - 4 - 10);
    EXPECT_EQ(link.iconBox.x, 5);
    link.FlipVertical(468);
    EXPECT_EQ(link.bounds.y, 20);
    EXPECT_EQ(link.iconBox.y, 4);

    Layer plain;
    plain.bounds = {0, 100, 10, 50};
    plain.FlipVertical(468);
    EXPECT_EQ(plain.bounds.y, 318);
}

}  // namespace
}  // namespace ui
