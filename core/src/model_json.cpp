#include "model_json.h"

#include "debug_form.h"

#include <array>
#include <cstdint>
#include <limits>

namespace kestrel {

namespace dom = simdjson::dom;

namespace {

std::string_view type_name(dom::element v) {
    switch (v.type()) {
        case dom::element_type::ARRAY: return "array";
        case dom::element_type::OBJECT: return "object";
        case dom::element_type::INT64:
        case dom::element_type::UINT64: return "integer";
        case dom::element_type::DOUBLE: return "floating point";
        case dom::element_type::STRING: return "string";
        case dom::element_type::BOOL: return "boolean";
        case dom::element_type::NULL_VALUE: return "null";
    }
    return "value";
}

// A field reader gets a non-null value; its error says what was expected.
using ReadResult = std::expected<void, std::string>;

std::unexpected<std::string> expected_type(dom::element v, std::string_view what) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", type_name(v), what));
}

bool is_number(dom::element v) {
    auto t = v.type();
    return t == dom::element_type::INT64 || t == dom::element_type::UINT64 || t == dom::element_type::DOUBLE;
}

double number_value(dom::element v) {
    switch (v.type()) {
        case dom::element_type::INT64: return static_cast<double>(v.get_int64().value_unsafe());
        case dom::element_type::UINT64: return static_cast<double>(v.get_uint64().value_unsafe());
        default: return v.get_double().value_unsafe();
    }
}

ReadResult read_text(dom::element v, std::optional<std::string>& out) {
    std::string_view s;
    if (v.get_string().get(s)) return expected_type(v, "a string");
    out.emplace(s);
    return {};
}

// Ids the platform sends as strings or numbers alike.
ReadResult read_text_any(dom::element v, std::optional<std::string>& out) {
    out = json_to_text(v);
    return {};
}

ReadResult read_int64(dom::element v, std::optional<std::int64_t>& out) {
    if (v.type() == dom::element_type::UINT64) {
        return std::unexpected(fmt::format("integer {} out of range", v.get_uint64().value_unsafe()));
    }
    std::int64_t n;
    if (v.get_int64().get(n)) return expected_type(v, "an integer");
    out = n;
    return {};
}

ReadResult read_int32(dom::element v, std::optional<std::int32_t>& out) {
    std::optional<std::int64_t> wide;
    if (auto r = read_int64(v, wide); !r) return r;
    if (*wide < std::numeric_limits<std::int32_t>::min() ||
        *wide > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(fmt::format("integer {} out of range for i32", *wide));
    }
    out = static_cast<std::int32_t>(*wide);
    return {};
}

ReadResult read_bool(dom::element v, std::optional<bool>& out) {
    bool b;
    if (v.get_bool().get(b)) return expected_type(v, "a boolean");
    out = b;
    return {};
}

ReadResult read_float(dom::element v, std::optional<double>& out) {
    if (!is_number(v)) return expected_type(v, "a number");
    out = number_value(v);
    return {};
}

// Order figures arrive as numbers or, now and then, as something else; only a
// number counts and anything else leaves the field absent.
ReadResult read_float_lenient(dom::element v, std::optional<double>& out) {
    if (is_number(v)) out = number_value(v);
    return {};
}

ReadResult read_raw(dom::element v, std::optional<RawJson>& out) {
    out = RawJson{simdjson::minify(v)};
    return {};
}

ReadResult read_legs(dom::element v, std::optional<std::vector<OrderLeg>>& out) {
    auto legs = decode_list(v, decode_order_leg);
    if (!legs) return std::unexpected(legs.error().message);
    out = std::move(*legs);
    return {};
}

ReadResult read_position_key(dom::element v, std::optional<PositionKey>& out) {
    auto key = decode_position_key(v);
    if (!key) return std::unexpected(key.error().message);
    out = std::move(*key);
    return {};
}

ReadResult read_text_map(dom::element v, std::optional<std::map<std::string, std::string>>& out) {
    dom::object obj;
    if (v.get_object().get(obj)) return expected_type(v, "a map");
    std::map<std::string, std::string> map;
    for (auto field : obj) {
        std::string_view s;
        if (field.value.get_string().get(s)) return expected_type(field.value, "a string");
        map.insert_or_assign(std::string(field.key), std::string(s));
    }
    out = std::move(map);
    return {};
}

template <typename T>
struct JsonField {
    std::string_view key;
    ReadResult (*read)(dom::element, T&);
};

template <typename M>
struct member_of;
template <typename C, typename F>
struct member_of<F C::*> {
    using record = C;
};

template <auto Member, auto Read>
ReadResult assign(dom::element v, typename member_of<decltype(Member)>::record& rec) {
    return Read(v, rec.*Member);
}

template <typename T, std::size_t N>
Decoded<T> decode_object(dom::element json, const std::array<JsonField<T>, N>& fields,
                         std::string_view record_name) {
    static_assert(N <= 64, "seen-key mask holds 64 fields");
    dom::object obj;
    if (json.get_object().get(obj)) {
        return std::unexpected(BrokerError::json(
            fmt::format("invalid type: {}, expected struct {}", type_name(json), record_name)));
    }
    T out{};
    std::uint64_t seen = 0;
    for (auto field : obj) {
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].key != field.key) continue;
            if (seen & (std::uint64_t{1} << i)) {
                return std::unexpected(BrokerError::json(fmt::format("duplicate field `{}`", field.key)));
            }
            seen |= std::uint64_t{1} << i;
            if (!field.value.is_null()) {
                if (auto r = fields[i].read(field.value, out); !r) {
                    return std::unexpected(BrokerError::json(
                        fmt::format("{} at `{}` of {}", r.error(), field.key, record_name)));
                }
            }
            break;
        }
    }
    return out;
}

