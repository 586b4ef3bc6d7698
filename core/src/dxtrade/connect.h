#pragma once

// Turning the configuration into a working DXtrade session: login as a
// browser does, the first stream and its snapshot, the move to the configured
// account, the live-account guard and the default stock route.

#include "config.h"
#include "connection.h"
#include "dxtrade/dxtrade_broker.h"
#include "dxtrade/stream.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace kestrel::dxtrade {

// The bounds of the sequence's waits, each ended early by the event it
// waits for; tests shorten them.
struct ConnectTiming {
    SnapshotWait snapshot{};
    // For the platform's confirmation of the account switch.
    std::chrono::milliseconds switch_confirmation{4'000};
};

// {"body":{"settings":{key:route}},"type":"SAVE_USER_SETTINGS"}
std::string settings_message(std::string_view key, std::string_view route);

// Keeps `confirmed` at the account the stream last confirmed (the current one
// of an accounts list, or a switch to one of the `known` accounts) and
// `routes` at the platform's latest default routes.
EventObserver confirmed_account_follower(std::shared_ptr<CurrentAccount> confirmed, std::set<std::string> known,
                                         std::shared_ptr<StockRoutes> routes);

ConnectOutcome dxtrade_connect(const Config& config);
ConnectOutcome dxtrade_connect_with_timing(const Config& config, const ConnectTiming& timing);

}  // namespace kestrel::dxtrade
