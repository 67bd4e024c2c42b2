#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bootstrap/Personality.h"
#include "bootstrap/ProductTable.h"

// The personality of this build: the answers of one product and edition, read from the
// compiled-in product table.
namespace Bootstrapper {

class StaticPersonality : public Personality {
public:
    // The personality of a product 0-5 in edition 0-2; null for any other index.
    static std::unique_ptr<StaticPersonality> Create(int32_t productIndex, int32_t editionIndex);

    std::string Uid() const override;
    std::string ProgramCode() const override;
    int32_t ProductType() const override { return edition_; }
    std::string SetupFileName() const override;
    std::string PatchServiceUrl(std::string_view locale) const override;
    // False for the default game's beta, whatever the table says.
    bool UidHasLocaleSuffix() const override;
    bool IsDesktopApplication() const override { return product_ == kProductDesktopApplication; }
    std::string TextKey(std::string_view key) const override;
    std::string ImageName(std::string_view key) const override;
    bool HasInterstitial() const override { return product_ == kProductWithInterstitial; }

private:
    StaticPersonality(int32_t productIndex, int32_t editionIndex, const ProductRecord& record);

    int32_t edition_;
    int32_t product_;
    const ProductRecord& record_;
    std::map<std::string, std::string, std::less<>> textKeys_;
    std::map<std::string, std::string, std::less<>> images_;
};

// Makes the StaticPersonality of ProductIndex and EditionIndex as they are at the call.
class StaticPersonalityFactory : public PersonalityFactory {
public:
    std::unique_ptr<Personality> Create() override;
};

// The patch service's host name after the region label. A setting of the build; tests and the
// sandbox point it at a local host.
inline constexpr const char kDefaultPatchServiceHostSuffix[] = "patch.quillmar.example";
// Set during start-up, before the first PatchServiceUrl; safe from any thread all the same.
void SetPatchServiceHostSuffix(std::string suffix);
std::string PatchServiceHostSuffix();

}  // namespace Bootstrapper
