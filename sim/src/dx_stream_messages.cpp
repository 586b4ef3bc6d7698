/*
 * Turns the simulator's records into the JSON bodies and framed text that a web platform stream
 * carries. A body builder makes the inner value, envelope adds the account and type around it, and
 * packed dumps each message behind its UTF-16 length, so that several can share one text. Helpers
 * in the unnamed namespace map order and locate statuses to the platform's words and round binary
 * noise off prices. The functions here keep no state between calls: the caller passes in the time,
 * the quotes and the accounts.
 */
#include "dx_stream_messages.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "web_http.h"

namespace kestrel::sim::dx {

namespace {

// The id doubles as the account code, so a client may look an account up by either.
Json account_record(const std::string& id) {
    return Json{{"id", id},
                {"accountCode", id},
                {"paperMoney", paper_account(id)},
                {"cashType", "MARGIN"},
                {"tradeAssetTypes", Json::array({"STOCK", "ETF"})},
                {"currency", "USD"}};
}

// The three values that follow from an order's status together, so that they can't disagree within
// one message.
struct OrderState {
    const char* status;
    bool final;
    int version;
};

// A status other than the two final ones counts as working, so a partly filled order stays WORKING
// at version 1. The step to version 2 marks the order's final record as newer than the working
// one.
OrderState order_state(const SimOrder& o) {
    if (o.status == "Filled") return {"COMPLETED", true, 2};
    if (o.status == "Cancelled") return {"CANCELED", true, 2};
    return {"WORKING", false, 1};
}

// The locate desk's words in the platform's locate records.
const char* locate_state(const std::string& status) {
    // A status that matches none of the four, not just an expiry, ends up as EXPIRED.
    if (status == "PENDING") return "PRICE_INQUIRED";
    if (status == "QUOTED") return "LOCATE_OFFER_RECEIVED";
    if (status == "ACCEPTED") return "LOCATE_OFFER_ACCEPTED";
    if (status == "DECLINED") return "LOCATE_OFFER_DECLINED";
    return "EXPIRED";
}

// Dividing by a power of ten gives the double nearest the decimal, which
// prints short ("150.02", not "150.01999999999998").
double round_to(double value, double step) {
    // 1 / step may miss the whole number by a bit, so it is rounded first: 0.01 gives 100, and
    // 150.019999 becomes round(15001.9999) / 100 = 150.02. The step must be positive and go into 1
    // a whole number of times, as 0.01 or 0.25 do.
    const double per_unit = std::round(1 / step);
    return std::round(value * per_unit) / per_unit;
}

// The book's prices are multiples of a tick, give or take the last bit.
double tidy(double price) { return round_to(price, 1e-8); }

}  // namespace

// Counts from the lead bytes without decoding: continuation bytes (10xxxxxx) add nothing. The two
// bytes C3 A9 count 1, the four bytes F0 9F 98 80 count 2. The input has to be valid UTF-8 for the
// count to match the client's.
std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) != 0x80) ++units;  // a character starts here
        if (c >= 0xF0) ++units;           // and needs a surrogate pair
    }
    return units;
}

// The length covers the message alone, not its own digits or the bar: "{}" becomes "2|{}".
std::string framed(std::string_view message) { return fmt::format("{}|{}", utf16_length(message), message); }

// Nothing separates the messages, so the reader finds the next one by the length of the last. An
// empty list gives an empty text.
std::string packed(const std::vector<Json>& messages) {
    std::string text;
    for (const auto& m : messages) text += framed(dump(m));
    return text;
}

