/*
 * Checks the screen's routing, element map, drawing order and fingerprint. Most routing tests fill
 * the fixture's screen with Probe layers that write their calls into one shared log, dispatch
 * mouse input, and compare the whole log, so an extra call or a wrong order fails as well as a
 * lost one. The later tests put real widgets on screens of their own.
 */
#include "ui/Widgets/Screen.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/Surface.h"
#include "ui/Widgets/Button.h"
#include "ui/Widgets/Checkbox.h"
#include "ui/Widgets/Image.h"
#include "ui/Widgets/Label.h"
#include "ui/Widgets/Link.h"
#include "ui/Widgets/Progress.h"
#include "ui/Widgets/Status.h"

namespace ui {
namespace {

using Log = std::vector<std::string>;

// A layer that writes down every call it gets, as "<name> <call> <x>,<y>".
class Probe : public Layer {
public:
    Probe(std::string name, Log& log, Box box, bool clicks = true, bool hover = false)
        : name_(std::move(name)), log_(log), clicks_(clicks), hover_(hover) {
        bounds = box;
    }
    bool AcceptsClicks() const override { return clicks_; }
    bool AcceptsHover() const override { return hover_; }
    // The log is held by reference, which lets this const method append to it.
    void Draw(Surface&) const override { log_.push_back(name_ + " draw"); }
    void OnMouseDown(float x, float y) override { Note("down", x, y); }
    void OnMouseUp(float x, float y) override { Note("up", x, y); }
    void OnMouseMove(float x, float y) override { Note("move", x, y); }
    void OnMouseEnter(float x, float y) override { Note("enter", x, y); }
    void OnMouseLeave(float x, float y) override { Note("leave", x, y); }

private:
    void Note(const char* call, float x, float y) {
        // The cast drops the fraction, so a point at 99.9 is logged as 99. Expected strings have
        // to be built the same way.
        log_.push_back(name_ + " " + call + " " + std::to_string(int(x)) + "," +
                       std::to_string(int(y)));
    }
    std::string name_;
    Log& log_;
    bool clicks_, hover_;
};

class ScreenTest : public ::testing::Test {
protected:
    Probe* Add(std::string name, Box box, bool clicks = true, bool hover = false) {
        auto probe = std::make_unique<Probe>(std::move(name), log_, box, clicks, hover);
        // The screen owns the probe and returns the pointer it was given, so the cast gets back
        // the type made one line above. The pointer is good until the fixture goes away.
        return static_cast<Probe*>(screen_.AddLayer(std::move(probe)));
    }
    // Hands over the log and leaves an empty one, so each expectation covers only the calls made
    // since the last Take.
    Log Take() { return std::exchange(log_, {}); }

