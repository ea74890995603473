#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/netadmin/request.h"

namespace netadmin {

class RouteNetlink;

// The privileged side: grants what one window's search would do and nothing more. An extra
// address only as the search's own selection and walk give it, on an adapter that holds no extra
// address of any helper, marked as a helper's, without a route for its network, and with a finite
// lifetime that Renew extends; one discovery socket a connection, while the user holds no other; a
// few deletes a second of learned ARP entries that are no route's gateway and that the kernel has
// not changed for a second. What bounds a request
// is read from the kernel when it comes, so that every helper of every user sees the same; the
// requests and their bounds stand in kRules. The destructor removes the addresses it still owns.
// Its addresses bear a label of its user's, so that none of its deletes can reach another user's
// address of the same value, however long it was stopped between its check and its act.
class NetAdminHelper final {
public:
    using Clock = std::chrono::steady_clock;
    // A connection to the kernel for one request or renewal.
    using Opener = std::function<std::unique_ptr<RouteNetlink>()>;

    NetAdminHelper();
    // Speaks to the kernel through what `open` gives (a test's stand-in).
    explicit NetAdminHelper(Opener open);
    ~NetAdminHelper();
    NetAdminHelper(const NetAdminHelper&) = delete;
    NetAdminHelper& operator=(const NetAdminHelper&) = delete;

    // `descriptor` receives a descriptor to pass back with the reply, or stays -1.
    Reply Handle(const Request& request, int& descriptor);
    void Renew();
    void RemoveAll();

private:
    using Handler = Reply (*)(NetAdminHelper& helper, const Request& request, int& descriptor);
    struct Rule {
        Kind kind;
        const char* name;
        bool once;  // granted once a connection at most
        Handler handle;
    };
    static const Rule kRules[];

    struct Added {
        int index;
        uint32_t address;  // network byte order
        uint32_t created;  // the kernel's creation stamp, which tells this address from a later one
        Clock::time_point putAt;
    };

    Reply AddAddress(const Request& request);
    Reply DeleteAddress(const Request& request);
    Reply DeleteArpEntry(const Request& request);
    Reply OpenDiscoverySocket(int& descriptor);
    // Addresses that may have expired meanwhile could be someone else's by now: forgotten.
    void ForgetStale();
    bool TakeArpToken();

    Opener open_;
    std::string label_;  // the label of this user's addresses
    std::vector<Added> added_;
    uint32_t widestMask_ = 0;  // only ever widens, as the window's own walk does
    std::vector<Kind> granted_;  // the once-a-connection requests granted so far
    double arpTokens_ = -1;  // full at the first delete
    Clock::time_point arpFilled_;
};

// Greets the window on `socket`, then answers its requests until its end closes or SIGTERM comes,
// renewing the added addresses meanwhile; removes them all before it returns. A second helper of
// the same user in the same network namespace greets with ERROR_BUSY and ends at once, whatever
// names other users hold; one that cannot watch for SIGTERM or count the user's helpers refuses
// in its greeting. One that serves while another user holds the user's name ends at its next
// request or renewal once a helper of the user has taken that name. Answers the exit code.
int Serve(int socket);

}  // namespace netadmin
