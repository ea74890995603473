#pragma once

#include <functional>
#include <optional>
#include <string>

// Message box flags and answers as the system names them.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr int IDOK = 1;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

struct MessageBoxRequest {
    std::string text;
    std::string title;
    unsigned flags = MB_OK;
};
// Shows a message box and returns the answer. With a hook set, the hook answers instead.
int MessageBox(const std::string& text, const std::string& title, unsigned flags);
using MessageBoxHook = std::function<int(const MessageBoxRequest&)>;
void SetMessageBoxHook(MessageBoxHook hook);

struct OpenDialogRequest {
    std::string title;
    std::string filter;
    int filterIndex = 1;
    std::string initialDir;
    std::string fileName;
};
// The chosen file's full path, or nothing when the dialog was cancelled.
using OpenDialogHook = std::function<std::optional<std::string>(const OpenDialogRequest&)>;
void SetOpenDialogHook(OpenDialogHook hook);

// A single-file open dialog. Filter: "Name|pattern|Name|pattern", FilterIndex counts from 1.
class TOpenDialog final {
public:
    // True when a file was chosen; FileName then holds its full path.
    bool Execute();

    std::string Title;
    std::string Filter;
    int FilterIndex = 1;
    std::string InitialDir;
    std::string FileName;
};
