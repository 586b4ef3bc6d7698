/*
 * Turns one frame payload from the gateway into one Message value. decode_message reads the
 * leading message id and picks the decoder for it; that decoder pulls its fields from the same
 * FieldReader strictly in wire order, so the sequence of reads is the layout, and one read too
 * many or too few shifts everything after it. Read failures are not tested field by field: the
 * reader's state is checked at the end, and a failed frame becomes Malformed with its message id.
 * Fields left over after the last read are not an error. The decoders keep no state between
 * frames.
 */
#include "tws/decode.h"

#include "tws/wire.h"

namespace kestrel::tws {

namespace {

// Calls look like finish(r, id, decode_x(r)). The argument is evaluated before this body runs, and
// r is a reference, so the ok() test sees the reader as it stands after the last field was read.
// Whatever the decoder had filled in by then is dropped on failure.
template <typename T>
Message finish(FieldReader& r, int id, T&& value) {
    if (!r.ok()) return Malformed{id, r.error()};
    return std::forward<T>(value);
}

// The contract as openOrder and position lay it out (contract id .. trading class).
void read_contract(FieldReader& r, Contract& c) {
    // Eleven reads, shared with decode_execution too. The primary exchange is not part of this
    // layout, so c.primary_exchange keeps the value it had; the request layout in encode.cpp does
    // carry it, between exchange and currency, so the two cannot be matched field for field.
    c.con_id = r.int32("contract id");
    r.text_into(c.symbol, "symbol");
    r.text_into(c.sec_type, "security type");
    r.text_into(c.last_trade_date, "last trade date");
    c.strike = r.number("strike");
    r.text_into(c.right, "right");
    r.text_into(c.multiplier, "multiplier");
    r.text_into(c.exchange, "exchange");
    r.text_into(c.currency, "currency");
    r.text_into(c.local_symbol, "local symbol");
    r.text_into(c.trading_class, "trading class");
}

ManagedAccounts decode_managed_accounts(FieldReader& r) {
    // The version is passed over without a look at its value, but it must be consumed, or the
    // accounts text would be read from it. Not every message has one: order status, open order,
    // execution and P&L go straight to their first id.
    r.skip(1, "version");
    return ManagedAccounts{split_accounts(r.text("accounts"))};
}

// The id is handed on unjudged. Whether it names an order or a request is for the receiver to
// tell, by comparing it with kFirstRequestId.
Notice decode_notice(FieldReader& r) {
    Notice n;
    r.skip(1, "version");
    n.id = r.int32("id");
    n.code = r.int32("code");
    n.text = r.text("message");
    // The reject JSON came with 166; be lenient when a peer leaves it out.
    if (!r.at_end()) n.advanced_reject_json = r.text("advanced order reject");
    return n;
}

// No version field here: the order id directly follows the message id.
OrderStatus decode_order_status(FieldReader& r) {
    OrderStatus s;
    s.order_id = r.int32("order id");
    s.status = r.text("status");
    s.filled = r.quantity("filled");
    s.remaining = r.quantity("remaining");
    s.avg_fill_price = r.number("average fill price");
    s.perm_id = r.int64("perm id");
    s.parent_id = r.int32("parent id");
    s.last_fill_price = r.number("last fill price");
    s.client_id = r.int32("client id");
    s.why_held = r.text("why held");
    s.market_cap_price = r.number("market cap price");
    return s;
}

// Fills the message in place: moving sixteen strings into the variant would
// cost as much as reading them.
Message decode_open_order(FieldReader& r) {
    Message m(std::in_place_type<OpenOrder>);
    // get_if cannot return null here, since the line above has just put an OpenOrder into m. The
    // references o and order point inside m and hold only until m is given another alternative.
    OpenOrder& o = *std::get_if<OpenOrder>(&m);
    Order& order = o.order;
    order.order_id = r.int32("order id");
    read_contract(r, o.contract);
    r.text_into(order.action, "action");
    order.total_quantity = r.quantity("total quantity");
    r.text_into(order.order_type, "order type");
    // Read as optional so that a price the order does not have stays distinct from a price of 0.
    order.limit_price = r.optional_number("limit price");
    order.aux_price = r.optional_number("aux price");
    r.text_into(order.tif, "time in force");
    r.text_into(order.oca_group, "OCA group");
    r.text_into(order.account, "account");
    r.skip(2, "open/close, origin");
    r.text_into(order.order_ref, "order reference");
    order.client_id = r.int32("client id");
    order.perm_id = r.int64("perm id");
    // Field numbers count the message id as field 1. The order id is 2, the contract 3 to 13 and
    // the perm id 26, so 54 - 26 = 28 skipped fields lead to the OCA type at 55.
    r.skip(54 - 26, "fields 27-54");
    order.oca_type = r.int32("OCA type");
    r.skip(3, "fields 56-58");
    order.parent_id = r.int32("parent id");
    r.skip(3, "fields 60-62");
    // Group A: a non-empty delta-neutral order type brings 8 more fields.
    const bool delta_neutral = !r.raw("delta-neutral order type").value_or("").empty();
    r.skip(1, "delta-neutral aux price");
    // These eight fields are on the wire only when the type was non-empty, so the type has to be
    // remembered across the aux price, which is present either way.
    if (delta_neutral) r.skip(8, "delta-neutral group");
    r.skip(2, "continuous update, reference price type");
    order.trail_stop_price = r.optional_number("trail stop price");
    order.trailing_percent = r.optional_number("trailing percent");
    // The numbers here count the eight delta-neutral fields even when they are absent: type 63,
    // aux price 64, group 65 to 72, two skipped, trail stop price 75, trailing percent 76.
    r.skip(3, "fields 77-79");
    // Group B: combo legs, order combo legs, smart routing parameters.
    r.skip(8LL * r.int32("combo leg count"), "combo legs");
    // One field per leg, so the count is used as it is.
    r.skip(r.int32("order combo leg count"), "order combo legs");
    r.skip(2LL * r.int32("smart combo routing param count"), "smart combo routing params");
    r.skip(2, "scale level sizes");
    // Group C.
    if (auto inc = r.optional_number("scale price increment"); inc && *inc > 0) r.skip(7, "scale fields");
    // A failed read counts as empty here and takes the short path; the ok() test at the end still
    // turns the frame into Malformed.
    if (!r.raw("hedge type").value_or("").empty()) r.skip(1, "hedge param");
    r.skip(4, "fields 87-90");
    if (r.flag("delta-neutral contract present")) r.skip(3, "delta-neutral contract");
    // The parameter count is itself present only after a non-empty strategy, so it must be read
    // inside the condition. Each parameter is a tag and a value: 3 of them make one count field
    // and six more.
    if (!r.raw("algo strategy").value_or("").empty()) r.skip(2LL * r.int32("algo param count"), "algo params");
    r.skip(2, "solicited, what-if");
    // The order state's status is the last field wanted; whatever follows it stays unread.
    r.text_into(o.state.status, "status");
    // This decoder returns a Message itself and does not pass through finish, so it makes the same
    // check here. Assigning Malformed destroys the OpenOrder, and o and order must not be used
    // afterwards.
    if (!r.ok()) m = Malformed{5, r.error()};
    return m;
}

Position decode_position(FieldReader& r) {
    Position p;
    r.skip(1, "version");
    p.account = r.text("account");
    read_contract(r, p.contract);
    p.position = r.quantity("position");
    p.average_cost = r.number("average cost");
    return p;
}

AccountSummaryRow decode_account_summary(FieldReader& r) {
    AccountSummaryRow row;
    r.skip(1, "version");
    row.req_id = r.int32("request id");
    row.account = r.text("account");
    row.tag = r.text("tag");
    // Kept as text whatever the tag is; turning it into a number is left to the user of the row.
    row.value = r.text("value");
    row.currency = r.text("currency");
    return row;
}

Pnl decode_pnl(FieldReader& r) {
    Pnl p;
    p.req_id = r.int32("request id");
    // Each of the three figures can be absent on its own, and an absent one is not reported as 0.
    p.daily = r.optional_number("daily P&L");
    p.unrealized = r.optional_number("unrealized P&L");
    p.realized = r.optional_number("realized P&L");
    return p;
}

SymbolSamples decode_symbol_samples(FieldReader& r) {
    SymbolSamples s;
    s.req_id = r.int32("request id");
    const int n = r.int32("row count");
    // Without this a count of -1 would skip the loop and pass for a valid empty answer.
    if (n < 0) r.fail("negative row count");
    // Rows are appended only as their fields arrive, so a lying count cannot
    // make us allocate more than the frame holds.
    for (int i = 0; i < n && r.ok(); ++i) {
        // A fresh row for each turn, so derivative types of one contract cannot carry over into
        // the next.
        ContractDescription d;
        d.contract.con_id = r.int32("contract id");
        d.contract.symbol = r.text("symbol");
        d.contract.sec_type = r.text("security type");
        d.contract.primary_exchange = r.text("primary exchange");
        d.contract.currency = r.text("currency");
        const int m = r.int32("derivative type count");
        if (m < 0) r.fail("negative derivative type count");
        for (int j = 0; j < m && r.ok(); ++j) d.derivative_sec_types.push_back(r.text("derivative type"));
        d.description = r.text("description");
        d.issuer_id = r.text("issuer id");
        // A row cut off halfway is not added. With a count of 1000 and a frame holding two rows,
        // two are stored, the third fails, the loop stops, and finish replaces the whole answer
        // with Malformed.
        if (r.ok()) s.rows.push_back(std::move(d));
    }
    return s;
}

// The contract fields come in an order of their own here: the contract id follows the trading
// class, the multiplier follows the minimum tick, and the market name stands in between. That is
// why read_contract cannot be used.
ContractDetails decode_contract_data(FieldReader& r) {
    ContractDetails d;
    Contract& c = d.contract;
    d.req_id = r.int32("request id");
    c.symbol = r.text("symbol");
    c.sec_type = r.text("security type");
    c.last_trade_date = r.text("last trade date");
    c.strike = r.number("strike");
    c.right = r.text("right");
    c.exchange = r.text("exchange");
    c.currency = r.text("currency");
    c.local_symbol = r.text("local symbol");
    d.market_name = r.text("market name");
    c.trading_class = r.text("trading class");
    c.con_id = r.int32("contract id");
    d.min_tick = r.number("minimum tick");
    c.multiplier = r.text("multiplier");
    d.order_types = r.text("order types");
    d.valid_exchanges = r.text("valid exchanges");
    r.skip(2, "price magnifier, underlying contract id");
    d.long_name = r.text("long name");
    c.primary_exchange = r.text("primary exchange");
    r.skip(1, "contract month");
    d.industry = r.text("industry");
    d.category = r.text("category");
    d.subcategory = r.text("subcategory");
    d.time_zone_id = r.text("time zone id");
    d.trading_hours = r.text("trading hours");
    d.liquid_hours = r.text("liquid hours");
    r.skip(2, "EV rule, EV multiplier");
    const int k = r.int32("security id count");
    if (k < 0) r.fail("negative security id count");
    for (int i = 0; i < k && r.ok(); ++i) {
        // Tag and value are read in two statements on purpose. As two arguments of one call their
        // order of evaluation would be unspecified, and the pair could come out swapped.
        std::string tag = r.text("security id type");
        std::string value = r.text("security id");
        if (r.ok()) d.sec_ids.emplace_back(std::move(tag), std::move(value));
    }
    // The tail (aggregated group .. size increments) is informational only.
    if (r.ok() && !r.at_end()) {
        // The tail is read through a copy of the reader. If it is short or odd, only the copy
        // fails; r stays ok and the details are still delivered, just without a stock type.
        FieldReader tail = r;
        tail.skip(5, "aggregated group .. real expiration date");
        if (tail.ok() && !tail.at_end()) d.stock_type = tail.text("stock type");
    }
    return d;
}

// Fills the message in place, as decode_open_order does.
Message decode_execution(FieldReader& r) {
    Message m(std::in_place_type<Execution>);
    Execution& e = *std::get_if<Execution>(&m);
    // For a fill told as it happens this is -1, not the id of an executions request. It is passed
    // on unchanged, so the receiver can tell the two apart.
    e.req_id = r.int32("request id");
    e.order_id = r.int32("order id");
    read_contract(r, e.contract);
    r.text_into(e.exec_id, "execution id");
    r.text_into(e.time, "time");
    r.text_into(e.account, "account");
    // The execution has an exchange field of its own, kept apart from the one read into
    // e.contract.
    r.text_into(e.exchange, "exchange");
    r.text_into(e.side, "side");
    e.shares = r.quantity("shares");
    e.price = r.number("price");
    e.perm_id = r.int64("perm id");
    e.client_id = r.int32("client id");
    e.liquidation = r.int32("liquidation");
    e.cum_quantity = r.quantity("cumulative quantity");
    e.avg_price = r.number("average price");
    r.text_into(e.order_ref, "order reference");
    r.text_into(e.ev_rule, "EV rule");
    e.ev_multiplier = r.optional_number("EV multiplier");
    r.text_into(e.model_code, "model code");
    e.last_liquidity = r.int32("last liquidity");
    // The same check as in decode_open_order, with the same limit: e is dead once m holds
    // Malformed.
    if (!r.ok()) m = Malformed{11, r.error()};
    return m;
}

CommissionReport decode_commission_report(FieldReader& r) {
    CommissionReport c;
    r.skip(1, "version");
    r.text_into(c.exec_id, "execution id");
    // A missing commission becomes 0, whereas a missing realized P&L stays missing.
    c.commission = r.optional_number("commission").value_or(0);
    r.text_into(c.currency, "currency");
    // The yield fields after it say nothing to a stock trader.
    if (!r.at_end()) c.realized_pnl = r.optional_number("realized P&L");
    return c;
}

// Version, request id and tick type: how every tick message begins.
template <typename T>
T tick_head(FieldReader& r) {
    // T must have req_id and tick_type. The reader is left at the first field that is specific to
    // the message, and the caller carries on from there.
    T t;
    r.skip(1, "version");
    t.req_id = r.int32("request id");
    t.tick_type = r.int32("tick type");
    return t;
}

TickPrice decode_tick_price(FieldReader& r) {
    auto t = tick_head<TickPrice>(r);
    t.price = r.number("price");
    // An empty size stays distinct from a size of 0.
    t.size = r.optional_quantity("size");
    t.attributes = r.int32("attribute mask");
    return t;
}

TickSize decode_tick_size(FieldReader& r) {
    auto t = tick_head<TickSize>(r);
    t.size = r.optional_quantity("size");
    return t;
}

TickString decode_tick_string(FieldReader& r) {
    auto t = tick_head<TickString>(r);
    t.value = r.text("value");
    return t;
}

// This message has a request id but no tick type, so tick_head would read one field too many.
MarketDataType decode_market_data_type(FieldReader& r) {
    MarketDataType t;
    r.skip(1, "version");
    t.req_id = r.int32("request id");
    t.type = r.int32("market data type");
    return t;
}

// 12 and 13 differ only by the market maker and the smart-depth flag.
DepthRow decode_depth_row(FieldReader& r, bool level2) {
    DepthRow d;
    r.skip(1, "version");
    d.req_id = r.int32("request id");
    d.position = r.int32("position");
    if (level2) d.market_maker = r.text("market maker");
    // Operation and side are held as plain integers first, so that their ranges can be tested
    // before they become enum values.
    const int operation = r.int32("operation");
    const int side = r.int32("side");
    d.price = r.number("price");
    d.size = r.quantity("size");
    if (level2) d.smart_depth = r.flag("is smart depth");
    // Operations 0 to 2 and sides 0 and 1 are accepted. An operation of 3 marks the reader as
    // failed, and finish then returns Malformed in place of the row.
    if (operation < 0 || operation > 2) r.fail("unknown depth operation");
    if (side < 0 || side > 1) r.fail("unknown depth side");
    d.operation = static_cast<DepthRow::Operation>(operation);
    d.side = static_cast<DepthRow::Side>(side);
    return d;
}

// Only trades (types 1 and 2) are decoded; bid/ask and midpoint are not asked for.
Message decode_tick_by_tick(FieldReader& r) {
    TickByTickTrade t;
    t.req_id = r.int32("request id");
    t.tick_type = r.int32("tick type");
    t.time = r.int64("time");
    // The fields after the time depend on the tick type, so other types must leave before the
    // price is read. ok() is tested first so that a broken frame goes on to finish and is reported
    // as Malformed, not Unhandled.
    if (r.ok() && t.tick_type != 1 && t.tick_type != 2) return Unhandled{99};
    t.price = r.number("price");
    t.size = r.quantity("size");
    t.attributes = r.int32("attribute mask");
    t.exchange = r.text("exchange");
    t.special_conditions = r.text("special conditions");
    return finish(r, 99, std::move(t));
}

// Shared by the end markers of the account summary, contract details and executions; the caller
// wraps the id in the matching type.
int decode_request_id_end(FieldReader& r) {
    r.skip(1, "version");
    return r.int32("request id");
}

}  // namespace

// For "A1, B2," the first piece is "A1" and the rest " B2,"; the second is trimmed to "B2" and the
// rest is empty, which ends the loop with two entries. Empty text gives an empty list.
std::vector<std::string> split_accounts(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        // Without a further comma, find returns npos and substr takes all that is left.
        std::string_view piece = text.substr(0, comma);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        // Copies the piece into a string of its own, so the result does not depend on the frame's
        // buffer.
        if (!piece.empty()) out.emplace_back(piece);
        // Must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed, and the
        // loop would never end.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

Message decode_message(std::string_view payload) {
    FieldReader r(payload);
    const int id = r.int32("message id");
    // No message id could be read, so 0 stands in for it.
    if (!r.ok()) return Malformed{0, r.error()};
    switch (id) {
        case 15: return finish(r, id, decode_managed_accounts(r));
        case 9: {
            r.skip(1, "version");
            return finish(r, id, NextValidId{r.int32("next valid id")});
        }
        case 4: return finish(r, id, decode_notice(r));
        case 3: return finish(r, id, decode_order_status(r));
        // Cases 5, 11 and 99 are not wrapped in finish because their decoders test the reader
        // themselves and already return a Message.
        case 5: return decode_open_order(r);
        // The end marker has no content, but its version is still read, so that a frame cut off
        // after the id is found out.
        case 53: r.skip(1, "version"); return finish(r, id, OpenOrderEnd{});
        case 61: return finish(r, id, decode_position(r));
        case 62: r.skip(1, "version"); return finish(r, id, PositionEnd{});
        case 63: return finish(r, id, decode_account_summary(r));
        case 64: return finish(r, id, AccountSummaryEnd{decode_request_id_end(r)});
        case 94: return finish(r, id, decode_pnl(r));
        case 79: return finish(r, id, decode_symbol_samples(r));
        case 10: return finish(r, id, decode_contract_data(r));
        case 52: return finish(r, id, ContractDataEnd{decode_request_id_end(r)});
        case 11: return decode_execution(r);
        case 55: return finish(r, id, ExecutionEnd{decode_request_id_end(r)});
        case 59: return finish(r, id, decode_commission_report(r));
        case 1: return finish(r, id, decode_tick_price(r));
        case 2: return finish(r, id, decode_tick_size(r));
        case 46: return finish(r, id, decode_tick_string(r));
        case 58: return finish(r, id, decode_market_data_type(r));
        case 12: return finish(r, id, decode_depth_row(r, false));
        case 13: return finish(r, id, decode_depth_row(r, true));
        case 99: return decode_tick_by_tick(r);
        // An id without a decoder is not a failure: only the id is reported, and the rest of the
        // payload is not examined.
        default: return Unhandled{id};
    }
}

// The hello has no message id in front, so it cannot go through decode_message; the caller must
// know that this is the first frame.
std::optional<ServerHello> decode_server_hello(std::string_view payload) {
    FieldReader r(payload);
    ServerHello hello;
    hello.version = r.int32("server version");
    hello.connection_time = r.text("connection time");
    // Zero and negative versions are refused along with unreadable frames. The version is not
    // compared with kServerVersion here.
    if (!r.ok() || hello.version <= 0) return std::nullopt;
    return hello;
}

}  // namespace kestrel::tws
