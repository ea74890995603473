#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

// Xvfb for a test, started so that the test never talks to another test's server: the server says
// on a pipe once it takes clients (-displayfd), and ends at once when its display is taken, which
// the pipe then shows as its end. Two suites side by side on one machine each get their own.
namespace xdisplay {

// Xvfb on display `number` with one screen of `geometry` ("800x600x24"), once it takes clients;
// its process, or -1 when another server holds the display or the server did not come within
// `limit`.
pid_t StartXvfb(const std::string& xvfb, int number, const std::string& geometry,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Xvfb on the first display from `first`, plus a number of this process's own, that it can take;
// its name (":571") in `name`. The server's process, or -1.
pid_t StartFreeXvfb(const std::string& xvfb, int first, const std::string& geometry, std::string& name);

}  // namespace xdisplay
