/*
 * Makes a private home and runtime folder inside a TempDir and hands them out as environment
 * variables, either as strings for child programs or set in this process by Enter, which the
 * destructor undoes in reverse. GiveTo passes ownership to another user.
 */
#include "tests/support/test_home.h"

#include <unistd.h>

#include <cstdlib>

namespace fs = std::filesystem;

TestHome::TestHome() : home_(dir_.Path() / "home"), runtime_(dir_.Path() / "runtime") {
    for (const fs::path& folder : {Config(), Data(), Cache(), runtime_})
        fs::create_directories(folder);
    // Also covers .local, which create_directories made implicitly; replace sets exactly 0700
    // whatever the umask left.
    for (const fs::path& folder : {home_, Config(), Data().parent_path(), Data(), Cache(), runtime_})
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

TestHome::~TestHome() {
    // Restoring newest first means a name saved twice ends with its earliest value.
    for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
        if (it->second)
            setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

std::vector<std::string> TestHome::Variables() const {
    return {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + Config().string(), "XDG_DATA_HOME=" + Data().string(),
            "XDG_CACHE_HOME=" + Cache().string(), "XDG_RUNTIME_DIR=" + runtime_.string()};
}

void TestHome::Enter() {
    for (const std::string& variable : Variables()) {
        const std::string name = variable.substr(0, variable.find('='));
        const char* old = std::getenv(name.c_str());
        before_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        // The value starts just past '=': for "HOME=/h" the name has 4 characters, so it begins at
        // offset 5.
        setenv(name.c_str(), variable.c_str() + name.size() + 1, 1);
    }
}

bool TestHome::GiveTo(uid_t uid, gid_t gid) const {
    std::error_code error;
    bool given = chown(home_.c_str(), uid, gid) == 0 && chown(runtime_.c_str(), uid, gid) == 0;
    // lchown changes links themselves, never their targets.
    for (const auto& entry : fs::recursive_directory_iterator(home_, error))
        given = given && lchown(entry.path().c_str(), uid, gid) == 0;
    // The user reaches its folders through the test's own.
    fs::permissions(dir_.Path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, error);
    // An iteration or permission error fails the call even when every chown succeeded.
    return given && !error;
}
