/*
 * Turns the agent's JSON replies into install, progress and game records, and turns local requests
 * back into JSON bodies. The Take helpers do the reading: each checks a member's type, leaves the
 * field alone when the member is absent or mistyped, and returns true only when the value differs,
 * so callers can merge partial replies and learn whether anything changed. A game reply becomes a
 * temporary document first, which MergeGameDocument folds into the long-lived GameData and sums up
 * as report flags. GameData guards its two record pointers with one lock and hands out either a
 * shared holder or a copied snapshot.
 */
#include "agent/InstallModel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "applog/EntryStream.h"
#include "json/Lookup.h"
#include "json/Writer.h"

namespace Agent {
namespace {

using Quillmar::Lock::CriticalSectionLock;

// The pointer leads into the object itself, so it must not outlive the object. Null means that no
// member has this name, which differs from a member of an unexpected type.
const json::UnknownElement* Member(const json::Object& object, std::string_view name) {
    auto found = object.Find(name);
    return found == object.End() ? nullptr : &found->element;
}

// Reports a change only when the values differ, which is what lets repeated replies pass
// unnoticed. T is deduced from both arguments, so they must agree in type or the call must name T,
// as TakeUpdateMethod does.
template <typename T>
bool Assign(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

// A JSON number as an integer of the field's type, truncated toward zero; nothing for a NaN, an
// infinity or a value beyond the type, which would otherwise clamp or overflow.
template <typename Integer>
std::optional<Integer> ToInteger(double number) {
    // This must come before the cast below, because converting a NaN, an infinity or an
    // out-of-range double to an integer is undefined behaviour.
    if (!std::isfinite(number)) return std::nullopt;
    const double whole = std::trunc(number);
    // Both bounds are powers of two (or one less, for int32), so they are exact as doubles.
    constexpr double low = static_cast<double>(std::numeric_limits<Integer>::min());
    // Holds for signed types only: an unsigned type has 0 as its minimum, so both bounds would be
    // 0 and every number would be refused. For int32_t the range is -2147483648 up to but not
    // including 2147483648, so 2147483647.9 truncates to 2147483647 and passes, while 2147483648
    // does not.
    constexpr double high = -low;  // one past the largest value
    if (whole < low || whole >= high) return std::nullopt;
    return static_cast<Integer>(whole);
}

// False covers three cases alike: member absent, member not a boolean, and value unchanged.
// Callers that need a default for an absent member must set the field first, as ReadInstallForm
// does.
bool TakeBool(const json::Object& object, std::string_view name, bool& field) {
    const json::UnknownElement* element = Member(object, name);
    if (element == nullptr || !element->Is<json::Boolean>()) return false;
    return Assign(field, element->ConstCast<json::Boolean>().Value());
}

bool TakeString(const json::Object& object, std::string_view name, std::string& field) {
    const json::UnknownElement* element = Member(object, name);
    if (element == nullptr || !element->Is<json::String>()) return false;
    return Assign(field, element->ConstCast<json::String>().Value());
}

bool TakeDouble(const json::Object& object, std::string_view name, double& field) {
    const json::UnknownElement* element = Member(object, name);
    if (element == nullptr || !element->Is<json::Number>()) return false;
    // Unlike the integer readers, this one lets an infinity through; only a NaN is turned away.
    const double value = element->ConstCast<json::Number>().Value();
    // A NaN would differ from itself and report a change on every read.
    if (std::isnan(value)) return false;
    return Assign(field, value);
}

template <typename Integer>
bool TakeInteger(const json::Object& object, std::string_view name, Integer& field) {
    const json::UnknownElement* element = Member(object, name);
    if (element == nullptr || !element->Is<json::Number>()) return false;
    const std::optional<Integer> value = ToInteger<Integer>(element->ConstCast<json::Number>());
    // A number outside the field's range counts as no value: the old one stays and no change is
    // reported.
    return value && Assign(field, *value);
}

// Replaces the whole list rather than adding to it, so an empty array clears the field. The
// comparison includes order, which means the same strings in another order count as a change.
bool TakeStrings(const json::Object& object, std::string_view name,
                 std::vector<std::string>& field) {
    const json::UnknownElement* element = Member(object, name);
    if (element == nullptr || !element->Is<json::Array>()) return false;
    std::vector<std::string> values;
    for (const json::UnknownElement& item : element->ConstCast<json::Array>()) {
        // Items of another type are skipped without giving up the rest: ["a", 1, "b"] yields "a"
        // and "b".
        if (item.Is<json::String>()) values.push_back(item.ConstCast<json::String>().Value());
    }
    return Assign(field, std::move(values));
}

// Serves integer and floating-point lists with one loop. From [1, "x", 2.7] an integer list takes
// 1 and 2, a floating-point list 1 and 2.7. As in TakeStrings, the new list replaces the old one
// as a whole.
template <typename Value>
bool TakeNumbers(const json::Object& object, std::string_view name, std::vector<Value>& field) {
    const json::UnknownElement* element = Member(object, name);
    if (element == nullptr || !element->Is<json::Array>()) return false;
    std::vector<Value> values;
    for (const json::UnknownElement& item : element->ConstCast<json::Array>()) {
        if (!item.Is<json::Number>()) continue;
        const double number = item.ConstCast<json::Number>();
        // The branch is chosen at compile time, so ToInteger is never instantiated for a
        // floating-point type.
        if constexpr (std::is_floating_point_v<Value>) {
            if (!std::isnan(number)) values.push_back(number);
        } else if (std::optional<Value> value = ToInteger<Value>(number)) {
            values.push_back(*value);
        }
    }
    return Assign(field, std::move(values));
}

// The map is built anew, so names missing from the reply disappear from the field. Members whose
// value is not a string are skipped.
bool TakeStringMap(const json::Object& object, std::string_view name,
                   std::map<std::string, std::string>& field) {
    const json::UnknownElement* element = Member(object, name);
    if (element == nullptr || !element->Is<json::Object>()) return false;
    std::map<std::string, std::string> values;
    for (const json::Object::Member& member : element->ConstCast<json::Object>()) {
        if (member.element.Is<json::String>()) {
            // emplace keeps the entry already there, so if a name came twice the first string
            // would win.
            values.emplace(member.name, member.element.ConstCast<json::String>().Value());
        }
    }
    return Assign(field, std::move(values));
}

// Maps the agent's wording to a constant. A text that matches neither phrase leaves the field as
// it was, so an earlier method survives an unknown one.
bool TakeUpdateMethod(const json::Object& object, int32_t& field) {
    std::string text;
    // text starts out empty, so false here means absent, not a string, or an empty string; none of
    // these names a method.
    if (!TakeString(object, "update_method", text)) return false;
    if (text == "patch on demand") return Assign<int32_t>(field, kUpdatePatchOnDemand);
    if (text == "client update") return Assign<int32_t>(field, kUpdateClientUpdate);
    return false;
}

// The section's object when it is one; null when absent; false in ok when present otherwise.
const json::Object* Section(const json::Object& form, std::string_view name, bool& ok) {
    // ok is only ever set to false here, so the caller must start it at true. A null result alone
    // is ambiguous: check ok to tell a missing section from a malformed one.
    const json::UnknownElement* element = Member(form, name);
    if (element == nullptr) return nullptr;
    if (!element->Is<json::Object>()) {
        ok = false;
        return nullptr;
    }
    return &element->ConstCast<json::Object>();
}

std::string Write(const json::Object& object) {
    std::string text;
    json::Writer(text).WriteObject(object);
    return text;
}

}  // namespace

// ---- server data -----------------------------------------------------------------------------

bool ServerFields::SameReport(const ServerFields& other) const {
    // Compares exactly the fields that UpdateServerData reads. A field added there must be added
    // here too, or MergeGameDocument will not notice when it alone changes. The lists compare in
    // order and updateProgress compares exactly, without a tolerance.
    return playable == other.playable && downloadComplete == other.downloadComplete &&
           patchApplicationComplete == other.patchApplicationComplete &&
           backgroundDownloadComplete == other.backgroundDownloadComplete &&
           backgroundDownloadAvailable == other.backgroundDownloadAvailable &&
           needsRebase == other.needsRebase && updateMethod == other.updateMethod &&
           updateProgress == other.updateProgress && installDir == other.installDir &&
           localVersion == other.localVersion && currentVersion == other.currentVersion &&
           supportsMultibox == other.supportsMultibox && selectedLocale == other.selectedLocale &&
           displayLocales == other.displayLocales && installedLocales == other.installedLocales &&
           lastPlayed == other.lastPlayed;
}

bool UpdateServerData(const json::Object& reply, ServerData& record) {
    // Every member is read, so no early exit on the first change.
    bool changed = false;
    // The |= operator always evaluates its right side; writing changed || Take... would skip the
    // remaining reads after the first change. Members absent from the reply keep their old values,
    // so a partial reply updates only what it carries.
    changed |= TakeBool(reply, "playable", record.playable);
    changed |= TakeBool(reply, "download_complete", record.downloadComplete);
    changed |= TakeBool(reply, "patch_application_complete", record.patchApplicationComplete);
    changed |= TakeBool(reply, "background_download_complete", record.backgroundDownloadComplete);
    changed |= TakeBool(reply, "background_download_available", record.backgroundDownloadAvailable);
    changed |= TakeBool(reply, "needs_rebase", record.needsRebase);
    changed |= TakeUpdateMethod(reply, record.updateMethod);
    changed |= TakeDouble(reply, "update_progress", record.updateProgress);
    changed |= TakeString(reply, "install_dir", record.installDir);
    changed |= TakeString(reply, "local_version", record.localVersion);
    changed |= TakeString(reply, "current_version", record.currentVersion);
    changed |= TakeBool(reply, "supports_multibox", record.supportsMultibox);
    changed |= TakeString(reply, "selected_locale", record.selectedLocale);
    changed |= TakeStrings(reply, "display_locales", record.displayLocales);
    changed |= TakeStrings(reply, "installed_locales", record.installedLocales);
    changed |= TakeInteger(reply, "last_played", record.lastPlayed);
    return changed;
}

// Succeeds for any reply object, since missing or mistyped members merely leave their fields
// alone. Whether anything changed is dropped here; call UpdateServerData to learn that.
bool ReadServerData(const json::Object& reply, ServerData& record) {
    UpdateServerData(reply, record);
    return true;
}

// ---- progress --------------------------------------------------------------------------------

bool ReadInstallProgressInfo(const json::Object& reply, InstallProgressInfo& record) {
    // Must run before "error" is read below, or both fields would hold the new code. With error at
    // 0, a reply carrying 5 gives previousError 0 and error 5; the same reply again gives 5 and 5.
    // This move does not count towards the returned change.
    record.previousError = record.error;
    bool changed = false;
    changed |= TakeInteger(reply, "state", record.state);
    changed |= TakeInteger(reply, "error", record.error);
    changed |= TakeStringMap(reply, "error_details", record.details);
    changed |= TakeDouble(reply, "progress", record.progress);
    changed |= TakeDouble(reply, "playable_progress", record.playableProgress);
    changed |= TakeInteger(reply, "time_playable", record.timePlayable);
    changed |= TakeInteger(reply, "time_complete", record.timeComplete);
    changed |= TakeInteger(reply, "download_rate", record.downloadRate);
    changed |= TakeInteger(reply, "download_remaining", record.downloadRemaining);
    changed |= TakeString(reply, "error_message", record.errorMessage);
    changed |= TakeNumbers(reply, "thresholds", record.thresholds);
    changed |= TakeBool(reply, "paused", record.paused);
    changed |= TakeBool(reply, "update_applied", record.updateApplied);
    changed |= TakeBool(reply, "critical_update", record.criticalUpdate);
    changed |= TakeInteger(reply, "size", record.size);
    changed |= TakeNumbers(reply, "download_total", record.downloadTotal);
    changed |= TakeNumbers(reply, "download_current", record.downloadCurrent);
    changed |= TakeNumbers(reply, "update_total", record.updateTotal);
    changed |= TakeNumbers(reply, "update_current", record.updateCurrent);
    return changed;
}

// ---- install form ----------------------------------------------------------------------------

bool ReadInstallForm(const json::Object& form, InstallForm& record) {
    // Unlike the merging readers above, this one starts each section from its defaults, so nothing
    // from an earlier form lingers when a section is absent or lacks a member. A section that is
    // present but not an object ends the read with false; the sections before it have then been
    // replaced already, while it and the later ones keep their old contents.
    bool ok = true;
    // The initializer runs Section first, and the condition then tests the ok it may have cleared.
    // A null section with ok still true is the absent case, which resets the part and reads
    // nothing.
    if (const json::Object* section = Section(form, "eula", ok); ok) {
        auto& eula = record.eula;
        eula = {};
        if (section != nullptr) {
            TakeString(*section, "url", eula.url);
            TakeBool(*section, "eula", eula.eula);
            TakeInteger(*section, "error", eula.error);
        }
    } else {
        return false;
    }
    if (const json::Object* section = Section(form, "tome_path", ok); ok) {
        auto& tome = record.tomePath;
        tome = {};
        if (section != nullptr) {
            TakeInteger(*section, "error", tome.error);
            TakeString(*section, "tome_path", tome.tomePath);
            TakeString(*section, "tome_dir", tome.tomeDir);
            TakeString(*section, "tome_torrent", tome.tomeTorrent);
        }
    } else {
        return false;
    }
    if (const json::Object* section = Section(form, "game_dir", ok); ok) {
        auto& dir = record.gameDir;
        dir = {};
        if (section != nullptr) {
            TakeInteger(*section, "required_space", dir.requiredSpace);
            TakeString(*section, "default", dir.defaultDir);
            TakeString(*section, "dirname", dir.dirName);
            TakeString(*section, "game_dir", dir.gameDir);
            TakeBool(*section, "replace_install", dir.replaceInstall);
            TakeInteger(*section, "warning", dir.warning);
            TakeInteger(*section, "error", dir.error);
        }
    } else {
        return false;
    }
    if (const json::Object* section = Section(form, "language", ok); ok) {
        auto& language = record.language;
        language = {};
        if (section != nullptr) {
            TakeStrings(*section, "list", language.list);
            TakeStrings(*section, "default", language.defaults);
            TakeStrings(*section, "language", language.language);
            TakeInteger(*section, "error", language.error);
        }
    } else {
        return false;
    }
    if (const json::Object* section = Section(form, "authentication_key", ok); ok) {
        auto& key = record.authenticationKey;
        key = {};
        if (section != nullptr) {
            // Here "url" is a list of strings, whereas the eula section has a single string under
            // the same name; a plain string would leave this list empty.
            TakeStrings(*section, "url", key.url);
            TakeString(*section, "authentication_key", key.authenticationKey);
            TakeInteger(*section, "error", key.error);
        }
    } else {
        return false;
    }
    // TakeBool leaves the field alone when the member is missing, so without this reset a
    // finalized form would stay finalized on the next read.
    record.finalized = false;
    TakeBool(form, "finalized", record.finalized);
    return true;
}

// ---- install request -------------------------------------------------------------------------

std::string WriteInstallForm(const RequestFields& request) {
    // Sends only what has been set: empty strings and false flags are left out of the body, so a
    // cleared flag appears as a missing member and not as false.
    json::Object body;
    if (!request.gameDir.empty()) body["game_dir"] = request.gameDir;
    if (request.eula) body["eula"] = true;
    // The primary language goes first and is not repeated: primary "deDE" with languages "enUS",
    // "deDE" is written as ["deDE", "enUS"]. Without a primary language the others are not sent
    // either.
    if (!request.primaryLanguage.empty()) {
        json::Array languages;
        languages.PushBack(request.primaryLanguage);
        for (const std::string& language : request.languages) {
            if (language != request.primaryLanguage) languages.PushBack(language);
        }
        body["language"] = std::move(languages);
    }
    if (!request.selectedLocaleAudio.empty()) {
        body["selected_locale_audio"] = request.selectedLocaleAudio;
    }
    if (!request.selectedLocale.empty()) body["selected_locale"] = request.selectedLocale;
    if (!request.shortcut.empty()) body["shortcut"] = request.shortcut;
    if (!request.authenticationKey.empty()) {
        body["authentication_key"] = request.authenticationKey;
    }
    if (request.finalized) body["finalized"] = true;
    // The single tome string goes out under a name that depends on the install type; for any other
    // type it is not sent.
    if (request.installType == kInstallFromTome) {
        body["tome_path"] = request.tome;
    } else if (request.installType == kInstallDownload) {
        body["tome_torrent"] = request.tome;
    }
    return Write(body);
}

int ApplyInstallParameters(RequestFields& request, const json::Object& parameters) {
    // The result is a set of bits telling the caller what the changes call for: trigger the
    // install, treat the request as changed, or both. Bits are set only for values that differ, so
    // applying the same parameters twice normally yields 0 the second time.
    constexpr int both = kParametersTriggerInstall | kParametersRequestChanged;
    int marks = 0;
    const auto mark = [&marks](bool changed, int bits) {
        if (changed) marks |= bits;
    };
    mark(TakeString(parameters, "game_dir", request.gameDir), both);
    mark(TakeBool(parameters, "eula", request.eula), kParametersTriggerInstall);
    mark(TakeInteger(parameters, "expansionLevel", request.expansionLevel),
         kParametersRequestChanged);
    mark(TakeString(parameters, "authentication_key", request.authenticationKey),
         kParametersTriggerInstall);
    mark(TakeString(parameters, "primary_language", request.primaryLanguage), both);

    std::string language;
    // A language already in the list is not added again and sets no bits, which keeps repeated
    // calls from growing the list.
    if (json::TryGetString(parameters, "add_language", language) &&
        std::find(request.languages.begin(), request.languages.end(), language) ==
            request.languages.end()) {
        request.languages.push_back(language);
        marks |= both;
    }
    // Runs after the addition, so a language named in both members ends up removed. Removing one
    // that is not listed sets no bits.
    if (json::TryGetString(parameters, "remove_language", language)) {
        auto found = std::find(request.languages.begin(), request.languages.end(), language);
        if (found != request.languages.end()) {
            request.languages.erase(found);
            marks |= both;
        }
    }

    mark(TakeString(parameters, "selected_locale", request.selectedLocale), both);
    mark(TakeString(parameters, "selected_locale_audio", request.selectedLocaleAudio), both);
    mark(TakeString(parameters, "shortcut", request.shortcut), both);

    std::string tome;
    if (json::TryGetString(parameters, "tome_path", tome)) {
        // The single | is needed: || would skip setting the install type whenever the tome text
        // had changed. When both members are present, tome_path wins and tome_torrent is not
        // looked at.
        mark(Assign(request.tome, tome) | Assign(request.installType, kInstallFromTome), both);
    } else if (json::TryGetString(parameters, "tome_torrent", tome)) {
        mark(Assign(request.tome, tome) | Assign(request.installType, kInstallDownload), both);
    }

    mark(TakeBool(parameters, "finalized", request.finalized), both);

    bool interrupt = false;
    // Looked at only when nothing above set a bit. It lets unchanged parameters trigger the
    // install once more, without marking the request as changed.
    if (marks == 0 && json::TryGetBool(parameters, "force_interrupt", interrupt) && interrupt) {
        marks = kParametersTriggerInstall;
    }
    return marks;
}

// ---- game data and resource ------------------------------------------------------------------

GameData::GameData(const std::string& uid)
    : policyName_("game data " + uid), server_(new ServerData), request_(new LocalRequestInfo) {}

// The lock covers only the reading of the pointer. The returned holder keeps that record alive
// after SetServer puts another in its place, so it may be an outdated one; ServerSnapshot copies
// the values under the lock instead.
Scoped<ServerData> GameData::Server() const {
    CriticalSectionLock hold(lock_);
    return server_;
}

Scoped<LocalRequestInfo> GameData::Request() const {
    CriticalSectionLock hold(lock_);
    return request_;
}

void GameData::SetServer(Scoped<ServerData> server) {
    // The old record is released after the lock is left: its last holder may be here.
    CriticalSectionLock hold(lock_);
    std::swap(server_, server);
}

// The swap leaves the old record in the by-value parameter, which is destroyed after the local
// lock object, as in SetServer.
void GameData::SetRequest(Scoped<LocalRequestInfo> request) {
    CriticalSectionLock hold(lock_);
    std::swap(request_, request);
}

ServerFields GameData::ServerSnapshot() const {
    CriticalSectionLock hold(lock_);
    // Dereferenced without a check, so server_ must never be null: the constructor creates a
    // record, and callers of SetServer must pass one.
    return server_->Fields();
}

RequestFields GameData::RequestSnapshot() const {
    CriticalSectionLock hold(lock_);
    // Copies just the RequestFields part of the record, made while the lock is held.
    return *request_;
}

int ApplyInstallParameters(GameData& data, const json::Object& parameters) {
    return data.EditRequest([&parameters](LocalRequestInfo& request) {
        // The lambda's argument is a LocalRequestInfo, so this picks the RequestFields overload
        // and does not call itself. The bits it returns come back through EditRequest.
        return ApplyInstallParameters(request, parameters);
    });
}

// ---- game document ---------------------------------------------------------------------------

GameDocument ReadGameDocument(const json::Object& reply) {
    GameDocument document;
    // The reply is read into a GameData of its own, so the held game stays untouched until
    // MergeGameDocument compares the two.
    document.data = new GameData("_TEMPORARY_");
    document.data->EditServer([&reply](ServerData& server) {
        server.known = true;
        return ReadServerData(reply, server);
    });

    const json::UnknownElement* operations = Member(reply, "operations");
    if (operations != nullptr && operations->Is<json::Array>()) {
        for (const json::UnknownElement& item : operations->ConstCast<json::Array>()) {
            if (!item.Is<json::Object>()) continue;
            for (const json::Object::Member& member : item.ConstCast<json::Object>()) {
                if (member.element.Is<json::String>()) {
                    // Takes the first string member of each object as one operation, its name and
                    // its path. [{"a": 1, "b": "/p"}, 7, {"c": "/q"}] gives b with "/p" and c with
                    // "/q"; the 7 is skipped.
                    document.operations.push_back(
                        {member.name, member.element.ConstCast<json::String>().Value()});
                    break;
                }
            }
        }
    }
    return document;
}

int MergeGameDocument(GameResource& resource, const GameDocument& document,
                      GameOperations& operations) {
    GameData& data = *resource.Data();
    // A copy taken once, so every comparison below uses the same values.
    const ServerFields read = document.data->ServerSnapshot();

    bool newlyKnown = false;
    bool playableChanged = false;
    data.EditServer([&](ServerData& held) {
        newlyKnown = !held.known;
        held.known = true;
        // Reports playable only on a step from false to true, and only if the record was already
        // marked as changed. The first document for a game whose record is not yet marked
        // therefore sets newlyKnown but not playableChanged, even when it says playable.
        if (held.changed && read.playable != held.playable && read.playable) {
            playableChanged = true;
        }
        // Taken over even when the games list is disabled. It also means that a difference in
        // playable alone is already gone when SameReport runs below.
        held.playable = read.playable;
        // Equal to the defaults or not, a game the agent now knows is news to whoever waits for
        // a change. Marked after the playable check, which looks at changes reported before.
        if (newlyKnown) held.changed = true;
        return 0;
    });

    bool changed = false;
    if (!resource.GamesListDisabled()) {
        if (!data.Server()->SameReport(read)) {
            // A new record is swapped in instead of editing the held one, so anyone still holding
            // the old one keeps seeing its values.
            Scoped<ServerData> replacement(new ServerData(read));
            replacement->changed = true;
            data.SetServer(replacement);
            changed = true;
        }
        for (const GameOperationPath& operation : document.operations) {
            // With |= each operation is polled even after a change has been found; a
            // short-circuiting || would leave the later ones out.
            changed |= operations.PollOperationAt(operation.name, operation.path);
        }
    }

    int flags = 0;
    if (changed || newlyKnown || playableChanged) flags |= kGameReportData;
    if (playableChanged) flags |= kGameReportPlayable;
    // Asked at most once per merge, and only when the game has just become known. The snapshot is
    // taken after the replacement above, so it sees an update method that arrived with this very
    // document.
    if (newlyKnown && data.ServerSnapshot().updateMethod != kUpdateMethodUnknown) {
        operations.TriggerVersionCheck();
    }
    if (resource.TakeFirstReport()) flags |= kGameReportFirst;
    return flags;
}

// ---- request bodies --------------------------------------------------------------------------

std::string WriteUidBody(std::string_view uid) {
    json::Object body;
    body["uid"] = std::string(uid);
    return Write(body);
}

std::string WriteBackfillBody(std::string_view uid, bool backgroundDownload) {
    json::Object body;
    body["uid"] = std::string(uid);
    // Written for false as well as true, unlike the flags in WriteInstallForm.
    body["background_download"] = backgroundDownload;
    return Write(body);
}

std::string WriteResumeBody() {
    json::Object body;
    body["paused"] = false;
    return Write(body);
}

std::string WriteCreateShortcutBody(std::string_view uid, std::string_view title) {
    json::Object body;
    body["uid"] = std::string(uid);
    body["title"] = std::string(title);
    return Write(body);
}

std::string WriteInstallInstructionsBody(std::string_view uid, std::string_view patchUrl,
                                         std::string_view product, InstallType type,
                                         std::string_view datasetEntry) {
    json::Object body;
    body["uid"] = std::string(uid);
    body["instructions_patch_url"] = std::string(patchUrl);
    body["instructions_product"] = std::string(product);
    json::Array dataset;
    // The array carries no names, so the order matters: source, "win", uid, entry. Every type
    // other than kInstallFromTome is written as "torrent".
    dataset.PushBack(type == kInstallFromTome ? "disk" : "torrent");
    dataset.PushBack("win");
    dataset.PushBack(std::string(uid));
    dataset.PushBack(std::string(datasetEntry));
    body["instructions_dataset"] = std::move(dataset);
    return Write(body);
}

std::optional<std::string> NormalizeInstallDir(std::string_view dir) {
    // The limit counts bytes, not characters, and a path of exactly that length is accepted.
    // Checking before the rewrite is enough, because the steps below never make the text longer.
    if (dir.size() > kMaxInstallDirBytes) {
        VEMO_LOG(vemo::log::kMainSource, vemo::log::kError)
            << "Install folder of " << dir.size() << " bytes refused, the agent takes at most "
            << kMaxInstallDirBytes;
        return std::nullopt;
    }
    std::string normal(dir);
    std::replace(normal.begin(), normal.end(), '\\', '/');
    // Removes one trailing slash at most: "D:\Games\X\" becomes "D:/Games/X", while a path ending
    // in two keeps one. An empty path stays empty and is not an error.
    if (!normal.empty() && normal.back() == '/') normal.pop_back();
    return normal;
}

std::optional<std::string> WriteRegisterInstructions(std::string_view product,
                                                     std::string_view patchUrl,
                                                     std::string_view localeHint,
                                                     std::string_view regionHint,
                                                     std::string_view installDir) {
    // The patch URL is the one required value. The others are left out when empty, and an install
    // folder over the limit fails the whole body instead of being dropped from it.
    if (patchUrl.empty()) return std::nullopt;
    json::Object body;
    body["instructions_patch_url"] = std::string(patchUrl);
    if (!product.empty()) body["instructions_product"] = std::string(product);
    if (!localeHint.empty()) body["primary_locale_hint"] = std::string(localeHint);
    if (!regionHint.empty()) body["patch_region_hint"] = std::string(regionHint);
    if (!installDir.empty()) {
        std::optional<std::string> dir = NormalizeInstallDir(installDir);
        if (!dir) return std::nullopt;
        body["install_dir"] = std::move(*dir);
    }
    return Write(body);
}

bool ReadInstallProgressCopy(const json::Object& reply, Scoped<InstallProgressInfo>& held) {
    // Reads into a copy, so holders of the previous record never see it half updated. The held
    // pointer must not be null, and only its ProgressFields part is carried over.
    Scoped<InstallProgressInfo> copy(
        new InstallProgressInfo(static_cast<const ProgressFields&>(*held)));
    const bool changed = ReadInstallProgressInfo(reply, *copy);
    // Replaced even when nothing is reported as changed, because previousError may have moved:
    // after an error of 5 arrives, an identical reply returns false yet sets previousError to 5.
    held = copy;
    return changed;
}

std::string WriteJson(const json::Object& object) {
    return Write(object);
}

bool ReadStringMembers(const json::Object& object, std::string_view name,
                       std::map<std::string, std::string>& field) {
    // Gives callers outside this file the same rules as TakeStringMap: the whole map is replaced,
    // and true means that it differs from before.
    return TakeStringMap(object, name, field);
}

std::string TrimAsciiWhiteSpace(std::string_view text) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return std::string();
    // Needs no check of its own: once a first non-space character exists, a last one does too. For
    // " ab " first is 1 and last is 2, so the length is 2 - 1 + 1 = 2 and the result is "ab".
    const size_t last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace Agent
