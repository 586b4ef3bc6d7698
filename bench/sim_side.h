#pragma once

// One broker side of the simulator in the driver's own process, on a book of
// its own, and the configuration that points the program at it: the real
// connector, with the DXtrade login handed over in memory instead of
// through the keyring. For drivers that run the program on a pseudo-terminal.

#include "config.h"
#include "credentials.h"
#include "dx_platform.h"
#include "dxtrade/connect.h"
#include "dxtrade/http_session.h"
#include "faults.h"
#include "ibkr/ibkr_broker.h"
#include "session/worker.h"
#include "tws_gateway.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

namespace kestrel::bench {

struct SimSide {
    sim::SimBook book{sim::BookOptions{{"DU111111", "DU222222"}}};
    sim::Outage outage;
    std::optional<sim::TwsGateway> gateway;
    std::optional<sim::DxPlatform> platform;
    std::string base_url;  // DXtrade

    // Starts the side `type` and fills in `config`; false when it could not listen.
    bool start(BrokerType type, Config& config, sim::TwsGatewayOptions tws = {}, sim::DxPlatformOptions dx = {}) {
        config.broker.broker_type = type;
        if (type == BrokerType::Ibkr) {
            tws.port = 0;
            tws.outage = &outage;
            auto port = gateway.emplace(book, tws).start();
            if (!port) return false;
            config.broker.gateway_address = fmt::format("127.0.0.1:{}", *port);
            set_connector(BrokerType::Ibkr, ibkr_connect);
            return true;
        }
        dx.outage = &outage;
        auto port = platform.emplace(book, dx).start();
        if (!port) return false;
        base_url = fmt::format("http://127.0.0.1:{}", *port);
        config.broker.base_url = base_url;
        auto store = std::make_shared<MemoryCredentialStore>();
        store->entries[{CREDENTIAL_SERVICE, "username"}] = dx.user;
        store->entries[{CREDENTIAL_SERVICE, "password"}] = dx.password;
        set_credential_store(store);
        set_connector(BrokerType::Dxtrade, dxtrade::dxtrade_connect);
        return true;
    }

    // Cuts every connection of the side once, as a line that drops, and
    // lets new ones in again at once.
    void drop() {
        if (gateway) {
            outage.set(true, std::nullopt);
            outage.set(false, std::nullopt);
            return;
        }
        // The platform drops its streams through its control path.
        const dxtrade::HttpAgent agent;
        for (const char* down : {R"({"dxtrade":true})", R"({"dxtrade":false})"}) {
            (void)agent.send("POST", base_url + "/_sim/outage", {{"Content-Type", "application/json"}}, down);
        }
    }

    // Moves the quotes and sends them to whoever subscribed.
    void tick() {
        book.tick();
        if (gateway) gateway->publish_market_data();
        if (platform) platform->tick();
    }
};

}  // namespace kestrel::bench
