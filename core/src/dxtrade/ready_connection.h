#pragma once

// A connection to the platform opened ahead of the request that will use it,
// for orders, cancels and closes: such a request must go on a connection no
// earlier request used (the client can then never send it twice), and with
// one kept ready it does not wait for TCP and TLS either.

#include "dxtrade/http_session.h"

#include <memory>
#include <string>
#include <string_view>

namespace kestrel::dxtrade {

class ReadyConnection {
public:
    // Starts keeping a connection to the origin of `base_url` open; an
    // address it cannot read serves nothing.
    explicit ReadyConnection(std::string_view base_url);
    // The thread that keeps it open ends on its own soon after.
    ~ReadyConnection();
    ReadyConnection(const ReadyConnection&) = delete;
    ReadyConnection& operator=(const ReadyConnection&) = delete;

    // Whether `url` goes to the kept connection's origin.
    bool serves(std::string_view url) const;

    // One request on the connection kept ready, or, when the platform closed
    // that one while it was idle, on a new one; either way it is closed
    // afterwards and another one is opened for the next request. Nothing is
    // ever sent twice: a request that may have gone out fails as such.
    // Headers go in the order given after Host and the user agent; redirects
    // are left to the caller.
    SendResult<RawResponse> perform(std::string_view method, const std::string& url, const Headers& headers,
                                    std::string_view body, long timeout_ms) const;

    // Whether a connection stands ready now (tests and benchmarks).
    bool ready() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kestrel::dxtrade
