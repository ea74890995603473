// quillbeam-netadmin: the one program that holds cap_net_admin. Started by the window with its end
// of a socket pair on descriptor 3; takes no arguments and no environment. It links no library but
// the C and C++ runtimes and never executes another program, so the kernel's rule for the exec of
// a file with capabilities keeps it undumpable for its whole life.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

int main(int argc, char**) {
    // Also when started by root, whose exec leaves it dumpable: no core file, no /proc entry of the user's.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ForgetEnvironment();
    ::close_range(netadmin::kRequestDescriptor + 1, ~0u, 0);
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
