// quillbeam-netadmin: the one program that holds cap_net_admin. Started by the window with its end
// of a socket pair on descriptor 3; takes no arguments and no environment. It links no library but
// the C and C++ runtimes and never executes another program, so the kernel's rule for the exec of
// a file with capabilities keeps it undumpable for its whole life.

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/netadmin/helper.h"
#include "platform/netadmin/request.h"

extern char** environ;

namespace {

bool IsRequestSocket(int descriptor) {
    int type = 0;
    int domain = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return false;
    length = sizeof domain;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && type == SOCK_SEQPACKET &&
           domain == AF_UNIX;
}

// The caller's variables go from the process's memory too, where /proc/<pid>/environ shows them.
void ForgetEnvironment() {
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable)
        ::explicit_bzero(*variable, std::strlen(*variable));
    ::clearenv();
}

// Every descriptor above `last` the caller left open. Where close_range is missing (older kernels,
// a filter), the ones /proc lists, else each up to the descriptor limit.
void CloseInherited(int last) {
    if (::close_range(static_cast<unsigned>(last) + 1, ~0u, 0) == 0)
        return;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        std::vector<int> open;
        while (const dirent* entry = ::readdir(listing))
            if (const int fd = std::atoi(entry->d_name); fd > last)
                open.push_back(fd);
        ::closedir(listing);
        for (const int fd : open)
            ::close(fd);
        return;
    }
    rlimit files = {};
    const rlim_t most = 1 << 20;
    const rlim_t limit =
        ::getrlimit(RLIMIT_NOFILE, &files) != 0 ? most : std::min<rlim_t>(std::max(files.rlim_cur, files.rlim_max), most);
    for (rlim_t fd = static_cast<rlim_t>(last) + 1; fd < limit; ++fd)
        ::close(static_cast<int>(fd));
}

}  // namespace

int main(int argc, char**) {
    // Also when started by root, whose exec leaves it dumpable: no core file, no /proc entry of the user's.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ForgetEnvironment();
    CloseInherited(netadmin::kRequestDescriptor);
    // Descriptors 0 to 2 stay taken, so that nothing opened later stands in for them.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd)
            return 2;
    if (argc > 1 || !IsRequestSocket(netadmin::kRequestDescriptor)) {
        std::fprintf(stderr, "%s: only quillbeam starts this program (it takes its requests on descriptor %d)\n",
                     netadmin::kProgramName, netadmin::kRequestDescriptor);
        return 2;
    }
    return netadmin::Serve(netadmin::kRequestDescriptor);
}
