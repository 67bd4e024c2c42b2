// The program's entry and its composition root: fixes the product this build serves and the
// personality factory before anything asks for the personality, then hands over to the window
// application. The only code that knows every library; none of them includes this.
#include <memory>

#include "bootstrap/Personality.h"
#include "bootstrap/StaticPersonality.h"
#include "streaming/url/HttpRequest.h"
#include "ui/Win32App.h"

namespace {

// The default game.
constexpr int32_t kServedProduct = 2;

}  // namespace

int main() {
    // libcurl's global set-up is not thread-safe: before any thread starts.
    Quillmar::URL::InitializeHttp();
    Bootstrapper::ProductIndex = kServedProduct;
    Bootstrapper::InstallPersonalityFactory(
        std::make_unique<Bootstrapper::StaticPersonalityFactory>());
    // Options come from the process's own arguments, read by the launch manager.
    return Bootstrapper::RunApplication();
}
