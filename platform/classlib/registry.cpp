/*
 * Emulates a read-only registry with a single known key, whose one value is read from the
 * environment at each call. OpenKeyReadOnly matches the key text exactly and only under the
 * machine root; ValueExists and ReadString then answer only for "Common AppData".
 */
#include "platform/classlib/registry.h"

#include <cstdlib>

namespace {

constexpr const char* kShellFolders = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

std::string DataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg)
        return xdg;
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.local/share";
    // Without either variable the value counts as absent.
    return std::string();
}

}  // namespace

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
    open_ = RootKey == HKEY_LOCAL_MACHINE && key == kShellFolders ? Key::ShellFolders : Key::None;
    return open_ != Key::None;
}

void TRegistry::CloseKey() { open_ = Key::None; }

bool TRegistry::ValueExists(const std::string& name) const {
    return open_ == Key::ShellFolders && name == "Common AppData" && !DataHome().empty();
}

std::string TRegistry::ReadString(const std::string& name) const {
    return ValueExists(name) ? DataHome() : std::string();
}
