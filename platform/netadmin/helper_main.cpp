// quillbeam-netadmin: the one program that holds cap_net_admin. Started by the window with its end
// of a socket pair on descriptor 3; takes no arguments and no environment.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace

int main(int argc, char** argv) {
    // The caller's environment reaches the libraries' start-up code (libnl reads NLDBG and NLCB):
    // start again without one. /proc/self/exe is this very file, with its own capabilities.
    if (environ != nullptr && environ[0] != nullptr) {
        char* const empty[] = {nullptr};
        ::execve("/proc/self/exe", argv, empty);
        ::clearenv();
    }
    // Started again through /proc/self/exe it would be named "exe".
    ::prctl(PR_SET_NAME, netadmin::kProgramName, 0, 0, 0);
    // Descriptors 0 to 2 stay taken, so that nothing opened later stands in for them.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd)
            return 2;
    if (argc > 1 || !IsRequestSocket(netadmin::kRequestDescriptor)) {
        std::fprintf(stderr, "%s: only quillbeam starts this program (it takes its requests on descriptor %d)\n",
                     netadmin::kProgramName, netadmin::kRequestDescriptor);
        return 2;
    }
    ::close_range(netadmin::kRequestDescriptor + 1, ~0u, 0);
    return netadmin::Serve(netadmin::kRequestDescriptor);
}
