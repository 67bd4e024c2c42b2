// The screen-layout loader over any text, followed by what the window does with a screen:
// drawing it and routing mouse input to it. The loader never throws for what a layout holds;
// whatever it builds must draw and take presses, moves and releases anywhere.
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/FuzzSupport.h"
#include "streaming/url/Browser.h"
#include "ui/Font.h"
#include "ui/LayoutLoader.h"
#include "ui/LayoutTestSupport.h"
#include "ui/Surface.h"
#include "ui/Widgets/Link.h"
#include "ui/Widgets/Screen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The program's font and its product's texts and images, as the controller sets them up;
    // a link the input clicks opens nothing.
    static const bool fontRegistered = ui::RegisterEmbeddedFont();
    static ui::test::ProductResolvers resolvers;
    static const bool browserOff = (Quillmar::URL::SetBrowserCommand({}), true);
    (void)fontRegistered;
    (void)browserOff;

    fuzz::Input input(data, size);
    // The window's size and the mouse events come first, then the layout text.
    const int32_t width = 1 + input.Byte() % 128 * 4;
    const int32_t height = 1 + input.Byte() % 64 * 4;
    const size_t events = input.Byte() % 16;
    std::string script(input.Take(events * 5));
    script.resize(events * 5, '\0');
    const std::string_view layout = input.Rest();

    ui::Screen screen("fuzz");
    ui::BuildScreen(screen, layout);
    for (const auto& layer : screen.Layers()) {
        FUZZ_CHECK(layer != nullptr);
        if (auto* link = dynamic_cast<ui::Link*>(layer.get())) link->onClick = [](ui::Link&) {};
    }

    ui::Surface surface(width, height);
    FUZZ_CHECK(surface.Width() == width && surface.Height() == height);
    screen.Draw(surface);
    const uint64_t drawn = screen.Fingerprint();
    FUZZ_CHECK(screen.Fingerprint() == drawn);

    // Each event: a kind, then x and y as 16-bit numbers, reaching past the window both ways.
    fuzz::Input moves(reinterpret_cast<const uint8_t*>(script.data()), script.size());
    for (size_t i = 0; i < events; ++i) {
        const uint8_t kind = moves.Byte();
        const float x = float(int16_t(moves.Word()));
        const float y = float(int16_t(moves.Word()));
        switch (kind % 5) {
            case 0:
                screen.DispatchMouseDown(x, y);
                break;
            case 1:
                screen.DispatchMouseUp(x, y);
                break;
            case 2:
                screen.ClearHover();
                break;
            case 3:
                screen.ForgetCapture();
                break;
            default:
                screen.DispatchMouseMove(x, y);
                break;
        }
        // The captured and hovered layers are the screen's own.
        for (ui::Layer* held : {screen.Captured(), screen.Hovered()}) {
            if (held == nullptr) continue;
            bool found = false;
            for (const auto& layer : screen.Layers()) found |= layer.get() == held;
            FUZZ_CHECK(found);
        }
    }
    screen.Draw(surface);
    return 0;
}
