/*
 * Builds the messages a TWS gateway sends, each as a string of fields in wire order. Apart from
 * the hello, a message opens with its number, and the client tells fields apart by position alone,
 * so adding or dropping one shifts all that follow. Prices go through java_double() and names and
 * error texts through java_escape() to match a Java sender. Most messages are written field by
 * field, but open_order() patches a copy of a recorded template. Nothing is kept between calls
 * except that parsed template.
 */
#include "gateway_messages.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "tws/wire.h"

namespace kestrel::sim::gateway {

using tws::FieldWriter;

namespace {

// The largest double as Java prints it, which stands for "no value" on this wire.
constexpr std::string_view kUnsetDouble = "1.7976931348623157E308";
constexpr std::string_view kUnsetInt = "2147483647";

// An openOrder for a SMART stock order exactly as a real gateway lays it out
// (136 fields, '|' for each NUL); the fields we own are filled in below.
constexpr std::string_view kOpenOrderTemplate =
    "5|1001|265598|AAPL|STK||0|?||SMART|USD|AAPL|NMS|BUY|10|LMT|150.25|0.0|DAY||DU111111||0||2001|880000003|0|0|0||"
    "880000003.0/DU111111/10||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|"
    "2147483647|2147483647|||0||IB|0|0||0|0|Submitted|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308||||||0|0|0|None|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|0||||0|1|0|0|0|||0||100|0.02|||";

// Splits at each bar and keeps empty fields, since they hold the positions of the ones behind
// them: "5||7|" gives "5", "" and "7".
std::vector<std::string> template_fields() {
    std::vector<std::string> fields;
    std::string_view rest = kOpenOrderTemplate;
    while (!rest.empty()) {
        auto bar = rest.find('|');
        fields.emplace_back(rest.substr(0, bar));
        // The template must end with a bar: without one, bar + 1 wraps to 0, nothing is removed
        // and the loop never ends.
        rest.remove_prefix(bar + 1);
    }
    return fields;
}

std::string join_fields(const std::vector<std::string>& fields) {
    FieldWriter w;
    for (const auto& f : fields) w.text(f);
    return w.take();
}

std::string quantity(double q) { return tws::format_double(q); }

}  // namespace

// Writes a double the way Java's string conversion does, so whole prices keep a decimal.
std::string java_double(double value) {
    // Catches positive infinity along with the largest double; both go out as unset.
    if (value >= std::numeric_limits<double>::max()) return std::string(kUnsetDouble);
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    // 150 becomes "150.0". From ten million up Java switches to exponents, so those values are
    // left to the code below.
    if (value == std::trunc(value) && std::abs(value) < 1e7) return fmt::format("{:.1f}", value);
    std::string s = tws::format_double(value);
    // Java writes exponents as "1.0E-4".
    if (auto e = s.find('e'); e != std::string::npos) {
        // A text of "1e+20" becomes "1.0E20": the plus sign goes and a bare mantissa gains ".0",
        // while "2.5e-7" only has its letter changed.
        std::string mantissa = s.substr(0, e);
        std::string exponent = s.substr(e + 1);
        if (!exponent.empty() && exponent.front() == '+') exponent.erase(0, 1);
        if (mantissa.find('.') == std::string::npos) mantissa += ".0";
        s = mantissa + "E" + exponent;
    }
    return s;
}

std::string java_escape(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        std::uint32_t cp = len == 1 ? 0xFFFD : c & (0x7F >> len);
        // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
        for (int k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<std::size_t>(len);
        // Java strings hold such characters as a surrogate pair: U+1F600 less 0x10000 is 0xF600,
        // whose upper bits give d83d and lower ten bits de00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
        } else {
            out += fmt::format("\\u{:04x}", cp);
        }
    }
    return out;
}

// The handshake answer has no message number; the version comes first.
std::string server_hello(int version, const std::string& connection_time) {
    return FieldWriter().integer(version).text(connection_time).take();
}

// All accounts share one field, separated by commas, so an empty list still sends that field,
// empty.
std::string managed_accounts(const std::vector<std::string>& accounts) {
    return FieldWriter().integer(15).integer(1).text(fmt::format("{}", fmt::join(accounts, ","))).take();
}

std::string next_valid_id(int order_id) { return FieldWriter().integer(9).integer(1).integer(order_id).take(); }

// The text may quote names from outside ASCII, hence the escaping. The blank at the end is a field
// of its own and has to stay.
std::string error(int id, int code, const std::string& text) {
    return FieldWriter().integer(4).integer(2).integer(id).integer(code).text(java_escape(text)).blank().take();
}

