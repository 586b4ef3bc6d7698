/*
 * Builds the bytes of the requests a client sends, one finished string per call, without sending
 * anything or keeping state. Each request is a row of fields told apart only by position: the
 * message id, for many requests a version, then the arguments. Fields that are not used are
 * therefore still written, as blanks, zeros or false flags. In a session the client hello comes
 * first and the start-API message follows the server's answer; a cancel must repeat the request id
 * its request was sent with.
 */
#include "tws/encode.h"

#include "tws/wire.h"

namespace kestrel::tws {

// Describes a US stock by symbol, type, exchange and currency. The contract id is not set, so a
// stock quoted in another currency needs that field changed by the caller.
Contract Contract::stock(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// Sets only the client id and account; the other criteria keep their defaults and are sent as
// such.
ExecutionFilter ExecutionFilter::of_client(int client_id, std::string account) {
    ExecutionFilter f;
    f.client_id = client_id;
    f.account = std::move(account);
    return f;
}

namespace {

// Contract id .. trading class, as orders, details and market data requests lay it out.
FieldWriter& contract_fields(FieldWriter& w, const Contract& c) {
    // Writes twelve fields and returns the same writer, so callers can chain what follows. Unlike
    // read_contract in decode.cpp it includes the primary exchange.
    return w.integer(c.con_id).text(c.symbol).text(c.sec_type).text(c.last_trade_date).number(c.strike)
        .text(c.right).text(c.multiplier).text(c.exchange).text(c.primary_exchange).text(c.currency)
        .text(c.local_symbol).text(c.trading_class);
}

}  // namespace

std::string encode_client_hello() {
    // Lowest and highest version are the same, for example "v176..176", so the server cannot
    // settle on a version with other field layouts.
    const std::string version = "v" + std::to_string(kServerVersion) + ".." + std::to_string(kServerVersion);
    // The length is given because the literal contains a zero byte; without it the string would
    // stop after "API". These four bytes stand before the framed version text, not inside it.
    std::string out("API\0", 4);
    out += frame(version);
    return out;
}

std::string encode_start_api(int client_id) {
    // The last field, the optional capabilities, is left blank.
    return FieldWriter().integer(71).integer(2).integer(client_id).blank().take();
}

std::string encode_req_managed_accounts() { return FieldWriter().integer(17).integer(1).take(); }
std::string encode_req_ids() { return FieldWriter().integer(8).integer(1).integer(1).take(); }
// Carries no request id, so neither do the position rows that answer it. Outgoing and incoming ids
// are separate sets: 61 asks for positions here but marks a position row in decode_message, and 64
// cancels them here but ends an account summary there.
std::string encode_req_positions() { return FieldWriter().integer(61).integer(1).take(); }
std::string encode_cancel_positions() { return FieldWriter().integer(64).integer(1).take(); }
std::string encode_req_all_open_orders() { return FieldWriter().integer(16).integer(1).take(); }

std::string encode_req_account_summary(int req_id, std::string_view group, std::string_view tags) {
    return FieldWriter().integer(62).integer(1).integer(req_id).text(group).text(tags).take();
}

std::string encode_cancel_account_summary(int req_id) {
    return FieldWriter().integer(63).integer(1).integer(req_id).take();
}

// P&L requests have no version field; the request id directly follows the message id. An empty
// model code is still written, to hold its place.
std::string encode_req_pnl(int req_id, std::string_view account, std::string_view model_code) {
    return FieldWriter().integer(92).integer(req_id).text(account).text(model_code).take();
}

std::string encode_cancel_pnl(int req_id) { return FieldWriter().integer(93).integer(req_id).take(); }

std::string encode_place_order(int order_id, const Contract& c, const Order& o) {
    FieldWriter w;
    // The id sent is the order_id argument; o.order_id is not read. Field numbers below count the
    // message id as 1 and the order id as 2.
    w.integer(3).integer(order_id);
    // Contract (fields 3-16).
    contract_fields(w, c).blank(2);  // security id type, security id
    // Order (17-24).
    w.text(o.action).number(o.total_quantity).text(o.order_type).optional_number(o.limit_price)
        .optional_number(o.aux_price).text(o.tif).text(o.oca_group).text(o.account);
    // 25-35: open/close, origin, order ref, transmit (off only for a
    // bracket's legs before its last: alone, an untransmitted order never
    // works), parent id, block, sweep, display size, trigger method,
    // outside RTH, hidden.
    w.blank().integer(0).text(o.order_ref).flag(o.transmit).integer(o.parent_id).flag(false).flag(false).integer(0)
        .integer(0).flag(false).flag(false);
    // 36-53; 48 is the OCA type.
    w.blank().integer(0).blank(7).integer(0).blank().integer(-1).integer(o.oca_type).blank(2).flag(false).blank(2);
    // 54-63: e-trade only and firm quote only must be 0.
    w.flag(false).flag(false).blank().integer(0).blank(5).flag(false);
    // 64-90; 70 and 71 are the trail stop price and trailing percent.
    w.blank(4).flag(false).blank().optional_number(o.trail_stop_price).optional_number(o.trailing_percent).blank(7)
        .flag(false).blank(2).flag(false).flag(false).blank(2).flag(false).blank()
        .flag(false).flag(false).flag(false);
    // 91-115.
    w.integer(0).blank(6).integer(0).blank(8).flag(false).flag(false).flag(false).blank(3).flag(false).blank(2);
    // The groups add up to 2 + 14 + 8 + 11 + 18 + 10 + 27 + 25 = 115 fields. A change to any blank
    // count must keep that sum, or later values land in the wrong fields.
    return w.take();
}

std::string encode_cancel_order(int order_id) {
    return FieldWriter().integer(4).integer(1).integer(order_id).blank().take();
}

std::string encode_req_matching_symbols(int req_id, std::string_view pattern) {
    return FieldWriter().integer(81).integer(req_id).text(pattern).take();
}

std::string encode_req_contract_details(int req_id, const Contract& c) {
    FieldWriter w;
    w.integer(9).integer(8).integer(req_id);
    // Then: include expired, security id type, security id, issuer id.
    return contract_fields(w, c).flag(false).blank(3).take();
}

std::string encode_req_executions(int req_id, const ExecutionFilter& f) {
    return FieldWriter().integer(7).integer(3).integer(req_id).integer(f.client_id).text(f.account).text(f.time)
        .text(f.symbol).text(f.sec_type).text(f.exchange).text(f.side).take();
}

std::string encode_req_market_data_type(int type) { return FieldWriter().integer(59).integer(1).integer(type).take(); }

std::string encode_req_mkt_data(int req_id, const Contract& c) {
    FieldWriter w;
    w.integer(1).integer(11).integer(req_id);
    // No delta-neutral contract, default ticks, streaming, no regulatory snapshot, no options.
    return contract_fields(w, c).flag(false).blank().flag(false).flag(false).blank().take();
}

std::string encode_cancel_mkt_data(int req_id) { return FieldWriter().integer(2).integer(1).integer(req_id).take(); }

std::string encode_req_mkt_depth(int req_id, const Contract& c, int rows, bool smart_depth) {
    FieldWriter w;
    w.integer(10).integer(5).integer(req_id);
    return contract_fields(w, c).integer(rows).flag(smart_depth).blank().take();
}

// The cancel carries the smart-depth flag again, so pass the value the request was made with.
std::string encode_cancel_mkt_depth(int req_id, bool smart_depth) {
    return FieldWriter().integer(11).integer(1).integer(req_id).flag(smart_depth).take();
}

// Ask for trades only: decode_tick_by_tick reads types 1 and 2 and returns Unhandled for bid/ask
// and midpoint ticks. The closing 0 and false ask for no past ticks and do not ignore sizes.
std::string encode_req_tick_by_tick(int req_id, const Contract& c, std::string_view tick_type) {
    FieldWriter w;
    w.integer(97).integer(req_id);
    return contract_fields(w, c).text(tick_type).integer(0).flag(false).take();
}

std::string encode_cancel_tick_by_tick(int req_id) { return FieldWriter().integer(98).integer(req_id).take(); }

}  // namespace kestrel::tws
