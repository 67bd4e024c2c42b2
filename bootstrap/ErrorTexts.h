#pragma once
#include <string>
#include <string_view>

#include "bootstrap/BootstrapperException.h"

// The texts of an error: its fixed-width code text, its localised message from the loaded
// catalogs (ErrorCatalog.h) and its help link.
namespace Bootstrapper {

// "QLM" "VLM", the component right-aligned in three characters and the code as eight
// upper-case hexadecimal digits (a negative code as its 32-bit pattern): 17 characters for a
// three-letter component, e.g. QLMVLMBTS0000000C. A longer component is kept whole.
std::string FormatErrorCode(std::string_view component, int code);
std::string FormatBootstrapperErrorCode(int code);  // component "BTS"
std::string FormatAgentErrorCode(int agentCode);    // component "AGT"

// The "BTS" catalog's text of code with the details filled in. Empty when the catalog is not
// loaded or lacks the code.
std::string FormatBootstrapperErrorText(int code, const ErrorDetails& details);
// The "AGT" catalog's text of the agent code with the details filled in. An agent code the
// catalog lacks gives the "BTS" text of 1001 with the agent code in decimal as "error_code"
// (the details are then not used). Empty when the "AGT" catalog is not loaded.
std::string FormatAgentErrorText(int agentCode, const ErrorDetails& details);

// Replaces, for each entry in key order, every "{name}", "{name:bytes}" and "{name:bps}" of
// text by the value as it is. The search goes on after each inserted value, so a value that
// holds its own pattern is not expanded again; other braces are left alone. Always true.
bool ReplacePlaceholders(const ErrorDetails& details, std::string& text);

// The host of the web redirect service that serves the help links: by default the build
// setting that the learn-more links use too (VASTMOOR_WEB_REDIRECT_HOST). Set during start-up,
// before other threads read it.
void SetErrorHelpHost(std::string host);
const std::string& ErrorHelpHost();

// "http://" host "/App/<locale>/setup/error/<code text>". A locale that is not 2 to 16
// characters of [A-Za-z0-9_-] is replaced by "enUS", so that no outside text shapes the link.
std::string ErrorHelpUrl(std::string_view locale, std::string_view codeText);

}  // namespace Bootstrapper
