#pragma once
// Helpers for the layout and snapshot tests: the resolvers the controller installs for this
// build's product, and the screens as the controller shows them. Test code only.
#include <memory>
#include <string>

#include "bootstrap/StaticPersonality.h"
#include "bootstrap/Texts.h"
#include "ui/LayoutLoader.h"

namespace ui::test {

// This build's product and edition (the default game, retail).
inline constexpr int32_t kProduct = 2;
inline constexpr int32_t kEdition = 0;

// A text in braces, longer than the braces, names a key.
inline bool IsKeyReference(const std::string& text) {
    return text.size() > 2 && text.front() == '{' && text.back() == '}';
}

// Installs the controller's resolvers for the product for the scope, in English, and restores
// the defaults afterwards.
class ProductResolvers {
public:
    ProductResolvers() : personality_(Bootstrapper::StaticPersonality::Create(kProduct, kEdition)) {
        Bootstrapper::SelectLocaleByName("enUS");
        const Bootstrapper::Personality* personality = personality_.get();
        SetTextResolver([personality](const std::string& text) {
            if (!IsKeyReference(text)) return text;
            return Bootstrapper::LocalizedText(
                personality->TextKey(text.substr(1, text.size() - 2)));
        });
        SetAssetResolver([personality](const std::string& name) {
            const std::string asset = IsKeyReference(name)
                                          ? personality->ImageName(name.substr(1, name.size() - 2))
                                          : name;
            return ResourceNameForAsset(asset);
        });
    }
    ~ProductResolvers() {
        SetTextResolver(nullptr);
        SetAssetResolver(nullptr);
    }
    ProductResolvers(const ProductResolvers&) = delete;
    ProductResolvers& operator=(const ProductResolvers&) = delete;

    const Bootstrapper::Personality& Personality() const { return *personality_; }

private:
    std::unique_ptr<Bootstrapper::StaticPersonality> personality_;
};

}  // namespace ui::test
