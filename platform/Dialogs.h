#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The system's own dialogs: the folder chooser and the error message box of a failed start.
// Both run the desktop's dialog program (zenity) from an argument vector, never through a
// shell, and wait for it; the calling thread is blocked meanwhile. Tests replace either one
// with a scripted stand-in.
namespace platform {

struct FolderRequest {
    std::string title;          // UTF-8; empty: the chooser's own
    std::string okLabel;        // UTF-8; empty: the chooser's own (zenity cannot relabel it)
    std::string initialFolder;  // where the chooser opens; empty: its own choice
    size_t maxBytes = 4096;     // the longest path accepted, in bytes
};

// A chosen folder, or nothing when the user cancelled or the chooser failed.
using FolderChooser = std::function<std::optional<std::string>(const FolderRequest& request)>;

// Asks the process's chooser (SetFolderChooser; zenity by default).
std::optional<std::string> ChooseFolder(const FolderRequest& request);

// Replaces the chooser for the whole process; an empty one restores zenity. Not thread-safe
// against a ChooseFolder running at the same time.
void SetFolderChooser(FolderChooser chooser);

// Runs `zenity --file-selection --directory [--title=<title>] [--filename=<folder>/]` (found
// on PATH) and returns what it printed, checked by CheckChooserOutput. Nothing when zenity
// cannot be run, is cancelled (exit status 1) or ends with any status but 0.
std::optional<std::string> ChooseFolderWithZenity(const FolderRequest& request);

// A chooser's output as a path: strictly valid UTF-8, one trailing newline at most (which is
// removed), no other newline (LF or CR) and no NUL, not empty, and at most maxBytes long.
// Anything else is refused: a path cut or changed in passing is never handed on.
std::optional<std::string> CheckChooserOutput(std::string_view output, size_t maxBytes);

// Tells the user that the program cannot start. Always written to standard error as
// "<caption>: <text>"; with a display (DISPLAY set) also shown by `zenity --error --no-markup
// --title=<caption> --text=<text>`, waiting until the user closes it.
void ShowErrorMessage(std::string_view text, std::string_view caption);

// Replaces ShowErrorMessage's whole behaviour, for tests that record the messages; an empty
// one restores it.
using ErrorMessageSink = std::function<void(std::string_view text, std::string_view caption)>;
void SetErrorMessageSink(ErrorMessageSink sink);

}  // namespace platform