    Screen screen_{"test"};
    // Destroyed before the screen and its probes, so a Probe must not log from its destructor.
    Log log_;
};

TEST_F(ScreenTest, ANewScreenIsEmpty) {
    EXPECT_EQ(screen_.Name(), "test");
    EXPECT_TRUE(screen_.Layers().empty());
    EXPECT_EQ(screen_.Captured(), nullptr);
    EXPECT_EQ(screen_.Hovered(), nullptr);
    EXPECT_EQ(screen_.FindElement(""), nullptr);
    // Input on an empty screen goes nowhere.
    screen_.DispatchMouseDown(1, 1);
    screen_.DispatchMouseMove(2, 2);
    screen_.DispatchMouseUp(3, 3);
    screen_.ClearHover();
    // A null layer is refused and the list stays empty, which lets the other methods use every
    // entry without a null check.
    EXPECT_EQ(screen_.AddLayer(nullptr), nullptr);
    EXPECT_TRUE(screen_.Layers().empty());
}

TEST_F(ScreenTest, PressAndReleaseGoToTheTopmostVisibleLayerThatTakesClicks) {
    Add("bottom", {0, 0, 100, 100});
    Add("middle", {50, 0, 50, 100});
    // Covers everything but takes no clicks, so the search passes through it to the layers below.
    Add("passive", {0, 0, 100, 100}, /*clicks=*/false);
    Probe* hidden = Add("hidden", {0, 0, 100, 100});
    hidden->visible = false;

    struct Case {
        float x, y;
        const char* receiver;  // null: nobody
    };
    // The edges are half-open: 49.9 is still left of the middle layer, 50 is its first point, and
    // 100 is already outside. Where bottom and middle overlap, the one added later wins.
    for (const Case& c : {Case{10, 10, "bottom"},
                          {49.9f, 10, "bottom"},
                          {50, 10, "middle"},
                          {99.9f, 99.9f, "middle"},
                          {100, 10, nullptr},
                          {10, 100, nullptr},
                          {-0.1f, 10, nullptr}}) {
        screen_.DispatchMouseDown(c.x, c.y);
        // The release is at the point of the press, so with a receiver it arrives through the
        // capture, and without one the search under the point finds nobody either.
        screen_.DispatchMouseUp(c.x, c.y);
        const std::string at = std::to_string(int(c.x)) + "," + std::to_string(int(c.y));
        if (c.receiver) {
            EXPECT_EQ(Take(), (Log{std::string(c.receiver) + " down " + at,
                                   std::string(c.receiver) + " up " + at}))
                << c.x << "," << c.y;
        } else {
            EXPECT_EQ(Take(), Log{}) << c.x << "," << c.y;
        }
        // Holds in both cases: the release ended the capture, or the press never made one.
        EXPECT_EQ(screen_.Captured(), nullptr);
    }
}

TEST_F(ScreenTest, ThePressedLayerGetsEveryMoveAndTheReleaseUntilItEnds) {
    Probe* button = Add("button", {0, 0, 10, 10}, true, /*hover=*/true);
    Add("other", {20, 0, 10, 10}, true, /*hover=*/true);

    screen_.DispatchMouseDown(5, 5);
    EXPECT_EQ(screen_.Captured(), button);
    // While captured, moves reach only the captured layer and no hover changes.
    screen_.DispatchMouseMove(25, 5);
    screen_.DispatchMouseMove(-40, 300);
    // This point lies over the other layer, yet the release goes to the button, because a capture
    // skips the search.
    screen_.DispatchMouseUp(25, 5);
    EXPECT_EQ(Take(), (Log{"button down 5,5", "button move 25,5", "button move -40,300",
                           "button up 25,5"}));
    EXPECT_EQ(screen_.Captured(), nullptr);
    // The moves during the capture returned before the hover search, so neither layer was ever
    // entered although both accept hover.
    EXPECT_EQ(screen_.Hovered(), nullptr);

    // Without a capture the release goes to the layer under it.
    screen_.DispatchMouseUp(25, 5);
    EXPECT_EQ(Take(), Log{"other up 25,5"});

    // A window that loses the mouse forgets the capture.
    screen_.DispatchMouseDown(5, 5);
    screen_.ForgetCapture();
    screen_.DispatchMouseMove(25, 5);
    screen_.DispatchMouseUp(25, 5);
    // Forgetting the capture sends the button nothing, so its down has no matching up. The next
    // move runs the hover search again and enters the other layer, which then gets the release as
    // the layer under the point.
    EXPECT_EQ(Take(), (Log{"button down 5,5", "other enter 25,5", "other up 25,5"}));
}

TEST_F(ScreenTest, APressOverNothingCapturesNothing) {
    Add("button", {0, 0, 10, 10});
    screen_.DispatchMouseDown(5, 5);
    screen_.DispatchMouseUp(5, 5);
    // Throws away the first press and release, so the last expectation sees only what follows the
    // press over nothing.
    Take();
    screen_.DispatchMouseDown(50, 50);
    EXPECT_EQ(screen_.Captured(), nullptr);
    screen_.DispatchMouseUp(5, 5);
    // With no capture the release goes to the layer under it, so a layer can get an up without a
    // down and must be ready for that.
    EXPECT_EQ(Take(), Log{"button up 5,5"});
}

TEST_F(ScreenTest, HoverFollowsTheTopmostHoverLayerAndEntersOnEveryMove) {
    Probe* a = Add("a", {0, 0, 10, 10}, true, /*hover=*/true);
    Probe* b = Add("b", {5, 0, 10, 10}, true, /*hover=*/true);
    // Above b but taking no hover, so it hides nothing from the hover search.
    Add("shade", {5, 0, 3, 10}, true, /*hover=*/false);
    Probe* hiddenHover = Add("hidden", {0, 0, 100, 100}, true, /*hover=*/true);
    hiddenHover->visible = false;

    screen_.DispatchMouseMove(1, 1);
    // Still over the same layer: it is entered a second time with the new point and gets no leave
    // in between.
    screen_.DispatchMouseMove(2, 1);
    EXPECT_EQ(screen_.Hovered(), a);
    screen_.DispatchMouseMove(6, 1);  // b is above a here; the shade does not count
    EXPECT_EQ(screen_.Hovered(), b);
    screen_.DispatchMouseMove(50, 50);  // over nothing
    EXPECT_EQ(screen_.Hovered(), nullptr);
    screen_.DispatchMouseMove(12, 1);
    // No point is passed in, so the leave is reported at 12,1, the last one dispatched.
    screen_.ClearHover();  // the mouse left the window
    EXPECT_EQ(screen_.Hovered(), nullptr);
    // There is no hovered layer any more, so this adds nothing to the log.
    screen_.ClearHover();
    // A leave caused by a move carries the new point: a leaves at 6,1, where b is entered next,
    // and b leaves at 50,50, outside its own box.
    EXPECT_EQ(Take(), (Log{"a enter 1,1", "a enter 2,1", "a leave 6,1", "b enter 6,1",
                           "b leave 50,50", "b enter 12,1", "b leave 12,1"}));
}

TEST_F(ScreenTest, ALaterIdWinsTheMapAndBothStayInTheList) {
    Layer* first = Add("first", {});
    first->id = "install_header";
    auto second = std::make_unique<Label>();
    // Set before AddLayer, which is when the id is entered into the map.
    second->id = "install_header";
    auto noId = std::make_unique<Layer>();
    Label* label = static_cast<Label*>(screen_.AddLayer(std::move(second)));
    screen_.AddLayer(std::move(noId));
    auto button = std::make_unique<Button>();
    // The same word as the probe's name, but that name only labels log entries, so the lookup
    // finds this button.
    button->id = "first";
    Layer* firstByOwnId = screen_.AddLayer(std::move(button));

    // The layer without an id is counted too: it is in the list but not in the map.
    EXPECT_EQ(screen_.Layers().size(), 4u);
    EXPECT_EQ(screen_.FindElement("install_header"), label);
    EXPECT_EQ(FindElement(screen_, "install_header"), label);
    EXPECT_EQ(screen_.FindElement("first"), firstByOwnId);
    EXPECT_EQ(screen_.FindElement(""), nullptr);
    EXPECT_EQ(screen_.FindElement("missing"), nullptr);
    // A type check keeps a layout's odd element from being used as another kind.
    EXPECT_EQ(screen_.FindElementAs<Label>("install_header"), label);
    // The element exists but is a Label, so the dynamic cast gives null. For a missing id the cast
    // is applied to null and gives null again.
    EXPECT_EQ(screen_.FindElementAs<Button>("install_header"), nullptr);
    EXPECT_EQ(screen_.FindElementAs<Progress>("missing"), nullptr);
}

TEST_F(ScreenTest, DrawsTheVisibleLayersBottomToTop) {
    Add("a", {});
    Add("b", {})->visible = false;
    // Taking no clicks matters only for the mouse search; the layer is drawn all the same.
    Add("c", {}, /*clicks=*/false);
    Surface target(4, 4);
    screen_.Draw(target);
    EXPECT_EQ(Take(), (Log{"a draw", "c draw"}));
}

// Plain layers and bars take presses, so the layers below them never see one; images and
// labels let them through.
TEST_F(ScreenTest, LayersAndBarsShieldWhatIsBelowImagesAndLabelsDoNot) {
    struct Case {
        const char* kind;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        std::unique_ptr<Layer> (*make)();
        bool shields;
    };
    const Case cases[] = {
        {"layer", [] { return std::unique_ptr<Layer>(new Layer); }, true},
        {"progress", [] { return std::unique_ptr<Layer>(new Progress); }, true},
        {"image", [] { return std::unique_ptr<Layer>(new Image); }, false},
        {"label", [] { return std::unique_ptr<Layer>(new Label); }, false},
    };
    for (const Case& c : cases) {
        Screen screen("shield");
        Log log;
        // The probe keeps a reference to this case's own log, so no entries carry over from one
        // kind to the next.
        screen.AddLayer(std::make_unique<Probe>("below", log, Box{0, 0, 10, 10}));
        std::unique_ptr<Layer> cover = c.make();
        // Exactly the probe's box, so the point pressed below lies in both and only the cover's
        // acceptance of clicks decides who gets it.
        cover->bounds = {0, 0, 10, 10};
        Layer* top = screen.AddLayer(std::move(cover));
        screen.DispatchMouseDown(5, 5);
        screen.DispatchMouseUp(5, 5);
        // An empty log means that the cover captured the press and got the release as well;
        // otherwise the probe has logged both.
        EXPECT_EQ(log.empty(), c.shields) << c.kind;
        EXPECT_EQ(top->AcceptsHover(), false) << c.kind;
    }
}

// Every field a widget draws from changes its screen's fingerprint; a window skips the paint
// of an unchanged fingerprint, so a field left out would freeze what the user sees.
TEST(ScreenFingerprint, EveryDrawnFieldChangesIt) {
    const Surface image(2, 2);
    const Surface other(2, 2);
    struct Case {
        const char* name;
        // The makers below return pointers to the concrete widgets; std::function converts the
        // result to a Layer pointer, which a plain function pointer would not do.
        std::function<std::unique_ptr<Layer>()> make;
        // Receives the base type, so the cast in a row must name the type that the row's maker
        // builds.
        std::function<void(Layer&)> change;
    };
    const auto label = [] { return std::make_unique<Label>(); };
    const auto button = [] { return std::make_unique<Button>(); };
    const auto link = [] { return std::make_unique<Link>(); };
    const auto status = [] { return std::make_unique<Status>(); };
    const auto progress = [] { return std::make_unique<Progress>(); };
    const auto checkbox = [] { return std::make_unique<Checkbox>(); };
    // Bounds and visibility are tried on a label, whose hashing starts with the base's. The images
    // serve only as addresses to point at; nothing is drawn here. A new drawn field needs a row of
    // its own, with a value that differs from its default.
    const std::vector<Case> cases = {
        {"layer bounds", label, [](Layer& l) { l.bounds.w = 3; }},
        {"layer visible", label, [](Layer& l) { l.visible = false; }},
        {"label text", label, [](Layer& l) { static_cast<Label&>(l).text = "a"; }},
        {"label colour", label, [](Layer& l) { static_cast<Label&>(l).color.g = 1; }},
        {"label face", label, [](Layer& l) { static_cast<Label&>(l).face = "f"; }},
        {"label size", label, [](Layer& l) { static_cast<Label&>(l).size = 9; }},
        {"label layout", label, [](Layer& l) { static_cast<Label&>(l).layout = {true}; }},
        {"button state", button, [](Layer& l) { static_cast<Button&>(l).state = Button::kHover; }},
        {"button image", button, [&](Layer& l) { static_cast<Button&>(l).imagePressed = &image; }},
        {"button text", button, [](Layer& l) { static_cast<Button&>(l).text = "b"; }},
        {"button colour", button,
         [](Layer& l) { static_cast<Button&>(l).textColorDisabled.a = 1; }},
        {"link state", link, [](Layer& l) { static_cast<Link&>(l).state = Link::kPressed; }},
        {"link visited", link, [](Layer& l) { static_cast<Link&>(l).visited = true; }},
        {"link text", link, [](Layer& l) { static_cast<Link&>(l).text = "c"; }},
        {"link icon box", link, [](Layer& l) { static_cast<Link&>(l).iconBox.x = 1; }},
        {"status alert", status, [](Layer& l) { static_cast<Status&>(l).alert = true; }},
        {"status colour", status, [](Layer& l) { static_cast<Status&>(l).alertColor.r = 1; }},
        {"progress percent", progress, [](Layer& l) { static_cast<Progress&>(l).percent = 0.5; }},
        {"progress lead", progress,
         [&](Layer& l) { static_cast<Progress&>(l).leadImage = &other; }},
        {"progress range", progress, [](Layer& l) { static_cast<Progress&>(l).barRange.w = 5; }},
        {"checkbox checked", checkbox, [](Layer& l) { static_cast<Checkbox&>(l).checked = true; }},
    };
    for (const Case& c : cases) {
        Screen screen("s");
        Layer* layer = screen.AddLayer(c.make());
        // Taken from the same layer that is changed afterwards. The layer's address is part of the
        // hash, so comparing two separately built screens would show a difference even with equal
        // fields.
        const uint64_t before = screen.Fingerprint();
        // Asking twice without a change has to give the same value, or a window would never skip a
        // paint.
        EXPECT_EQ(screen.Fingerprint(), before) << c.name;
        c.change(*layer);
        EXPECT_NE(screen.Fingerprint(), before) << c.name;
    }
}

}  // namespace
}  // namespace ui