constexpr std::array<JsonField<OrderLeg>, 8> kOrderLegFields{{
    {"instrument", assign<&OrderLeg::instrument, read_text>},
    {"positionEffect", assign<&OrderLeg::position_effect, read_text>},
    {"price", assign<&OrderLeg::price, read_float_lenient>},
    {"legRatio", assign<&OrderLeg::leg_ratio, read_float_lenient>},
    {"quantity", assign<&OrderLeg::quantity, read_float_lenient>},
    {"filledQuantity", assign<&OrderLeg::filled_quantity, read_float_lenient>},
    {"remainingQuantity", assign<&OrderLeg::remaining_quantity, read_float_lenient>},
    {"averagePrice", assign<&OrderLeg::average_price, read_float_lenient>},
}};

constexpr std::array<JsonField<Order>, 28> kOrderFields{{
    {"account", assign<&Order::account, read_text>},
    {"orderId", assign<&Order::order_id, read_text_any>},
    {"orderCode", assign<&Order::order_code, read_text>},
    {"version", assign<&Order::version, read_int64>},
    {"clientOrderId", assign<&Order::client_order_id, read_text>},
    {"actionCode", assign<&Order::action_code, read_text>},
    {"legCount", assign<&Order::leg_count, read_int64>},
    {"type", assign<&Order::order_type, read_text>},
    {"instrument", assign<&Order::instrument, read_text>},
    {"status", assign<&Order::status, read_text>},
    {"finalStatus", assign<&Order::final_status, read_bool>},
    {"side", assign<&Order::side, read_text>},
    {"tif", assign<&Order::tif, read_text>},
    {"legs", assign<&Order::legs, read_legs>},
    {"issueTime", assign<&Order::issue_time, read_text>},
    {"transactionTime", assign<&Order::transaction_time, read_text>},
    {"orderChainId", assign<&Order::order_chain_id, read_text_any>},
    {"quantity", assign<&Order::quantity, read_float_lenient>},
    {"limitPrice", assign<&Order::limit_price, read_float_lenient>},
    {"averagePrice", assign<&Order::average_price, read_float_lenient>},
    {"filledQuantity", assign<&Order::filled_quantity, read_float_lenient>},
    {"remainingQuantity", assign<&Order::remaining_quantity, read_float_lenient>},
    {"rejectReason", assign<&Order::reject_reason, read_text>},
    {"timeInForce", assign<&Order::time_in_force, read_text>},
    {"instruments", assign<&Order::instruments, read_raw>},
    {"createdTime", assign<&Order::created_time, read_int64>},
    {"modifiedTime", assign<&Order::modified_time, read_int64>},
    {"lastFillTime", assign<&Order::last_fill_time, read_int64>},
}};