std::string open_order(const SimOrder& o, const Instrument& inst) {
    // Parsed on the first call only; each order then changes its own copy, so values of one order
    // never leak into the next.
    static const std::vector<std::string> base = template_fields();
    std::vector<std::string> f = base;
    // Fields are numbered from 1, the message number being field 1, so set(2, ...) writes f[1].
    // The index is not checked and must stay within the template's 136 fields.
    auto set = [&](int field, std::string value) { f[static_cast<std::size_t>(field - 1)] = std::move(value); };
    set(2, std::to_string(o.order_id));
    set(3, std::to_string(inst.con_id));
    set(4, o.symbol);
    set(12, o.symbol);
    set(14, o.action);
    set(15, quantity(o.quantity));
    set(16, o.order_type);
    set(17, o.limit_price ? java_double(*o.limit_price) : "0.0");
    // A trailing stop's aux price is its trailing amount; its stop is the trail stop price.
    const bool trail = o.order_type == "TRAIL";
    // A TRAIL order with amount 0.5 and stop 149.5 sends 0.5 in field 18 and 149.5 in field 75; a
    // plain stop at 149.5 sends it in field 18.
    const std::optional<double> aux = trail ? o.trail_amount : o.stop_price;
    set(18, aux ? java_double(*aux) : "0.0");
    set(19, o.tif);
    set(20, o.oca_group);
    // Type 0 means none was given, and the template's 3 stays in place.
    if (o.oca_type) set(55, std::to_string(o.oca_type));
    set(59, std::to_string(o.parent_id));
    // Fields 75 and 76 are empty in the template and stay so for other order types and for values
    // not set.
    if (trail && o.stop_price) set(75, java_double(*o.stop_price));
    if (trail && o.trail_percent) set(76, java_double(*o.trail_percent));
    set(21, o.account);
    set(24, o.order_ref);
    set(25, std::to_string(o.client_id));
    set(26, std::to_string(o.perm_id));
    set(31, fmt::format("{}.0/{}/{}", o.perm_id, o.account, quantity(o.quantity)));
    set(95, o.status);
    return join_fields(f);
}

// Describes the order as it stands at the call, so a fill must be booked on it first for the
// filled, remaining and average figures to include it.
std::string order_status(const SimOrder& o) {
    return FieldWriter()
        .integer(3).integer(o.order_id).text(o.status).text(quantity(o.filled)).text(quantity(o.remaining()))
        .text(java_double(o.avg_fill_price)).integer(o.perm_id).integer(0).text(java_double(o.last_fill_price))
        .integer(o.client_id).blank().text(java_double(0))
        .take();
}

std::string open_order_end() { return FieldWriter().integer(53).integer(1).take(); }

// Only the primary exchange is taken from inst; the contract id and symbol come from the position,
// so the two must belong together.
std::string position(const SimPosition& p, const Instrument& inst) {
    return FieldWriter()
        .integer(61).integer(3).text(p.account).integer(p.con_id).text(p.symbol).text("STK").blank()
        .text(java_double(0)).blank(2).text(inst.primary_exchange).text("USD").text(p.symbol).text("NMS")
        .text(quantity(p.quantity)).text(java_double(p.average_cost))
        .take();
}

std::string position_end() { return FieldWriter().integer(62).integer(1).take(); }

// The value is sent as the row's own text, without number formatting here.
std::string account_summary(int req_id, const SummaryRow& row) {
    return FieldWriter().integer(63).integer(1).integer(req_id).text(row.account).text(row.tag).text(row.value)
        .text(row.currency).take();
}

std::string account_summary_end(int req_id) { return FieldWriter().integer(64).integer(1).integer(req_id).take(); }

std::string pnl(int req_id, const PnlFigures& f) {
    // A missing figure goes out as unset rather than 0.0, which the client would take for a real
    // result of zero.
    auto opt = [](const std::optional<double>& v) { return v ? java_double(*v) : std::string(kUnsetDouble); };
    return FieldWriter().integer(94).integer(req_id).text(java_double(f.daily)).text(opt(f.unrealized))
        .text(opt(f.realized)).take();
}

std::string symbol_samples(int req_id, const std::vector<Instrument>& matches) {
    FieldWriter w;
    // The client reads exactly this many entries, so the count must match the loop; with no
    // matches it is 0 and nothing follows.
    w.integer(79).integer(req_id).integer(static_cast<long long>(matches.size()));
    for (const auto& i : matches) {
        w.integer(i.con_id).text(i.symbol).text("STK").text(i.primary_exchange).text("USD");
        // The 3 counts the type names right behind it and has to change with them.
        w.integer(3).text("CFD").text("OPT").text("WAR");
        w.text(java_escape(i.long_name)).blank();
    }
    return w.take();
}

