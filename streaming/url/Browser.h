#pragma once
#include <string>
#include <vector>

// Opening a link in the user's browser (the window's links and its error-help link).
namespace Quillmar::URL {

// Starts the browser command with the URL as its last argument, from an argument vector (no
// shell sees the URL). A "file://" URL is percent-decoded first: "%" and two characters become
// one byte (hexadecimal digits of either case, any other character counting as 0), and a "%"
// with fewer than two characters after it ends the text.
//
// Only URLs beginning with "http://", "https://" or "file://" (in lower case, as the program
// writes them) are opened; any other URL, and one holding a control character (before or
// after decoding), is refused and logged as an error. True when the browser command was
// started; that says nothing of whether it found a browser. When the command cannot be started
// (not found, or the start failed), an http or https URL goes to the fallback command the same
// way; a "file://" URL never does. Never throws.
bool OpenInBrowser(const std::string& url);

// The command that opens a URL, the URL being appended to it. Default {"xdg-open"}; a first
// element without '/' is looked for in the absolute folders of PATH. Empty refuses every URL,
// without trying the fallback.
void SetBrowserCommand(std::vector<std::string> command);
std::vector<std::string> GetBrowserCommand();

// The command tried when the browser command cannot be started, found and given the URL the
// same way. Default {"sensible-browser"}; empty means no fallback.
void SetFallbackBrowserCommand(std::vector<std::string> command);
std::vector<std::string> GetFallbackBrowserCommand();

}  // namespace Quillmar::URL
