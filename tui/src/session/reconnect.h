#pragma once

// Reconnecting by itself: a connection that ends without the trader's word
// (the stream closed, failed or unreadable, or silent past kQuietAfter) is
// tried again after 1, 2, 4, 8 and 16 seconds and then every 30, until it
// comes back, the trader says d, or an error no try can mend stops it.
// Nothing the trader sent is ever sent again.

#include "session/app.h"

#include <chrono>
#include <string>

namespace kestrel {

// The wait before try `n` (1 for the first).
std::chrono::seconds reconnect_delay(int n);

// The line is gone: with auto_reconnect the broker is let go, the screen
// keeps what it showed, and the first try is due in a second; without it the
// trader is told as before.
void connection_lost(App& app, std::string cause, std::chrono::steady_clock::time_point now);

// Starts a try that is due and keeps the countdown on the status line.
void follow_reconnect(App& app, std::chrono::steady_clock::time_point now);

// c while waiting: the next try starts at once.
void reconnect_now(App& app);

// A failed try: the next is scheduled, or, for an error only the trader can
// mend (a refused login, the live-account guard, the keyring), the tries end
// and the status says why.
void reconnect_failed(App& app, const BrokerError& error, std::chrono::steady_clock::time_point now);

// A try connected: the status says so (or that the account is gone), with
// the connector's `notice` (another client id taken, say), the subscriptions
// of the active symbol come back, and the tries end.
void reconnected(App& app, std::chrono::steady_clock::time_point now, const std::string& notice = {});

// The fresh snapshot's orders take the place of the working ones the screen
// showed: one no longer working at the broker leaves the table (the journal
// keeps its history), rows already final stay. A TWS order that ended while
// away comes back from its fills alone; when they fall short of the order
// it knew, it ended cancelled with the rest unfilled. When the snapshot is
// whole (`orders_whole`: the open orders and the executions both came) and of
// the same account, a working order it neither lists nor reports ended has
// ended unfilled: it stays in the table, CANCELLED, and the journal gets it.
void take_fresh_orders(App& app, bool orders_whole = false);

// What stops the tries: errors that only the trader can mend.
bool needs_the_trader(const BrokerError& error);

}  // namespace kestrel