std::string contract_data(int req_id, const Instrument& i) {
    constexpr std::string_view kHours = "{0}:0400-{0}:2000;{1}:0400-{1}:2000;{2}:CLOSED";
    constexpr std::string_view kLiquid = "{0}:0930-{0}:1600;{1}:0930-{1}:1600;{2}:CLOSED";
    // Fixed days, so the trading hours do not follow the clock. The first two get hours with the
    // day repeated at start and end, and the third is marked closed.
    const std::string d0 = "20250324", d1 = "20250325", d2 = "20250329";
    // Counts written before lists must match them, as the 1 before the ISIN pair does. That
    // identifier is made from the contract id padded to ten digits: 265598 gives US0000265598.
    return FieldWriter()
        .integer(10).integer(req_id).text(i.symbol).text("STK").blank().text(java_double(0)).blank()
        .text("SMART").text("USD").text(i.symbol).text("NMS").text("NMS").integer(i.con_id)
        .text(tws::format_double(i.min_tick)).blank().text("ACTIVETIM,AD,ALERT,ALLOC,LMT,MKT,MOC,STP,TRAIL,WHATIF")
        .text(fmt::format("SMART,AMEX,NYSE,{},ARCA,BATS,IEX", i.primary_exchange)).integer(1).integer(0)
        .text(java_escape(i.long_name)).text(i.primary_exchange).blank().text(i.industry).text(i.industry)
        .text(i.industry).text("US/Eastern")
        .text(fmt::format(fmt::runtime(kHours), d0, d1, d2)).text(fmt::format(fmt::runtime(kLiquid), d0, d1, d2))
        .blank(2).integer(1).text("ISIN").text(fmt::format("US{:010d}", i.con_id)).integer(1).blank(2)
        .text("26,26,26,26,26,26,26").blank().text(i.stock_type).text("0.0001").text("0.0001").text("100")
        .take();
}

std::string contract_data_end(int req_id) { return FieldWriter().integer(52).integer(1).integer(req_id).take(); }

// Quantity and price are those of this fill, but the filled total and average are the order's at
// the time of the call. A fill of 4 after one of 6 shows 4 and 10; an older fill sent again later
// shows the newer total. An action other than BUY is reported as sold.
std::string exec_details(const SimOrder& o, const Fill& fill, const Instrument& inst, int req_id) {
    return FieldWriter()
        .integer(11).integer(req_id).integer(o.order_id).integer(inst.con_id).text(o.symbol).text("STK").blank()
        .text(java_double(0)).blank(2).text("SMART").text("USD").text(o.symbol).text("NMS").text(fill.exec_id)
        .text(fill.time).text(o.account).text(inst.primary_exchange).text(o.action == "BUY" ? "BOT" : "SLD")
        .text(quantity(fill.quantity)).text(java_double(fill.price)).integer(o.perm_id).integer(o.client_id)
        .integer(0).text(quantity(o.filled)).text(java_double(o.avg_fill_price)).text(o.order_ref).blank(2)
        .blank().text("2")
        .take();
}

std::string exec_details_end(int req_id) { return FieldWriter().integer(55).integer(1).integer(req_id).take(); }

// Carries the same execution id as exec_details(), by which the client joins the two. A fill
// without a realized result sends the unset value.
std::string commission_report(const Fill& fill) {
    return FieldWriter().integer(59).integer(1).text(fill.exec_id).text(java_double(fill.commission)).text("USD")
        .text(fill.realized ? java_double(*fill.realized) : std::string(kUnsetDouble)).text(kUnsetDouble).blank().take();
}

std::string tick_req_params(int req_id, double min_tick) {
    return FieldWriter().integer(81).integer(req_id).text(java_double(min_tick)).text("a6").integer(3).take();
}

std::string market_data_type(int req_id, int type) {
    return FieldWriter().integer(58).integer(1).integer(req_id).integer(type).take();
}

// Carries a price together with its size; tick_size() is for a size that changes alone.
std::string tick_price(int req_id, int tick_type, double price, double size, int attributes) {
    return FieldWriter().integer(1).integer(6).integer(req_id).integer(tick_type).text(java_double(price))
        .text(quantity(size)).integer(attributes).take();
}

std::string tick_size(int req_id, int tick_type, double size) {
    return FieldWriter().integer(2).integer(6).integer(req_id).integer(tick_type).text(quantity(size)).take();
}

// The value goes out as given, without java_escape().
std::string tick_string(int req_id, int tick_type, const std::string& value) {
    return FieldWriter().integer(46).integer(6).integer(req_id).integer(tick_type).text(value).take();
}

// Position and operation refer to the rows the client already holds, so changes must be sent in
// the order they happened or its book goes wrong.
std::string depth_row(int req_id, int position, const std::string& market_maker, int operation, int side,
                      double price, double size) {
    return FieldWriter().integer(13).integer(1).integer(req_id).integer(position).text(market_maker)
        .integer(operation).integer(side).text(java_double(price)).text(quantity(size)).flag(true).take();
}

// The time is written unchanged, so its unit is the caller's to get right.
std::string trade(int req_id, long long time, double price, double size, const std::string& exchange) {
    return FieldWriter().integer(99).integer(req_id).integer(2).integer(time).text(java_double(price))
        .text(quantity(size)).integer(0).text(exchange).blank().take();
}

}  // namespace kestrel::sim::gateway