constexpr std::array<JsonField<PositionKey>, 2> kPositionKeyFields{{
    {"instrumentId", assign<&PositionKey::instrument_id, read_text_any>},
    {"positionCode", assign<&PositionKey::position_code, read_text>},
}};

constexpr std::array<JsonField<Position>, 14> kPositionFields{{
    {"uid", assign<&Position::uid, read_text>},
    {"accountId", assign<&Position::account_id, read_text>},
    {"positionKey", assign<&Position::position_key, read_position_key>},
    {"quantity", assign<&Position::quantity, read_float>},
    {"cost", assign<&Position::cost, read_float>},
    {"costBasis", assign<&Position::cost_basis, read_float>},
    {"openCost", assign<&Position::open_cost, read_float>},
    {"marginRate", assign<&Position::margin_rate, read_float>},
    {"time", assign<&Position::time, read_int64>},
    {"modifiedTime", assign<&Position::modified_time, read_int64>},
    {"userLogin", assign<&Position::user_login, read_text>},
    {"takeProfit", assign<&Position::take_profit, read_raw>},
    {"stopLoss", assign<&Position::stop_loss, read_raw>},
    {"symbol", assign<&Position::symbol, read_text>},
}};

constexpr std::array<JsonField<DxTradeSuggest>, 6> kSuggestFields{{
    {"id", assign<&DxTradeSuggest::id, read_text_any>},
    {"name", assign<&DxTradeSuggest::name, read_text>},
    {"description", assign<&DxTradeSuggest::description, read_text>},
    {"type", assign<&DxTradeSuggest::type, read_text>},
    {"exchange", assign<&DxTradeSuggest::exchange, read_text>},
    {"tickSize", assign<&DxTradeSuggest::tick_size, read_float>},
}};

constexpr std::array<JsonField<Instrument>, 17> kInstrumentFields{{
    {"id", assign<&Instrument::id, read_text_any>},
    {"symbol", assign<&Instrument::symbol, read_text>},
    {"description", assign<&Instrument::description, read_text>},
    {"type", assign<&Instrument::instrument_type, read_text>},
    {"subtype", assign<&Instrument::subtype, read_text>},
    {"currency", assign<&Instrument::currency, read_text>},
    {"currencyPrecision", assign<&Instrument::currency_precision, read_int32>},
    {"precision", assign<&Instrument::precision, read_int32>},
    {"pipsSize", assign<&Instrument::pips_size, read_float>},
    {"quantityIncrement", assign<&Instrument::quantity_increment, read_float>},
    {"quantityPrecision", assign<&Instrument::quantity_precision, read_int32>},
    {"priceIncrement", assign<&Instrument::price_increment, read_float>},
    {"lotSize", assign<&Instrument::lot_size, read_float>},
    {"multiplier", assign<&Instrument::multiplier, read_float>},
    {"open", assign<&Instrument::open, read_bool>},
    {"tradingHours", assign<&Instrument::trading_hours, read_text>},
    {"additionalFields", assign<&Instrument::additional_fields, read_text_map>},
}};

constexpr std::array<JsonField<AccountMetrics>, 12> kAccountMetricsFields{{
    {"availableFunds", assign<&AccountMetrics::available_funds, read_float>},
    {"openPl", assign<&AccountMetrics::open_pl, read_float>},
    {"equity", assign<&AccountMetrics::equity, read_float>},
    {"initialMargin", assign<&AccountMetrics::initial_margin, read_float>},
    {"maintenanceMargin", assign<&AccountMetrics::maintenance_margin, read_float>},
    {"netLiquidation", assign<&AccountMetrics::net_liquidation, read_float>},
    {"cashWithoutLoan", assign<&AccountMetrics::cash_without_loan, read_float>},
    {"stockBuyingPower", assign<&AccountMetrics::stock_buying_power, read_float>},
    {"settledFunds", assign<&AccountMetrics::settled_funds, read_float>},
    {"dayClosedPl", assign<&AccountMetrics::day_closed_pl, read_float>},
    {"dayNetPl", assign<&AccountMetrics::day_net_pl, read_float>},
    {"dayOpenPl", assign<&AccountMetrics::day_open_pl, read_float>},
}};

}  // namespace