// The cuts below make the groups 8-4-4-4-12, which takes 32 hex digits. Digits 12 and 16 are
// overwritten after the random draw, since they start the groups that hold the version and the
// variant.
std::string tracking_id() {
    std::string hex = random_hex(16);
    hex[12] = '4';  // version 4
    // The two low bits of the random digit pick the variant digit, so it stays random among the
    // four allowed: 'e' is 14, 14 & 3 is 2, which gives 'a'.
    hex[16] = "89ab"[std::strtol(hex.substr(16, 1).c_str(), nullptr, 16) & 3];  // RFC 4122 variant
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

// Without an account the key is still present, as null, so the envelope has the same three keys
// either way.
Json envelope(std::string_view type, const std::optional<std::string>& account, Json body) {
    return Json{{"accountId", account ? Json(*account) : Json(nullptr)}, {"body", std::move(body)}, {"type", type}};
}

bool paper_account(std::string_view account) { return account.starts_with("DU"); }

// The current account is written as a full record, not as a reference into the list, and isn't
// checked against the list. Without one it is null.
Json accounts_body(const std::vector<std::string>& accounts, const std::optional<std::string>& current) {
    Json available = Json::array();
    for (const auto& a : accounts) available.push_back(account_record(a));
    return Json{{"currentAccount", current ? account_record(*current) : Json(nullptr)}, {"availableAccounts", available}};
}

Json account_switched_body(const std::string& account) { return Json{{"accountId", account}}; }

// Joins two sources: balances are looked up by tag in the summary rows, profit and loss comes from
// the P&L figures and is rounded to cents.
Json account_metrics_body(const std::string& account, const std::vector<SummaryRow>& summary, const PnlFigures& pnl) {
    // Scans the rows for the first one with this account and tag. A missing row gives 0, and so
    // does text that strtod can't read as a number, so the client gets a number in either case.
    auto value = [&](std::string_view tag) {
        for (const auto& row : summary)
            if (row.account == account && row.tag == tag) return std::strtod(row.value.c_str(), nullptr);
        return 0.0;
    };
    const auto cents = [](double v) { return round_to(v, 0.01); };
    // Figures not known yet count as 0 here, so the client sees no gap.
    const double realized = cents(pnl.realized.value_or(0)), unrealized = cents(pnl.unrealized.value_or(0));
    Json m;
    m["availableFunds"] = value("AvailableFunds");
    m["openPl"] = unrealized;
    m["equity"] = value("EquityWithLoanValue");
    m["initialMargin"] = value("InitMarginReq");
    m["maintenanceMargin"] = value("MaintMarginReq");
    m["netLiquidation"] = value("NetLiquidation");
    m["cashWithoutLoan"] = value("TotalCashValue");
    m["stockBuyingPower"] = value("BuyingPower");
    m["settledFunds"] = value("SettledCash");
    m["dayClosedPl"] = realized;
    m["dayNetPl"] = cents(pnl.daily);
    // The open part is what the day's total leaves after the realized part: 120.50 - 45.25 =
    // 75.25. It uses the rounded realized figure and is rounded again, so that the three day
    // figures add up to the cent when shown.
    m["dayOpenPl"] = cents(pnl.daily - realized);
    return Json{{"allMetrics", m}};
}

// Builds an order with a single leg, so quantities, limit price and average appear both on the
// order and on its leg and must agree. An order type outside the four known ones is passed on
// unchanged.
Json order(const SimOrder& o, const std::optional<Instrument>& instrument, std::string_view position_effect) {
    const OrderState state = order_state(o);
    // Sales carry negative quantities; the platform sends no side.
    const double sign = o.action == "BUY" ? 1.0 : -1.0;
    // Zero is kept apart because -1.0 * 0 is negative zero, which could print as "-0.0" on a sale.
    auto signed_qty = [&](double q) { return q == 0 ? 0.0 : sign * q; };
    const Json limit = o.limit_price ? Json(tidy(*o.limit_price)) : Json(nullptr);
    const Json stop = o.stop_price ? Json(tidy(*o.stop_price)) : Json(nullptr);
    // Before the first fill there is no average, and null says so where 0 would look like a price.
    const Json average = o.filled > 0 ? Json(tidy(o.avg_fill_price)) : Json(nullptr);
    Json leg;
    leg["instrument"] = o.symbol;
    leg["positionEffect"] = position_effect;
    leg["price"] = limit;
    leg["legRatio"] = 1.0;
    leg["quantity"] = signed_qty(o.quantity);
    leg["filledQuantity"] = signed_qty(o.filled);
    // A final order has nothing left to work: a buy of 100 cancelled after 40 filled reports 0
    // here, not 60.
    leg["remainingQuantity"] = state.final ? 0.0 : signed_qty(o.remaining());
    leg["averagePrice"] = average;

    Json j;
    j["account"] = o.account;
    j["orderId"] = o.order_id;
    j["orderCode"] = fmt::format("{}", o.perm_id);
    j["version"] = state.version;
    j["clientOrderId"] = o.order_ref.empty() ? Json(nullptr) : Json(o.order_ref);
    // Uses the same two statuses as order_state, so a partial fill is still NEW. A new final
    // status has to be added in both places.
    j["actionCode"] = o.status == "Filled" ? "FILL" : o.status == "Cancelled" ? "CANCEL" : "NEW";
    j["legCount"] = 1;
    // A triggered stop is still a stop to the trader.
    j["type"] = o.order_type == "LMT"       ? "LIMIT"
                : o.order_type == "MKT"     ? "MARKET"
                : o.order_type == "STP"     ? "STOP"
                : o.order_type == "STP LMT" ? "STOP_LIMIT"
                                            : o.order_type;
    j["status"] = state.status;
    j["finalStatus"] = state.final;
    j["legs"] = Json::array({leg});
    j["orderChainId"] = o.order_id;
    j["quantity"] = signed_qty(o.quantity);
    j["limitPrice"] = limit;
    j["stopPrice"] = stop;
    j["averagePrice"] = average;
    j["filledQuantity"] = signed_qty(o.filled);
    // Taken from the leg so that the rule for final orders is applied once.
    j["remainingQuantity"] = leg["remainingQuantity"];
    j["timeInForce"] = o.tif;
    // Without instrument data the symbol still gets its entry, as an empty object rather than
    // null.
    Json brief = Json::object();
    if (instrument) brief = Json{{"id", instrument->con_id}, {"symbol", instrument->symbol}, {"type", instrument_type(*instrument)}};
    j["instruments"] = Json{{o.symbol, brief}};
    j["createdTime"] = o.created_ms;
    j["modifiedTime"] = o.updated_ms;
    // A time of 0 means no fill yet and goes out as null, not as the start of the epoch.
    j["lastFillTime"] = o.last_fill_ms ? Json(o.last_fill_ms) : Json(nullptr);
    return j;
}

// The same position code goes into uid and positionKey, so the two always name the same position.
Json position(const SimPosition& p, const std::string& user, long long now_ms) {
    const std::string code = position_code(p);
    Json j;
    j["uid"] = code;
    j["accountId"] = p.account;
    j["positionKey"] = Json{{"instrumentId", std::to_string(p.con_id)}, {"positionCode", code}};
    j["quantity"] = p.quantity;
    // The cost keeps the position's sign while openCost further down does not: short 100 at 50
    // gives cost -5000, costBasis 50 and openCost 5000.
    j["cost"] = tidy(p.quantity * p.average_cost);
    j["costBasis"] = tidy(p.average_cost);
    j["openCost"] = tidy(std::abs(p.quantity) * p.average_cost);
    j["marginRate"] = 0.25;
    // Both times are the moment of sending, not that of the last change to the position.
    j["time"] = now_ms;
    j["modifiedTime"] = now_ms;
    j["userLogin"] = user;
    j["takeProfit"] = nullptr;
    j["stopLoss"] = nullptr;
    j["symbol"] = p.symbol;
    return j;
}

Json instruments_body(const std::vector<Instrument>& instruments) {
    Json list = Json::array();
    for (const auto& i : instruments) list.push_back(instrument_info(i, 0, false));
    return list;
}

Json quote(const std::string& symbol, const Quote& q, long long now_ms) {
    return Json{{"symbol", symbol}, {"bid", tidy(q.bid)}, {"ask", tidy(q.ask)}, {"markPrice", tidy(q.last)}, {"date", now_ms}};
}

// Derives the depth from the quote alone, so the same quote and tick give the same book. The tick
// is both the distance between levels and the rounding step.
Json ladder_book(const std::string& symbol, const std::string& model_filter, const Quote& q, double tick) {
    static constexpr const char* kVenues[] = {"NSDQ", "ARCA", "BATS"};
    auto side = [&](double best, double step) {
        Json levels = Json::array();
        for (int i = 0; i < 5; ++i) {
            // Sizes grow by 100 a level, and level i is shared by i % 3 + 1 venues: 100 by one,
            // 200 by two, 300 by three, 400 by one, 500 by two at 250 each. These splits leave no
            // remainder; other sizes might, and the venues would then add up to less than the
            // level.
            const long long size = 100LL * (i + 1);
            Json makers = Json::array();
            for (int v = 0; v <= i % 3; ++v) makers.push_back(Json{{"exchangeCode", kVenues[v]}, {"size", size / (i % 3 + 1)}});
            // Adding a multiple of the tick can drift in the last bits, so each price is put back
            // on the tick grid.
            levels.push_back(Json{{"price", round_to(best + step * i, tick)}, {"size", size}, {"marketMakerTOs", makers}});
        }
        return levels;
    };
    // Bids step down from the best bid and asks up from the best ask, so level 0 is the best price
    // on both sides.
    return Json{{"orderBookSymbol", {{"symbol", symbol}, {"modelFilter", model_filter}}},
                {"bids", side(q.bid, -tick)},
                {"asks", side(q.ask, tick)}};
}

// The trade is printed at the quote's last price, in a list of one, with the size as a
// floating-point number.
Json time_and_sale(const std::string& symbol, const Quote& q, long long size, long long now_ms) {
    Json print{{"time", now_ms}, {"exchangeCode", "NSDQ"}, {"price", tidy(q.last)}, {"size", static_cast<double>(size)}, {"type", "TRADE"}};
    return Json{{"symbol", symbol}, {"list", Json::array({print})}};
}

Json settings_body(const std::map<std::string, std::string>& settings) {
    // Starting from an object makes empty settings go out as {} instead of null.
    Json all = Json::object();
    for (const auto& [k, v] : settings) all[k] = v;
    return Json{{"settings", all}};
}

Json default_routes_body(const std::vector<std::string>& accounts,
                         const std::map<std::string, std::map<std::string, std::string>>& routes) {
    Json all = Json::object();
    for (const auto& account : accounts) {
        auto it = routes.find(account);
        // Accounts with no routes are left out altogether, and routes of accounts not in the list
        // are never sent.
        if (it == routes.end() || it->second.empty()) continue;
        Json per_type = Json::object();
        for (const auto& [type, route] : it->second) per_type[type] = route;
        all[account] = per_type;
    }
    return Json{{"defaultRoutes", all}};
}

Json locate_destinations_body() {
    return Json{{"destinationCodes", Json::array({std::string(ShortLocateDesk::kDestination)})}};
}

// All keys are sent in every state. Without a quote the offer fields take the values of a default
// LocateQuote.
Json locate_order(const ShortLocate& l) {
    const LocateQuote q = l.quote.value_or(LocateQuote{});
    // Accepting takes the whole offer, so the fill repeats the offered quantity and rate; in any
    // other state both are 0.
    const bool filled = l.status == "ACCEPTED";
    Json j;
    j["orderId"] = l.id;
    j["accountId"] = l.account;
    j["accountCode"] = l.account;
    j["createdTime"] = l.created_ms;
    j["state"] = locate_state(l.status);
    j["symbol"] = l.symbol;
    j["requestedQuantity"] = l.requested_quantity;
    j["offerQuantity"] = q.available_quantity;
    j["filledQuantity"] = filled ? q.available_quantity : 0;
    j["offerPrice"] = q.rate_per_share;
    j["fillPrice"] = filled ? q.rate_per_share : 0.0;
    j["totalPrice"] = q.total_cost;
    j["provider"] = l.destination;
    j["expiresIn"] = q.expires_ms;
    j["rejectReason"] = nullptr;
    return j;
}

std::pair<std::string, Json> locate_update(const ShortLocate& l) {
    // Every update carries the whole request: the web client replaces its copy with it.
    Json j;
    // The id is a string in this message, while locate_order sends it as it is stored.
    j["id"] = std::to_string(l.id);
    j["symbol"] = l.symbol;
    j["requestedQuantity"] = l.requested_quantity;
    j["destination"] = l.destination;
    j["status"] = l.status;
    // Before a quote these keys are absent, not zero, so the client can tell "no offer yet" from
    // an offer of nothing.
    if (l.quote) {
        j["availableQuantity"] = l.quote->available_quantity;
        j["ratePerShare"] = l.quote->rate_per_share;
        j["totalCost"] = l.quote->total_cost;
        j["expirationTime"] = l.quote->expires_ms;
    }
    j["createdTime"] = l.created_ms;
    // The type follows the status, so a change that is neither pending nor quoted goes out as a
    // plain status message.
    const char* type = l.status == "PENDING"  ? "SHORT_LOCATE_UPDATE"
                       : l.status == "QUOTED" ? "SHORT_LOCATE_QUOTE"
                                              : "SHORT_LOCATE_STATUS";
    return {type, j};
}

// The entry is wrapped in an array because the body is a list of messages, here of length one.
Json order_rejected_body(const std::string& symbol, const std::string& reason, const std::string& order_key, long long now_ms) {
    Json parameters{{"orderKey", order_key}, {"symbol", symbol}, {"orderStatus", "REJECTED"}, {"rejectReason", reason}};
    return Json::array({Json{{"messageCategory", "TRADE_LOG"},
                             {"messageType", "ORDER_STATUS"},
                             {"timestamp", now_ms},
                             {"parametersTO", parameters}}});
}

}  // namespace kestrel::sim::dx
