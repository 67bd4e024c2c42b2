#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The product personality: which product and edition this run serves, and every product fact
// the rest of the program asks for. One personality exists per process; it is made on first
// use by the installed factory, from ProductIndex and EditionIndex, and never changes after.
namespace Bootstrapper {

class Personality {
public:
    virtual ~Personality() = default;

    // The product's uid as the update agent knows it, for the edition.
    virtual std::string Uid() const = 0;
    // The four-letter program code of the edition, for the patch service.
    virtual std::string ProgramCode() const = 0;
    // The edition index: 0 retail, 1 beta, 2 public test.
    virtual int32_t ProductType() const = 0;
    // The file name of the edition's setup program.
    virtual std::string SetupFileName() const = 0;
    // "http://<region>.<host suffix>:1119/patch", the region being the locale's, lower-cased.
    virtual std::string PatchServiceUrl(std::string_view locale) const = 0;
    // Whether the locator appends "_" and the locale to the uid.
    virtual bool UidHasLocaleSuffix() const = 0;
    virtual bool IsDesktopApplication() const = 0;
    // The text-table key that stands for a user-interface key (exact, case-sensitive); the key
    // itself when the product replaces none.
    virtual std::string TextKey(std::string_view key) const = 0;
    // The asset file name of a layout image key, or the key itself.
    virtual std::string ImageName(std::string_view key) const = 0;
    // Whether the interstitial screen comes before the install form.
    virtual bool HasInterstitial() const = 0;
};

class PersonalityFactory {
public:
    virtual ~PersonalityFactory() = default;
    // A new personality owned by the caller, or null when none can be made.
    virtual std::unique_ptr<Personality> Create() = 0;
};

// The served product's index in the product table. 6 (none) until the program entry sets it.
inline constexpr int32_t kNoProductIndex = 6;
extern std::atomic<int32_t> ProductIndex;
// The served edition: 0 retail, 1 beta, 2 public test. 3 (none) until start-up sets it.
inline constexpr int32_t kNoEditionIndex = 3;
extern std::atomic<int32_t> EditionIndex;

// Puts the factory in the process-wide slot, deleting the one there before. A personality
// already made stays until ReleasePersonality.
void InstallPersonalityFactory(std::unique_ptr<PersonalityFactory> factory);

// The process-wide personality. The first call asks the installed factory and keeps what it
// makes; a call that gets nothing (no factory, or the factory refuses the indexes) keeps
// nothing, so a later call asks again. Safe from any thread. The pointer stays valid until
// ReleasePersonality.
Personality* TryPersonalityOf();

// TryPersonalityOf for callers that cannot go on without a personality: when there is none,
// the program states why on standard error and aborts, since every product fact would be
// wrong. Installing the factory and fixing both indexes before the first call rules this out.
Personality& PersonalityOf();

// Deletes the kept personality and the factory: the end of the run. No reference taken
// before may be used afterwards.
void ReleasePersonality();

}  // namespace Bootstrapper
