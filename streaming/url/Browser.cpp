/*
 * Vets a URL and hands it to an external program as a single argument. OpenInBrowser checks the
 * prefix and the control characters, decodes file URLs, checks again, and then tries one or two
 * commands through Launch. Launch reports a failure as text, which ends up in the log as a warning
 * or through Refuse. The two commands are globals under one mutex, and the getters return copies,
 * so no lock is held while a program starts.
 */
#include "streaming/url/Browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "applog/EntryStream.h"
#include "base/process/Process.h"

namespace Quillmar::URL {
namespace {

std::mutex g_commandLock;
std::vector<std::string> g_command = {"xdg-open"};
std::vector<std::string> g_fallback = {"sensible-browser"};

constexpr std::string_view kFilePrefix = "file://";
constexpr std::string_view kAllowedPrefixes[] = {"http://", "https://", kFilePrefix};

// A character that is no hex digit gives 0, so "%zz" becomes a zero byte, which the check after
// decoding refuses.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The count includes the "%" itself: "x%4" has two characters left at the "%", so the
        // result is "x".
        if (text.size() - i < 3) break;
        // "%2g" gives 2 * 16 + 0 = 32, a space.
        out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

bool HasControlCharacter(std::string_view text) {
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

// For the log: a refused URL may hold line breaks that would forge log lines.
std::string Printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (HasControlCharacter(std::string_view(&c, 1))) c = '?';
    }
    return out;
}

// Relative PATH entries are skipped: they would make the choice depend on the current folder.
std::string FindProgram(const std::string& name) {
    // Returned unchecked; a bad path shows only when the start fails.
    if (name.find('/') != std::string::npos) return name;
    const char* search = std::getenv("PATH");
    std::string_view folders = search ? search : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        const size_t end = folders.find(':');
        const std::string_view folder = folders.substr(0, end);
        // Without a further ':' substr above took the whole rest, and the empty view ends the
        // loop.
        folders = end == std::string_view::npos ? std::string_view{} : folders.substr(end + 1);
        if (folder.empty() || folder[0] != '/') continue;
        std::string candidate = std::string(folder) + "/" + name;
        struct stat st {};
        // Folders can carry the execute bit too, so access alone would accept one.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

bool Refuse(std::string_view url, const char* why) {
    VEMO_LOG(vemo::log::kMainSource, vemo::log::kError)
        << "OpenInBrowser - " << why << ": '" << Printable(url) << "'";
    return false;
}

// Starts command with target as its last argument; why says what went wrong when it did not.
bool Launch(const std::vector<std::string>& command, const std::string& target, std::string* why) {
    // Needs a non-empty command; OpenInBrowser checks both commands before calling.
    const std::string program = FindProgram(command[0]);
    if (program.empty()) {
        *why = "'" + command[0] + "' not found";
        return false;
    }
    Process::LaunchOptions options;
    options.arguments.assign(command.begin() + 1, command.end());
    options.arguments.push_back(target);
    if (!Process::LaunchProcess(&options, program.c_str())) {
        *why = "could not start '" + program + "'";
        return false;
    }
    return true;
}

}  // namespace

bool OpenInBrowser(const std::string& url) {
    bool allowed = false;
    for (std::string_view prefix : kAllowedPrefixes) allowed = allowed || url.starts_with(prefix);
    if (!allowed) return Refuse(url, "not an http, https or file URL");
    if (HasControlCharacter(url)) return Refuse(url, "control character in URL");

    std::string target = url.starts_with(kFilePrefix) ? PercentDecode(url) : url;
    // Catches what "%0A" or "%00" turned into; a zero byte would end the argument early as a C
    // string.
    if (HasControlCharacter(target)) return Refuse(target, "control character in decoded URL");

    // Works on a copy, so a concurrent SetBrowserCommand cannot change it between the empty check
    // and the launch.
    const std::vector<std::string> command = GetBrowserCommand();
    if (command.empty()) return Refuse(url, "no browser command");
    std::string why;
    if (Launch(command, target, &why)) return true;

    // The fallback is a web browser; a local file goes only to the opener, which knows its type.
    const std::vector<std::string> fallback = GetFallbackBrowserCommand();
    if (url.starts_with(kFilePrefix) || fallback.empty()) return Refuse(url, why.c_str());
    VEMO_LOG(vemo::log::kMainSource, vemo::log::kWarning)
        << "OpenInBrowser - " << why << ", trying '" << fallback[0] << "'";
    // Overwrites why, so the final error names the fallback's failure; the first reason is already
    // in the warning.
    if (Launch(fallback, target, &why)) return true;
    return Refuse(url, why.c_str());
}

void SetBrowserCommand(std::vector<std::string> command) {
    std::lock_guard lock(g_commandLock);
    g_command = std::move(command);
}

std::vector<std::string> GetBrowserCommand() {
    std::lock_guard lock(g_commandLock);
    return g_command;
}

void SetFallbackBrowserCommand(std::vector<std::string> command) {
    std::lock_guard lock(g_commandLock);
    g_fallback = std::move(command);
}

std::vector<std::string> GetFallbackBrowserCommand() {
    std::lock_guard lock(g_commandLock);
    return g_fallback;
}

}  // namespace Quillmar::URL
