// A stand-in for quillbeam-netadmin that misbehaves as a helper can, for the window's client: it
// speaks the protocol on descriptor 3 and acts after the name it was started under (a link to it).
//   stops-before-greeting  stops itself (SIGSTOP) before it says anything
//   stops-after-greeting   greets, then stops itself
//   busy                   greets ERROR_BUSY, as a second helper of the same user does, and ends
//   no-right               greets ERROR_ACCESS_DENIED, as a helper without cap_net_admin, and ends
//   fails-at-start         greets ERROR_GEN_FAILURE, as a helper that cannot set itself up, and ends
//   stops-after-refusal    greets ERROR_BUSY, stops itself, and ends once it goes on
//   ends-after-greeting    greets and ends
//   anything else          greets, hands one UDP socket bound to 127.0.0.1 to the first discovery
//                          socket request and refuses later ones; refuses every other request
//                          with a text that tells its environment and signals:
//                          "environment N, blocked N, ignored N"
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/iphelper/iphelper.h"
#include "platform/netadmin/reply_channel.h"
#include "platform/netadmin/request.h"

extern char** environ;

namespace {

constexpr int kChannel = netadmin::kRequestDescriptor;

// The names under which it refuses at its greeting and ends.
const struct {
    const char* name;
    uint32_t answer;
    const char* text;
    bool stops;  // between its refusal and its end
} kRefusals[] = {
    {"busy", ERROR_BUSY, "another quillbeam-netadmin serves this user", false},
    {"no-right", ERROR_ACCESS_DENIED, "quillbeam-netadmin has no cap_net_admin", false},
    {"fails-at-start", ERROR_GEN_FAILURE, "quillbeam-netadmin cannot watch for SIGTERM", false},
    {"stops-after-refusal", ERROR_BUSY, "another quillbeam-netadmin serves this user", true},
};

bool Reply(uint32_t kind, uint32_t answer, const std::string& text, int descriptor = -1) {
    netadmin::Reply reply;
    reply.kind = kind;
    reply.answer = answer;
    std::snprintf(reply.text, sizeof reply.text, "%s", text.c_str());
    return netadmin::SendReply(kChannel, reply, descriptor);
}

std::string Report() {
    int environment = 0;
    for (char** e = environ; e && *e; ++e)
        ++environment;
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    int blocked = 0;
    int ignored = 0;
    for (int signal = 1; signal < NSIG; ++signal) {
        blocked += sigismember(&mask, signal) == 1;
        struct sigaction action = {};
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            ++ignored;
    }
    return "environment " + std::to_string(environment) + ", blocked " + std::to_string(blocked) + ", ignored " +
           std::to_string(ignored);
}

int UdpSocket() {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return -1;
    return socket;
}

}  // namespace

int main(int /*argc*/, char** argv) {
    std::string name = argv[0] ? argv[0] : "";
    name.erase(0, name.find_last_of('/') + 1);
    if (name == "stops-before-greeting")
        raise(SIGSTOP);
    for (const auto& refusal : kRefusals) {
        if (name != refusal.name)
            continue;
        const bool said = Reply(netadmin::kHello, refusal.answer, refusal.text);
        if (refusal.stops)
            raise(SIGSTOP);
        return said ? 0 : 1;
    }
    if (!Reply(netadmin::kHello, NO_ERROR, ""))
        return 1;
    if (name == "stops-after-greeting")
        raise(SIGSTOP);
    if (name == "ends-after-greeting")
        return 0;
    bool socketGiven = false;
    for (;;) {
        netadmin::Request request;
        const ssize_t got = ::recv(kChannel, &request, sizeof request, 0);
        if (got <= 0)
            return 0;
        if (request.kind == netadmin::kOpenDiscoverySocket && !socketGiven) {
            const int socket = UdpSocket();
            socketGiven = Reply(request.kind, NO_ERROR, "", socket);
            ::close(socket);
        } else if (request.kind == netadmin::kOpenDiscoverySocket) {
            Reply(request.kind, ERROR_ACCESS_DENIED, "one discovery socket a connection");
        } else {
            Reply(request.kind, ERROR_ACCESS_DENIED, Report());
        }
    }
}