Decoded<Order> decode_order(dom::element json) { return decode_object(json, kOrderFields, "Order"); }
Decoded<OrderLeg> decode_order_leg(dom::element json) {
    return decode_object(json, kOrderLegFields, "OrderLeg");
}
Decoded<Position> decode_position(dom::element json) {
    return decode_object(json, kPositionFields, "Position");
}
Decoded<PositionKey> decode_position_key(dom::element json) {
    return decode_object(json, kPositionKeyFields, "PositionKey");
}
Decoded<Instrument> decode_instrument(dom::element json) {
    return decode_object(json, kInstrumentFields, "Instrument");
}
Decoded<DxTradeSuggest> decode_suggest(dom::element json) {
    auto out = decode_object(json, kSuggestFields, "DxTradeSuggest");
    // Unlike other records, a null id is kept, as the empty text.
    dom::element id;
    if (out && json.at_key("id").get(id) == simdjson::SUCCESS && id.is_null()) out->id = "";
    return out;
}
Decoded<AccountMetrics> decode_account_metrics(dom::element json) {
    return decode_object(json, kAccountMetricsFields, "AccountMetrics");
}

std::string json_to_text(dom::element json) {
    switch (json.type()) {
        case dom::element_type::NULL_VALUE: return {};
        case dom::element_type::STRING: return std::string(json.get_string().value_unsafe());
        case dom::element_type::INT64: return std::to_string(json.get_int64().value_unsafe());
        case dom::element_type::UINT64: return std::to_string(json.get_uint64().value_unsafe());
        case dom::element_type::DOUBLE: return float_text(json.get_double().value_unsafe());
        default: return simdjson::minify(json);
    }
}

namespace {

using ojson = nlohmann::ordered_json;

template <typename T>
ojson or_null(const std::optional<T>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}

ojson leg_to_json(const OrderLeg& leg) {
    ojson j = ojson::object();
    j.emplace("instrument", or_null(leg.instrument));
    j.emplace("positionEffect", or_null(leg.position_effect));
    j.emplace("price", or_null(leg.price));
    j.emplace("legRatio", or_null(leg.leg_ratio));
    j.emplace("quantity", or_null(leg.quantity));
    j.emplace("filledQuantity", or_null(leg.filled_quantity));
    j.emplace("remainingQuantity", or_null(leg.remaining_quantity));
    j.emplace("averagePrice", or_null(leg.average_price));
    return j;
}

}  // namespace

ojson order_to_json(const Order& o) {
    ojson legs = nullptr;
    if (o.legs) {
        legs = ojson::array();
        for (const auto& leg : *o.legs) legs.push_back(leg_to_json(leg));
    }
    ojson j = ojson::object();
    j.emplace("account", or_null(o.account));
    j.emplace("orderId", or_null(o.order_id));
    j.emplace("orderCode", or_null(o.order_code));
    j.emplace("version", or_null(o.version));
    j.emplace("clientOrderId", or_null(o.client_order_id));
    j.emplace("actionCode", or_null(o.action_code));
    j.emplace("legCount", or_null(o.leg_count));
    j.emplace("type", or_null(o.order_type));
    j.emplace("instrument", or_null(o.instrument));
    j.emplace("status", or_null(o.status));
    j.emplace("finalStatus", or_null(o.final_status));
    j.emplace("side", or_null(o.side));
    j.emplace("tif", or_null(o.tif));
    j.emplace("legs", std::move(legs));
    j.emplace("issueTime", or_null(o.issue_time));
    j.emplace("transactionTime", or_null(o.transaction_time));
    j.emplace("orderChainId", or_null(o.order_chain_id));
    j.emplace("quantity", or_null(o.quantity));
    j.emplace("limitPrice", or_null(o.limit_price));
    j.emplace("averagePrice", or_null(o.average_price));
    j.emplace("filledQuantity", or_null(o.filled_quantity));
    j.emplace("remainingQuantity", or_null(o.remaining_quantity));
    j.emplace("rejectReason", or_null(o.reject_reason));
    j.emplace("timeInForce", or_null(o.time_in_force));
    return j;
}

std::string order_to_json_text(const Order& order) {
    try {
        // Text fields from TWS are raw bytes; a stray invalid byte becomes
        // U+FFFD rather than costing the whole raw copy.
        return compact_json(order_to_json(order));
    } catch (const std::exception&) {
        return {};
    }
}

std::string compact_json(const nlohmann::ordered_json& json) {
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrel
