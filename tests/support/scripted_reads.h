#pragma once

#include <functional>
#include <string>
#include <vector>

// Makes the kernel fail chosen reads of one descriptor, for code that must cope with a socket whose
// reads fail in ways a real peer cannot bring about on demand. Each recvfrom() or recvmsg() of
// `descriptor` on a thread of its own that runs `body` is taken in turn from `script`: an errno
// fails that read with it, 0 lets the kernel do it; reads past the script's end go to the kernel.
// `reads` tells how many reads of the descriptor the body made. False, with the reason in `why`
// and the body not run, where the kernel cannot hand a thread's calls to a supervisor (seccomp's
// user notification).
bool RunWithScriptedReads(int descriptor, const std::vector<int>& script, const std::function<void()>& body,
                          int& reads, std::string& why);
