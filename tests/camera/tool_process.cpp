/*
 * Helpers for tests that run external tools: a temporary folder that deletes itself, a runner that
 * starts a child process with its standard streams sent to files, and whole-file byte reading and
 * writing. RunTool makes a TempFolder that lasts only for the call and sends the child's standard
 * error into a file inside it. It waits for the child to end and reads that file back before the
 * folder is removed on return.
 */
#include "tests/camera/tool_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

TempFolder::TempFolder() {
    // mkdtemp replaces the trailing six X characters in place, so the pattern string itself
    // becomes the created path; data() gives the writable buffer it needs.
    std::string pattern = (std::filesystem::temp_directory_path() / "quill-image-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Errors go into an error_code because a destructor must not throw; a folder that cannot be
    // removed is left behind.
    std::filesystem::remove_all(path_, ignored);
}

ToolResult RunTool(const std::vector<std::string>& argv, const std::filesystem::path& input,
                   const std::filesystem::path& output) {
    ToolResult result;
    TempFolder folder;
    const std::string errors = folder.File("stderr").string();
    // Empty paths map to /dev/null, so the child never reads the test's terminal or writes into
    // its output.
    const std::string in = input.empty() ? "/dev/null" : input.string();
    const std::string out = output.empty() ? "/dev/null" : output.string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    // Searches PATH for args[0] and applies the three opens in the child before it executes the
    // tool.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // exit_code stays -1, which marks a tool that never started.
        result.error_output = "cannot start " + argv[0] + " (run scripts/setup)";
        return result;
    }
    int status = 0;
    // Retries when a signal interrupts the wait; any other failure returns with exit_code -1 and
    // no captured output.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return result;
    }
    // A child killed by a signal leaves exit_code at -1.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    // Read only after the child has ended, so its standard error file is complete.
    const std::vector<uint8_t> text = ReadFile(errors);
    result.error_output.assign(text.begin(), text.end());
    return result;
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream state covers both a failed open and a failed write.
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
}
