#pragma once

#include <string>

namespace kestrel::tws {

// Every failure of the client, as a value. `message` is readable on its own:
// the connector shows it to the trader and searches it for hints
// ("Connection refused", "connection reset").
struct Error {
    enum class Kind {
        Connect,    // TCP connection could not be opened
        Handshake,  // the gateway refused or never finished the handshake
        Closed,     // the session ended (peer closed, client dropped, stream corrupt)
        Timeout,    // no answer within the request time-out
        Gateway,    // the gateway answered the request with an error message
        Invalid,    // the caller asked for something this client cannot send
    };

    Kind kind = Kind::Closed;
    std::string message;
    int code = 0;  // the gateway's error code for Kind::Gateway, or the one it gave before it closed (Closed)

    bool operator==(const Error&) const = default;
};

}  // namespace kestrel::tws
