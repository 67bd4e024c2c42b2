// The launch options of any command line and options file: every option stored is trimmed,
// unrecognised names are handed on as they came, numbers read as the header says, and the
// arguments a respawn is given carry the same options to it.
//
// The input is the argument block (NUL-separated, the program's name first), then a 0xFF byte
// and the options file's text. Inputs that name "crashdelay" are skipped: a crash delay above 0
// starts the thread whose whole purpose is to bring the process down.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/system/System.h"
#include "bootstrap/LaunchManager.h"
#include "bootstrap/Locator.h"
#include "tests/support/FuzzSupport.h"
#include "tests/support/TempFolder.h"

namespace {

using Bootstrapper::LaunchManager;
using Bootstrapper::OptionMap;

constexpr std::string_view kWhiteSpace = " \f\n\r\t\v";

bool Names(std::string_view text, std::string_view word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           }) != text.end();
}

int32_t ExpectedNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && kWhiteSpace.find(text[i]) != std::string_view::npos) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = std::min(value * 10 + (text[i] - '0'), (long long)(INT32_MAX) + 1);
    }
    if (negative) value = -value;
    return int32_t(std::clamp(value, (long long)INT32_MIN, (long long)INT32_MAX));
}

std::unique_ptr<LaunchManager> Run(const std::string& folder, const std::string& block) {
    Bootstrapper::LocatorEnvironment environment;
    environment.executablePath = folder + "/Vastmoor Setup.exe";
    environment.commonDataFolder = folder + "/data";
    auto manager = std::make_unique<LaunchManager>(
        std::make_shared<Bootstrapper::Locator>(std::move(environment)));
    manager->Initialize(Quillmar::System::BuildArgumentList(block.data(), block.size()));
    return manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tests::TempFolder folder("vastmoor-fuzz");
    fuzz::Input input(data, size);
    const std::string block(input.Until(0xFF));
    const std::string file(input.Rest());
    if (Names(block, "crashdelay") || Names(file, "crashdelay")) return 0;

    // Written as the user's own file that nobody else may write, so the trust check passes.
    const std::string optionsPath = folder.Path() + "/Vastmoor Setup.DEBUG";
    {
        std::ofstream out(optionsPath, std::ios::binary | std::ios::trunc);
        out.write(file.data(), std::streamsize(file.size()));
    }
    chmod(optionsPath.c_str(), 0600);

    const std::unique_ptr<LaunchManager> manager = Run(folder.Path(), block);
    const OptionMap& options = manager->Options();
    for (const auto& [name, value] : options) {
        FUZZ_CHECK(Bootstrapper::TrimOptionText(name) == name);
        FUZZ_CHECK(Bootstrapper::TrimOptionText(value) == value);
        FUZZ_CHECK(Bootstrapper::ParseOptionNumber(value) == ExpectedNumber(value));
    }
    for (const auto& [name, value] : manager->UnrecognisedOptions()) {
        FUZZ_CHECK(Bootstrapper::FindLaunchOption(name) == 0);
        const auto found = options.find(name);
        FUZZ_CHECK(found != options.end() && found->second == value);
    }
    FUZZ_CHECK(manager->PassThroughArguments().size() == manager->UnrecognisedOptions().size());
    if (!manager->ModeGiven() && manager->GetLocator()->ProcessFileName().empty()) {
        FUZZ_CHECK(manager->IsSetupMode());
    }

    // The elevated form's pieces are pieces of the argument, in order.
    const std::string first = block.substr(0, block.find('\0'));
    size_t after = 0;
    for (const std::string_view piece : Bootstrapper::SplitElevatedArgument(first)) {
        FUZZ_CHECK(piece.size() > 2 && piece.starts_with("--"));
        FUZZ_CHECK(piece.data() >= first.data() + after &&
                   piece.data() + piece.size() <= first.data() + first.size());
        after = size_t(piece.data() - first.data()) + piece.size();
    }
    const std::string optionsFile = Bootstrapper::OptionsFilePath(first);
    FUZZ_CHECK(optionsFile.ends_with(".DEBUG"));
    const size_t separator = first.find_last_of("/\\");
    if (separator != std::string::npos) {
        FUZZ_CHECK(optionsFile.compare(0, separator + 1, first, 0, separator + 1) == 0);
    }

    // A respawn with the relaunch arguments of every option sees the same options. Options
    // that no argument can carry (a NUL from the file, a text the base library would cut) are
    // left out of the comparison.
    std::string relaunch = "Vastmoor Setup.exe";
    relaunch += '\0';
    OptionMap expected;
    for (const auto& [name, value] : options) {
        if (name.empty()) continue;
        std::vector<std::string> arguments;
        LaunchManager::BuildRelaunchArguments(arguments, name, value);
        FUZZ_CHECK(arguments.size() == 1);
        if (arguments[0].find('\0') != std::string::npos ||
            arguments[0].size() > Quillmar::System::kMaxArgumentLength) {
            return 0;
        }
        relaunch += arguments[0];
        relaunch += '\0';
        expected[name] = value;
    }
    relaunch += "--spawned";
    expected["--spawned"] = "";
    FUZZ_CHECK(Run(folder.Path(), relaunch)->Options() == expected);
    return 0;
}
