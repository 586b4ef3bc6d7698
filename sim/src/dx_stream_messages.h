#pragma once

// What the web platform's stream carries: Atmosphere's size-tracked framing
// ("<length>|<message>", several of them to a text at times) and the JSON
// envelopes {"accountId":..,"body":..,"type":..} with their bodies.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "book.h"
#include "dx_locates.h"
#include "dx_messages.h"

namespace kestrel::sim::dx {

// Atmosphere counts a message's size as JavaScript does its string length:
// in UTF-16 code units, so two for a character from U+10000 up.
std::size_t utf16_length(std::string_view utf8);
// "<length>|<message>".
std::string framed(std::string_view message);
// One stream text holding the messages one after the other, each framed.
std::string packed(const std::vector<Json>& messages);
// A random (version 4) UUID in lower case, the form of Atmosphere's tracking ids.
std::string tracking_id();

Json envelope(std::string_view type, const std::optional<std::string>& account, Json body);

bool paper_account(std::string_view account);
Json accounts_body(const std::vector<std::string>& accounts, const std::optional<std::string>& current);
Json account_switched_body(const std::string& account);
// The platform's figures, from the book's account summary and P&L.
Json account_metrics_body(const std::string& account, const std::vector<SummaryRow>& summary, const PnlFigures& pnl);
// An order as the web platform shows it: a signed quantity instead of a
// side, times in epoch milliseconds, the symbol in its legs and instruments.
Json order(const SimOrder& order, const std::optional<Instrument>& instrument, std::string_view position_effect);
Json position(const SimPosition& position, const std::string& user, long long now_ms);
Json instruments_body(const std::vector<Instrument>& instruments);
Json quote(const std::string& symbol, const Quote& quote, long long now_ms);
// Five synthetic levels a side around the quote.
Json ladder_book(const std::string& symbol, const std::string& model_filter, const Quote& quote, double tick);
Json time_and_sale(const std::string& symbol, const Quote& quote, long long size, long long now_ms);
Json settings_body(const std::map<std::string, std::string>& settings);
// {"defaultRoutes":{account:{instrument type:route}}} for the accounts that have routes.
Json default_routes_body(const std::vector<std::string>& accounts,
                         const std::map<std::string, std::map<std::string, std::string>>& routes);
Json locate_destinations_body();
// One element of a SHORT_LOCATE_ORDER list (the platform's own locate record).
Json locate_order(const ShortLocate& locate);
// A change to one locate: its message type and body.
std::pair<std::string, Json> locate_update(const ShortLocate& locate);
// The trade-log message that tells the web client why an order was refused.
Json order_rejected_body(const std::string& symbol, const std::string& reason, const std::string& order_key, long long now_ms);

}  // namespace kestrel::sim::dx
