#pragma once

// Network namespaces for tests: made with iproute2, joined by veth pairs or plugged into a switch
// (a bridge in a namespace of its own), and all removed when the Lab ends, also when the test fails.
// Every name carries the test's process id and a random part, so parallel tests never collide, and
// a Lab sweeps away what a crashed test of an earlier run left behind.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netns {

// Why namespaces cannot be made here ("needs root ..."), or nothing when they can. Tests that need
// them skip with this text.
std::optional<std::string> Unavailable();

struct RunResult {
  int status = -1;     // exit code, or 128 + the signal that ended it
  std::string output;  // stdout and stderr together
};

// A program running inside a namespace; its stdout and stderr are read through a pipe.
class Process final {
 public:
  Process(pid_t pid, int output);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The next line the program printed; nothing when none came in time or the program ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one begins with `start`; false when the time ran out or the program ended.
  bool WaitForLine(std::string_view start, std::chrono::milliseconds timeout);
  bool Running();
  // SIGTERM, then SIGKILL when it has not ended within two seconds; returns the status as RunResult does.
  int Stop();

 private:
  pid_t pid_;
  int output_;
  std::string pending_;
  std::optional<int> status_;
};

class Lab final {
 public:
  // Throws std::runtime_error with the text of Unavailable() when namespaces cannot be made.
  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // A new namespace with its loopback up; returns its full name, which all other calls take.
  std::string AddNamespace(std::string_view label);
  // A veth pair between two namespaces; each end is brought up and given its address with prefix
  // ("192.0.2.1/24"; empty: none). Returns the interface names in a and in b.
  std::pair<std::string, std::string> Link(const std::string& a, const std::string& addressA, const std::string& b,
                                           const std::string& addressB);
  // A switch: a namespace that holds one bridge. Attach plugs a namespace into it by a veth pair and
  // returns the interface name in that namespace.
  std::string AddSwitch(std::string_view label);
  std::string Attach(const std::string& switchName, const std::string& ns, const std::string& address);
  // "ip route add DESTINATION dev DEVICE [via VIA]" inside the namespace; DESTINATION may be "default".
  void AddRoute(const std::string& ns, const std::string& destination, const std::string& device,
                const std::string& via = {});
  // Any other "ip -n NS ..." command; throws std::runtime_error with its output when it fails.
  void Ip(const std::string& ns, const std::vector<std::string>& arguments);

  // Runs a program inside the namespace to its end (at most `limit`, then it is killed).
  RunResult Run(const std::string& ns, const std::vector<std::string>& argv,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Starts a program inside the namespace; the Lab stops it at the latest when it ends itself. The
  // program also dies with the thread that started it, so start it from the test's own thread.
  Process& Start(const std::string& ns, const std::vector<std::string>& argv);
  // Runs `body` on a thread that has joined the namespace, waits for it and passes on what it threw.
  // Sockets made there belong to the namespace.
  void RunIn(const std::string& ns, const std::function<void()>& body);

  const std::string& Tag() const { return tag_; }

 private:
  std::string NextInterface();

  std::string tag_;
  std::vector<std::string> namespaces_;
  std::vector<std::unique_ptr<Process>> processes_;
  int interfaces_ = 0;
};

}  // namespace netns
