/*
 * Builds what is shown for an error: its code text, its message and its help link. Messages come
 * from the catalogs loaded elsewhere, so they are empty until loading has happened. The found text
 * is copied before placeholders are filled in, which leaves the catalog unchanged. The link's host
 * is one string kept for the whole process.
 */
#include "bootstrap/ErrorTexts.h"

#include <cstdio>
#include <utility>

#include "TextTableData.h"
#include "bootstrap/ErrorCatalog.h"
#include "bootstrap/Texts.h"

namespace Bootstrapper {
namespace {

constexpr int kUnknownAgentError = 1001;

// Built on first use, so it is ready even for callers that run during static initialisation.
std::string& HelpHost() {
    static std::string host = Generated::kWebRedirectHost;
    return host;
}

}  // namespace

std::string FormatErrorCode(std::string_view component, int code) {
    // Eight digits and the closing zero; the cast turns -1 into FFFFFFFF.
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(code));
    std::string text = "QLMVLM";
    if (component.size() < 3) text.append(3 - component.size(), ' ');
    text += component;
    text += digits;
    return text;
}

std::string FormatBootstrapperErrorCode(int code) {
    return FormatErrorCode("BTS", code);
}

std::string FormatAgentErrorCode(int agentCode) {
    return FormatErrorCode("AGT", agentCode);
}

std::string FormatBootstrapperErrorText(int code, const ErrorDetails& details) {
    const ErrorCatalog* catalog = FindErrorCatalog("BTS");
    const char* found = catalog ? catalog->Find(code) : nullptr;
    if (!found) return {};
    std::string text = found;
    ReplacePlaceholders(details, text);
    return text;
}

std::string FormatAgentErrorText(int agentCode, const ErrorDetails& details) {
    const ErrorCatalog* catalog = FindErrorCatalog("AGT");
    if (!catalog) return {};
    const char* found = catalog->Find(agentCode);
    if (!found) {
        // Passes its own details, so the 1001 text can only show the agent code. The result is
        // empty if "BTS" is not loaded or lacks 1001.
        return FormatBootstrapperErrorText(kUnknownAgentError,
                                           {{"error_code", std::to_string(agentCode)}});
    }
    std::string text = found;
    ReplacePlaceholders(details, text);
    return text;
}

bool ReplacePlaceholders(const ErrorDetails& details, std::string& text) {
    static constexpr std::string_view kSuffixes[] = {"}", ":bytes}", ":bps}"};
    for (const auto& [name, value] : details) {
        // The closing brace is left to the suffixes, so "{error" also hits "{error_code}" and is
        // rejected below.
        const std::string pattern = "{" + name;
        size_t pos = 0;
        while ((pos = text.find(pattern, pos)) != std::string::npos) {
            const size_t after = pos + pattern.size();
            size_t matched = 0;
            for (std::string_view suffix : kSuffixes) {
                if (text.compare(after, suffix.size(), suffix) == 0) {
                    matched = suffix.size();
                    break;
                }
            }
            if (matched == 0) {
                pos = after;
                continue;
            }
            // For "{size:bytes}" this removes 5 + 7 = 12 characters.
            text.replace(pos, pattern.size() + matched, value);
            pos += value.size();
        }
    }
    return true;
}

void SetErrorHelpHost(std::string host) {
    HelpHost() = std::move(host);
}

// The reference sees later changes of the host.
const std::string& ErrorHelpHost() {
    return HelpHost();
}

std::string ErrorHelpUrl(std::string_view locale, std::string_view codeText) {
    std::string url = "http://" + HelpHost() + "/App/";
    url += IsValidLocaleCode(locale) ? locale : std::string_view("enUS");
    url += "/setup/error/";
    url += codeText;
    return url;
}

}  // namespace Bootstrapper
