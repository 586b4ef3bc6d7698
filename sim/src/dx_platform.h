#pragma once

// The DXtrade side of the simulator: a plain-HTTP web platform on a loopback
// port, on top of a SimBook. It serves the start page (CSRF token, session
// cookies), login, account switch and the trading, market-data, lookup,
// short-locate and settings calls of the web client. The stream endpoint
// /client/connector is not served yet (501).
//
// Control paths for tests; they are never recorded:
//   GET    /_sim/requests  every other request received so far, as a JSON array of
//                          {"method":..,"target":..,"headers":[[name,value],..],"body":..}
//                          (target with its query; headers in arrival order and spelling)
//   DELETE /_sim/requests  forgets them
//   POST   /_sim/next      {"path":"/api/auth/login","status":401,"headers":[["Set-Cookie","a=b"]],
//                          "body":"..","gzip":false}: the next request whose target without
//                          query is `path` gets exactly this answer (plus Content-Length, and
//                          Content-Encoding when gzip is true) and none of the normal
//                          handling's effects; several per path are used in order.

#include <expected>
#include <memory>
#include <string>

#include "book.h"

namespace kestrel::sim {

struct DxPlatformOptions {
    int port = 0;  // 0 picks a free port
    std::string user = "demo";
    std::string password = "demo";
};

class DxPlatform {
public:
    DxPlatform(SimBook& book, DxPlatformOptions options);
    ~DxPlatform();
    DxPlatform(const DxPlatform&) = delete;
    DxPlatform& operator=(const DxPlatform&) = delete;

    // Binds 127.0.0.1 and starts accepting; returns the bound port.
    std::expected<int, std::string> start();
    // Moves the platform's own business on (short-locate quotes and expiry).
    void tick();
    // Closes the listening socket and every connection.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel::sim
