// One frame of the install screen, as the window paints it on every timer tick: the paint
// surface cleared, then every visible layer drawn (the background, the window buttons, the
// logo, the progress bar with its lead, the texts). The peer is a plain copy of as many pixels,
// the least any frame costs. A frame must stay well under the 1 ms timer period.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap/StaticPersonality.h"
#include "bootstrap/Texts.h"
#include "ui/Font.h"
#include "ui/LayoutLoader.h"
#include "ui/Surface.h"
#include "ui/Widgets/Label.h"
#include "ui/Widgets/Progress.h"

namespace {

constexpr int32_t kWidth = 738;
constexpr int32_t kHeight = 468;
constexpr int64_t kFrameBytes = int64_t{kWidth} * kHeight * sizeof(ui::Pixel);

bool IsKeyReference(const std::string& text) {
    return text.size() > 2 && text.front() == '{' && text.back() == '}';
}

// The install screen as the controller shows it for this build's product, 42% done.
std::unique_ptr<ui::Screen> InstallScreen() {
    static const auto personality = Bootstrapper::StaticPersonality::Create(2, 0);
    Bootstrapper::SelectLocaleByName("enUS");
    ui::RegisterEmbeddedFont();
    ui::SetTextResolver([](const std::string& text) {
        if (!IsKeyReference(text)) return text;
        return Bootstrapper::LocalizedText(personality->TextKey(text.substr(1, text.size() - 2)));
    });
    ui::SetAssetResolver([](const std::string& name) {
        return ui::ResourceNameForAsset(
            IsKeyReference(name) ? personality->ImageName(name.substr(1, name.size() - 2)) : name);
    });
    std::unique_ptr<ui::Screen> screen = ui::LoadScreenLayout("install");
    ui::SetTextResolver(nullptr);
    ui::SetAssetResolver(nullptr);

    for (const char* id : {"mac_close_button", "mac_minimize_button", "install_header"}) {
        if (ui::Layer* layer = screen->FindElement(id)) layer->visible = false;
    }
    if (auto* progress = screen->FindElementAs<ui::Progress>("install_progress")) {
        progress->percent = 0.42;
    }
    if (auto* text = screen->FindElementAs<ui::Label>("install_progress_text")) {
        text->text = "Installing Velmora... (42%)";
    }
    return screen;
}

void BM_ComposeScreen_Ours(benchmark::State& state) {
    const std::unique_ptr<ui::Screen> screen = InstallScreen();
    if (screen->Layers().empty()) {
        state.SkipWithError("the install layout did not load");
        return;
    }
    ui::Surface frame(kWidth, kHeight);
    screen->Draw(frame);  // warms the font cache and the glyphs
    for (auto _ : state) {
        frame.Clear();
        screen->Draw(frame);
        benchmark::DoNotOptimize(frame.Pixels());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_ComposeScreen_Ours)->Unit(benchmark::kMicrosecond);

void BM_ComposeScreen_Peer(benchmark::State& state) {
    std::vector<ui::Pixel> source(static_cast<size_t>(kWidth) * kHeight, 0x80402010u);
    std::vector<ui::Pixel> frame(source.size());
    for (auto _ : state) {
        std::memcpy(frame.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_ComposeScreen_Peer)->Unit(benchmark::kMicrosecond);

}  // namespace
