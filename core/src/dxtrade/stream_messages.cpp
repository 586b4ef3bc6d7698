/*
 * Turns one text from the WebSocket stream into typed StreamMessage values, and those into
 * BrokerEvent values. decode_stream_text splits the text into parts and parses each with a
 * per-thread simdjson parser; read_envelope finds the type, account id and body, and
 * decode_envelope picks a body decoder from kMessageTypes by that type. Many body decoders fill
 * wire records through the Wire<R>::fields tables, while others call decoders from elsewhere or
 * look members up directly. A body that its decoder turns down becomes Unknown, not an error.
 * Envelopes hold views into the parser's buffers, so each one must be decoded into owned data
 * before the next parse on that thread.
 */
#include "dxtrade/stream_messages.h"

#include "debug_log.h"
#include "model_json.h"

#include <date/date.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace kestrel::dxtrade {

namespace dom = simdjson::dom;
namespace sm = stream_message;

namespace {

// ---- Wire records that only pass through ------------------------------------

struct QuoteWire {
    // Optional so that a quote without a symbol still decodes: quotes_message can then skip that
    // one entry instead of losing the whole list.
    std::optional<std::string> symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> mark_price;
    std::optional<std::int64_t> date;
};

struct TradeWire {
    std::optional<std::string> symbol;
    std::optional<double> last;
    std::optional<std::int64_t> volume;
    std::optional<std::int64_t> quantity;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> last_direction;
};

// The five prices go through read_lenient_number, so the text "NaN" leaves them absent, while the
// two counts must be plain JSON integers or null.
struct SummaryWire {
    std::optional<std::string> symbol;
    std::optional<double> day_high;
    std::optional<double> day_low;
    std::optional<double> day_open;
    std::optional<double> day_close_price;
    std::optional<double> prev_day_close;
    std::optional<std::int64_t> open_interest;
    std::optional<std::int64_t> quantity;
};

// The optional lets a null or missing value decode; account_metrics_message then turns the message
// down, because it has nothing to report without metrics.
struct AccountMetricsBody {
    std::optional<AccountMetrics> all_metrics;
};

struct ShortLocateDestinationsBody {
    std::vector<std::string> destination_codes;
};

// Apart from order_id, a missing key leaves the initial value here, and locate_request_from reads
// those zeros as "not given": no offer quantity means no quote, and no created time means the
// current time.
struct ShortLocateOrderWire {
    std::int64_t order_id = 0;
    std::string account_id;
    std::string account_code;
    std::int64_t created_time = 0;
    std::string state;
    std::string symbol;
    std::int64_t requested_quantity = 0;
    std::int64_t offer_quantity = 0;
    std::int64_t filled_quantity = 0;
    double offer_price = 0;
    double fill_price = 0;
    double total_price = 0;
    std::string provider;
    // Used as a point in time in milliseconds since the epoch, not as a duration; a value below 1
    // gives an empty expiry text.
    std::int64_t expires_in = 0;
    std::optional<std::string> reject_reason;
};

// Shared by four message types that fill different subsets, so no key is required here. The one
// real demand, an id or a request id, is checked in locate_update_message.
struct ShortLocateUpdateBody {
    std::optional<std::string> id;
    std::optional<std::string> request_id;
    std::optional<std::string> symbol;
    std::optional<std::int64_t> requested_quantity;
    std::optional<std::int64_t> quantity;
    std::optional<std::string> destination;
    std::optional<std::string> status;
    std::optional<std::int64_t> available_quantity;
    // Stands in for the rate per share when rate_per_share is absent.
    std::optional<double> rate;
    std::optional<double> rate_per_share;
    std::optional<double> total_cost;
    // Already text, passed on as sent, and preferred over expiration_time, which is in
    // milliseconds and has to be formatted.
    std::optional<std::string> expires_at;
    std::optional<std::int64_t> expiration_time;
    std::optional<std::int64_t> created_time;
    std::optional<std::string> message;
};

struct DefaultRoutesBody {
    std::map<std::string, std::map<std::string, std::string>> default_routes;
};

struct UserSettingsBody {
    std::map<std::string, std::string> settings;
};

// ---- Reading wire records ----------------------------------------------------
// Strict: a value of the wrong JSON type fails the whole body, and so does a
// repeated key or a missing required one. Only optional fields let null through.

template <typename R>
struct WireField {
    // Compared byte for byte with the JSON key, so case matters.
    std::string_view key;
    // A plain function pointer, which lets the field tables be constexpr; the member it writes is
    // fixed by a template argument, not captured.
    bool (*read)(dom::element, R&);
    bool required;
};

// Wire<R>::fields lists the keys of record R in positional order.
template <typename R>
struct Wire;

// These two traits let read_value tell lists and string-keyed maps apart at compile time. They
// match the containers with their default allocator and ordering only.
template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};
template <typename T>
struct is_text_map : std::false_type {};
template <typename V>
struct is_text_map<std::map<std::string, V>> : std::true_type {};

// Any JSON number; integers convert as a cast would.
bool number_of(dom::element v, double& out) { return v.get_double().get(out) == simdjson::SUCCESS; }

// Flattened: simdjson's get_int64 left out of line costs a stall per read.
[[gnu::flatten]] bool integer_of(dom::element v, std::int64_t& out) {
    // Integers beyond 64 bits or with a fraction are parsed as other types.
    if (v.type() != dom::element_type::INT64) return false;
    // The type check above has already ruled out an error here, so the unchecked read holds only
    // as long as that check comes first.
    out = v.get_int64().value_unsafe();
    return true;
}

// Declared ahead of its definition because read_value and read_record call each other: a record
// holds values, and a value may be a list of records.
template <typename R, std::size_t N>
bool read_record(dom::element json, R& out, const std::array<WireField<R>, N>& fields);

// The C++ type of the target picks the reader at compile time. It stops at the first mismatch and
// may leave out half filled, so a caller that gets false must discard the whole target.
template <typename T>
bool read_value(dom::element v, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        std::string_view s;
        // simdjson's get returns an error code, where nonzero means failure. A true condition here
        // is therefore the wrong-type case, and the same pattern recurs throughout.
        if (v.get_string().get(s)) return false;
        out.assign(s);
        return true;
    } else if constexpr (std::is_same_v<T, double>) {
        return number_of(v, out);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return integer_of(v, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        return !v.get_bool().get(out);
    } else if constexpr (is_vector<T>::value) {
        dom::array array;
        if (v.get_array().get(array)) return false;
        out.clear();
        // Grown as elements decode: the array's length alone is the peer's to choose.
        for (dom::element item : array) {
            // The new element is constructed first and then filled in place, so keys it lacks keep
            // the initial values of its type.
            if (!read_value(item, out.emplace_back())) return false;
        }
        return true;
    } else if constexpr (is_text_map<T>::value) {
        dom::object object;
        if (v.get_object().get(object)) return false;
        for (auto field : object) {
            // Every entry is read into a fresh value, so a repeated key replaces the earlier one
            // and does not merge with it: {"A":{"x":"1"},"A":{"y":"2"}} ends as A holding just y.
            // This differs from records, where a repeated known key fails.
            typename T::mapped_type value{};
            if (!read_value(field.value, value)) return false;
            out.insert_or_assign(std::string(field.key), std::move(value));
        }
        return true;
    } else if constexpr (std::is_same_v<T, AccountMetrics>) {
        // AccountMetrics has a decoder of its own, so this branch must stay ahead of the fallback,
        // which would look for a Wire<AccountMetrics> table.
        auto metrics = decode_account_metrics(v);
        if (!metrics) return false;
        out = std::move(*metrics);
        return true;
    } else {
        // Whatever is left is taken for a record; a type without a Wire specialization stops the
        // build here instead of failing at run time.
        return read_record(v, out, Wire<T>::fields);
    }
}

template <typename T>
bool read_optional(dom::element v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    // The optional is engaged before the read, so after a failure it holds a partial value.
    // Callers pass the false on, and the record is dropped with it.
    return read_value(v, out.emplace());
}

// Any JSON value, kept as its text.
bool read_any_text(dom::element v, std::string& out) {
    // Accepts every JSON type, null included, so a required key read this way fails only when it
    // is missing.
    out = json_to_text(v);
    return true;
}

// Day prices may come as numbers, as "NaN", or as decimal text.
bool read_lenient_number(dom::element v, std::optional<double>& out) {
    // Null succeeds without touching out, which is still empty in a newly made record; "NaN" below
    // takes the same way out.
    if (v.is_null()) return true;
    if (double d; number_of(v, d)) {
        out = d;
        return true;
    }
    std::string_view s;
    if (v.get_string().get(s)) return false;
    if (s == "NaN" || s == "nan") return true;
    // std::from_chars does not accept a leading plus, so "+1.5" has to lose it before it can be
    // read as 1.5.
    if (s.starts_with('+')) s.remove_prefix(1);
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The number must use up the whole text: "12.5" passes, while "12.5x", an empty string and a
    // value out of range such as "1e999" fail the field and with it the body.
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    out = d;
    return true;
}

// Takes a pointer-to-member type apart to find the record it belongs to, so a table row names just
// the member and the record type follows from it.
template <typename M>
struct member_of;
template <typename C, typename F>
struct member_of<F C::*> {
    using record = C;
};
template <auto Member>
using record_of = typename member_of<decltype(Member)>::record;

// Missing or null: the field stays absent.
template <auto Member>
constexpr WireField<record_of<Member>> optional_key(std::string_view key) {
    // The lambda captures nothing, as Member is a template argument, and so converts to the
    // function pointer in WireField.
    return {key, [](dom::element v, record_of<Member>& r) { return read_optional(v, r.*Member); }, false};
}

// Missing: the field keeps its initial value. Null is a type error.
template <auto Member>
constexpr WireField<record_of<Member>> default_key(std::string_view key) {
    return {key, [](dom::element v, record_of<Member>& r) { return read_value(v, r.*Member); }, false};
}

// Missing fails the record in read_record's final check; null fails earlier, because read_value is
// used and not read_optional.
template <auto Member>
constexpr WireField<record_of<Member>> required_key(std::string_view key) {
    return {key, [](dom::element v, record_of<Member>& r) { return read_value(v, r.*Member); }, true};
}

// For members that need their own reader. Read receives the member itself, so for an optional
// member it also decides what null means.
template <auto Member, auto Read>
constexpr WireField<record_of<Member>> own_key(std::string_view key, bool required) {
    return {key, [](dom::element v, record_of<Member>& r) { return Read(v, r.*Member); }, required};
}

// A record comes as an object, or as an array read in key order; elements an
// array does not reach count as missing keys.
template <typename R, std::size_t N>
bool read_record(dom::element json, R& out, const std::array<WireField<R>, N>& fields) {
    // Each field owns one bit of seen, and a shift by 64 or more would be undefined.
    static_assert(N <= 64, "seen-key mask holds 64 fields");
    std::uint64_t seen = 0;
    dom::object object;
    dom::array array;
    if (!json.get_object().get(object)) {
        for (auto field : object) {
            // A key that matches no field falls through this loop and is ignored, so new keys in
            // an object do no harm. In the array form, by contrast, extra elements fail.
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != field.key) continue;
                const std::uint64_t bit = std::uint64_t{1} << i;
                // Fails even when both values are equal; this runs before the read, so the second
                // value never overwrites the first.
                if (seen & bit) return false;
                seen |= bit;
                if (!fields[i].read(field.value, out)) return false;
                break;
            }
        }
    } else if (!json.get_array().get(array)) {
        std::size_t i = 0;
        for (dom::element item : array) {
            // Checked before the index and the shift below: for a record of five fields, a sixth
            // element ends the read here.
            if (i == N) return false;
            seen |= std::uint64_t{1} << i;
            if (!fields[i].read(item, out)) return false;
            ++i;
        }
    } else {
        return false;
    }
    // Example with LadderExchangeWire, where exchangeCode is bit 0 and required and size is bit 1:
    // ["X"] leaves seen at binary 01 and passes with size untouched, while {"size":5} leaves it at
    // 10 and fails.
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].required && !(seen & (std::uint64_t{1} << i))) return false;
    }
    return true;
}

// The row order is part of the format: ["ABC",1.5,1.6] sets symbol, bid and ask, and leaves the
// rest absent. Inserting or moving a row in any of these tables changes how arrays decode, though
// objects are unaffected.
template <>
struct Wire<QuoteWire> {
    static constexpr std::array<WireField<QuoteWire>, 5> fields{{
        optional_key<&QuoteWire::symbol>("symbol"),
        optional_key<&QuoteWire::bid>("bid"),
        optional_key<&QuoteWire::ask>("ask"),
        optional_key<&QuoteWire::mark_price>("markPrice"),
        optional_key<&QuoteWire::date>("date"),
    }};
};

template <>
struct Wire<TradeWire> {
    static constexpr std::array<WireField<TradeWire>, 6> fields{{
        optional_key<&TradeWire::symbol>("symbol"),
        optional_key<&TradeWire::last>("last"),
        optional_key<&TradeWire::volume>("volume"),
        optional_key<&TradeWire::quantity>("quantity"),
        optional_key<&TradeWire::time>("time"),
        optional_key<&TradeWire::last_direction>("lastDirection"),
    }};
};

// The prices use own_key with required set to false, since a plain optional_key would fail the
// whole list on a price sent as text.
template <>
struct Wire<SummaryWire> {
    static constexpr std::array<WireField<SummaryWire>, 8> fields{{
        optional_key<&SummaryWire::symbol>("symbol"),
        own_key<&SummaryWire::day_high, read_lenient_number>("dayHigh", false),
        own_key<&SummaryWire::day_low, read_lenient_number>("dayLow", false),
        own_key<&SummaryWire::day_open, read_lenient_number>("dayOpen", false),
        own_key<&SummaryWire::day_close_price, read_lenient_number>("dayClosePrice", false),
        own_key<&SummaryWire::prev_day_close, read_lenient_number>("prevDayClose", false),
        optional_key<&SummaryWire::open_interest>("openInterest"),
        optional_key<&SummaryWire::quantity>("quantity"),
    }};
};

// The id may come as any JSON type and is kept as text; it is the one key whose absence fails the
// account.
template <>
struct Wire<DxTradeAccount> {
    static constexpr std::array<WireField<DxTradeAccount>, 6> fields{{
        own_key<&DxTradeAccount::id, read_any_text>("id", true),
        optional_key<&DxTradeAccount::account_code>("accountCode"),
        optional_key<&DxTradeAccount::paper_money>("paperMoney"),
        optional_key<&DxTradeAccount::cash_type>("cashType"),
        optional_key<&DxTradeAccount::trade_asset_types>("tradeAssetTypes"),
        optional_key<&DxTradeAccount::currency>("currency"),
    }};
};

// The current account may be null or missing. The list may be missing, which leaves it empty, but
// a null list fails the body.
template <>
struct Wire<AccountsBody> {
    static constexpr std::array<WireField<AccountsBody>, 2> fields{{
        optional_key<&AccountsBody::current_account>("currentAccount"),
        default_key<&AccountsBody::available_accounts>("availableAccounts"),
    }};
};

template <>
struct Wire<AccountMetricsBody> {
    static constexpr std::array<WireField<AccountMetricsBody>, 1> fields{{
        optional_key<&AccountMetricsBody::all_metrics>("allMetrics"),
    }};
};

template <>
struct Wire<ShortLocateDestinationsBody> {
    static constexpr std::array<WireField<ShortLocateDestinationsBody>, 1> fields{{
        default_key<&ShortLocateDestinationsBody::destination_codes>("destinationCodes"),
    }};
};

// Null is accepted for rejectReason alone; any other key sent as null fails this order, and with
// it the whole list it came in.
template <>
struct Wire<ShortLocateOrderWire> {
    using W = ShortLocateOrderWire;
    static constexpr std::array<WireField<W>, 15> fields{{
        required_key<&W::order_id>("orderId"),
        default_key<&W::account_id>("accountId"),
        default_key<&W::account_code>("accountCode"),
        default_key<&W::created_time>("createdTime"),
        default_key<&W::state>("state"),
        default_key<&W::symbol>("symbol"),
        default_key<&W::requested_quantity>("requestedQuantity"),
        default_key<&W::offer_quantity>("offerQuantity"),
        default_key<&W::filled_quantity>("filledQuantity"),
        default_key<&W::offer_price>("offerPrice"),
        default_key<&W::fill_price>("fillPrice"),
        default_key<&W::total_price>("totalPrice"),
        default_key<&W::provider>("provider"),
        default_key<&W::expires_in>("expiresIn"),
        optional_key<&W::reject_reason>("rejectReason"),
    }};
};

// An empty object decodes against this table, so the check for an id has to come after the read.
template <>
struct Wire<ShortLocateUpdateBody> {
    using W = ShortLocateUpdateBody;
    static constexpr std::array<WireField<W>, 15> fields{{
        optional_key<&W::id>("id"),
        optional_key<&W::request_id>("requestId"),
        optional_key<&W::symbol>("symbol"),
        optional_key<&W::requested_quantity>("requestedQuantity"),
        optional_key<&W::quantity>("quantity"),
        optional_key<&W::destination>("destination"),
        optional_key<&W::status>("status"),
        optional_key<&W::available_quantity>("availableQuantity"),
        optional_key<&W::rate>("rate"),
        optional_key<&W::rate_per_share>("ratePerShare"),
        optional_key<&W::total_cost>("totalCost"),
        optional_key<&W::expires_at>("expiresAt"),
        optional_key<&W::expiration_time>("expirationTime"),
        optional_key<&W::created_time>("createdTime"),
        optional_key<&W::message>("message"),
    }};
};

// Being required, a missing key makes the message Unknown instead of reporting an empty set of
// routes.
template <>
struct Wire<DefaultRoutesBody> {
    static constexpr std::array<WireField<DefaultRoutesBody>, 1> fields{{
        required_key<&DefaultRoutesBody::default_routes>("defaultRoutes"),
    }};
};

// Values must be JSON strings: a single number or boolean among the settings fails the whole body.
template <>
struct Wire<UserSettingsBody> {
    static constexpr std::array<WireField<UserSettingsBody>, 1> fields{{
        required_key<&UserSettingsBody::settings>("settings"),
    }};
};

// modelFilter is required because to_broker_events decides by it whether the book is passed on.
template <>
struct Wire<LadderSymbolWire> {
    static constexpr std::array<WireField<LadderSymbolWire>, 2> fields{{
        required_key<&LadderSymbolWire::symbol>("symbol"),
        required_key<&LadderSymbolWire::model_filter>("modelFilter"),
    }};
};

template <>
struct Wire<LadderExchangeWire> {
    static constexpr std::array<WireField<LadderExchangeWire>, 2> fields{{
        required_key<&LadderExchangeWire::exchange_code>("exchangeCode"),
        default_key<&LadderExchangeWire::size>("size"),
    }};
};

template <>
struct Wire<LadderLevelWire> {
    static constexpr std::array<WireField<LadderLevelWire>, 3> fields{{
        required_key<&LadderLevelWire::price>("price"),
        required_key<&LadderLevelWire::size>("size"),
        default_key<&LadderLevelWire::market_makers>("marketMakerTOs"),
    }};
};

// A side that is missing reads as an empty side, so a one-sided book still decodes.
template <>
struct Wire<LadderBookWire> {
    static constexpr std::array<WireField<LadderBookWire>, 3> fields{{
        required_key<&LadderBookWire::order_book_symbol>("orderBookSymbol"),
        default_key<&LadderBookWire::bids>("bids"),
        default_key<&LadderBookWire::asks>("asks"),
    }};
};

// Here exchangeCode may be null or missing, and reaches the event as an empty string.
template <>
struct Wire<TimeAndSaleEntryWire> {
    static constexpr std::array<WireField<TimeAndSaleEntryWire>, 5> fields{{
        required_key<&TimeAndSaleEntryWire::time>("time"),
        optional_key<&TimeAndSaleEntryWire::exchange_code>("exchangeCode"),
        required_key<&TimeAndSaleEntryWire::price>("price"),
        required_key<&TimeAndSaleEntryWire::size>("size"),
        optional_key<&TimeAndSaleEntryWire::type>("type"),
    }};
};

// A symbol without a list decodes and later produces no events.
template <>
struct Wire<TimeAndSaleSymbolWire> {
    static constexpr std::array<WireField<TimeAndSaleSymbolWire>, 2> fields{{
        required_key<&TimeAndSaleSymbolWire::symbol>("symbol"),
        default_key<&TimeAndSaleSymbolWire::list>("list"),
    }};
};

// The body read as T; nothing when it is absent or does not decode.
template <typename T>
std::optional<T> read_body(const WsEnvelope& envelope) {
    if (!envelope.body) return std::nullopt;
    // The record is built inside the optional and filled there, which avoids a move once it is
    // read. A body of JSON null gets this far and then fails in read_value for the record and list
    // types used here.
    std::optional<T> out(std::in_place);
    if (!read_value(*envelope.body, *out)) return std::nullopt;
    return out;
}

// A member as a generic JSON object reads it: a repeated key keeps its last value.
std::optional<dom::element> last_member(dom::element json, std::string_view key) {
    dom::object object;
    if (json.get_object().get(object)) return std::nullopt;
    std::optional<dom::element> found;
    // Runs to the end even after a match so that a later duplicate wins: {"a":1,"a":2} gives 2,
    // where simdjson's at_key would give the first.
    for (auto field : object) {
        if (field.key == key) found = field.value;
    }
    return found;
}

// A missing member, a value of another type and an empty string look the same to the caller. The
// view points into the parser's buffers and must be copied before the next parse.
std::string_view string_or_empty(std::optional<dom::element> v) {
    std::string_view s;
    if (!v || v->get_string().get(s)) return {};
    return s;
}

// Stands in for a creation time the message does not give, so decoding the same text twice can
// give different results.
std::string now_text() {
    using namespace std::chrono;
    return utc_millis_text(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// ---- Message bodies ------------------------------------------------------------

using BodyDecoder = std::optional<StreamMessage> (*)(const WsEnvelope&, const std::string& account_id);

// Takes the unnamed account id just to fit BodyDecoder; the metrics, orders and positions decoders
// are the ones that use it.
std::optional<StreamMessage> accounts_message(const WsEnvelope& e, const std::string&) {
    auto body = read_body<AccountsBody>(e);
    if (!body) return std::nullopt;
    return sm::Accounts{std::move(*body)};
}

// The body is not decoded: only its own "accountId" counts, never the envelope's.
std::optional<StreamMessage> account_switched_message(const WsEnvelope& e, const std::string&) {
    // This decoder does not turn a message down: a missing body, or an id that is not a string,
    // gives AccountSwitched with an empty id.
    std::string_view id = e.body ? string_or_empty(last_member(*e.body, "accountId")) : std::string_view{};
    return sm::AccountSwitched{std::string(id)};
}

// The account id comes from the envelope, as the body record does not carry one.
std::optional<StreamMessage> account_metrics_message(const WsEnvelope& e, const std::string& account_id) {
    auto body = read_body<AccountMetricsBody>(e);
    if (!body || !body->all_metrics) return std::nullopt;
    return sm::AccountMetrics{account_id, std::move(*body->all_metrics)};
}

// The first key, in byte order, of an order's "instruments" object.
std::optional<std::string_view> first_instrument_key(dom::element order) {
    dom::element instruments;
    dom::object object;
    if (order.at_key("instruments").get(instruments) || instruments.get_object().get(object)) return std::nullopt;
    std::optional<std::string_view> first;
    for (auto field : object) {
        // Compares the keys byte by byte, so the result does not depend on the order sent:
        // {"B":{},"A":{}} gives "A".
        if (!first || field.key < *first) first = field.key;
    }
    return first;
}

// Fills what the platform leaves implicit; a field that is present stays as sent.
void complete_order(Order& order, dom::element json, const std::string& account_id) {
    // An empty envelope id is not copied, so the account stays absent instead of becoming an empty
    // string.
    if (!order.account && !account_id.empty()) order.account = account_id;
    if (!order.instrument && order.instruments) {
        if (auto key = first_instrument_key(json)) order.instrument.emplace(*key);
    }
    // The sign of the quantity carries the side: 5 and 0 give "BUY", -5 gives "SELL". The quantity
    // itself keeps its sign.
    if (!order.side && order.quantity) order.side = *order.quantity >= 0 ? "BUY" : "SELL";
    if (!order.tif) order.tif = order.time_in_force;
    if (!order.issue_time && order.created_time) order.issue_time = utc_millis_text(*order.created_time);
    // The last fill takes precedence over the last change; with neither, the time stays absent.
    if (!order.transaction_time) {
        if (order.last_fill_time) {
            order.transaction_time = utc_millis_text(*order.last_fill_time);
        } else if (order.modified_time) {
            order.transaction_time = utc_millis_text(*order.modified_time);
        }
    }
}

std::optional<StreamMessage> orders_message(const WsEnvelope& e, const std::string& account_id) {
    if (!e.body) return std::nullopt;
    auto orders = decode_order_list(*e.body);
    if (!orders) return std::nullopt;
    std::size_t i = 0;
    // Relies on decode_order_list succeeding only for an array and returning one order per element
    // in the same order. If it ever skipped an element, the orders after it would be completed
    // from the wrong JSON and the index would no longer line up.
    const dom::array array = e.body->get_array().value_unsafe();
    for (dom::element json : array) complete_order((*orders)[i++], json, account_id);
    return sm::Orders{account_id, std::move(*orders)};
}

std::optional<StreamMessage> positions_message(const WsEnvelope& e, const std::string& account_id) {
    if (!e.body) return std::nullopt;
    auto positions = decode_list(*e.body, decode_position);
    if (!positions) return std::nullopt;
    return sm::Positions{account_id, std::move(*positions)};
}

std::optional<StreamMessage> instruments_message(const WsEnvelope& e, const std::string&) {
    if (!e.body) return std::nullopt;
    auto instruments = decode_list(*e.body, decode_instrument);
    if (!instruments) return std::nullopt;
    return sm::Instruments{std::move(*instruments)};
}

// A quote or trade without a symbol is dropped; its neighbours stay.
std::optional<StreamMessage> quotes_message(const WsEnvelope& e, const std::string&) {
    auto body = read_body<std::vector<QuoteWire>>(e);
    if (!body) return std::nullopt;
    sm::Quotes out;
    out.quotes.reserve(body->size());
    for (auto& q : *body) {
        if (!q.symbol) continue;
        // The fourth slot holds markPrice here and the last traded price in trades_message, so a
        // reader of PriceQuote sees one price field fed from both streams.
        out.quotes.push_back(PriceQuote{std::move(*q.symbol), q.bid, q.ask, q.mark_price, q.date, std::nullopt});
    }
    return out;
}

std::optional<StreamMessage> trades_message(const WsEnvelope& e, const std::string&) {
    auto body = read_body<std::vector<TradeWire>>(e);
    if (!body) return std::nullopt;
    sm::Trades out;
    out.quotes.reserve(body->size());
    for (auto& t : *body) {
        if (!t.symbol) continue;
        // Trades bring no bid or ask. Both stay absent and not zero, so they cannot be taken for
        // real prices.
        out.quotes.push_back(
            PriceQuote{std::move(*t.symbol), std::nullopt, std::nullopt, t.last, t.time, t.volume});
    }
    return out;
}

// Checked for shape only: no summary field reaches a quote.
std::optional<StreamMessage> summaries_message(const WsEnvelope& e, const std::string&) {
    // A body of the wrong shape still becomes Unknown, which keeps it visible; a good one gives an
    // empty Summaries that produces no event.
    if (!read_body<std::vector<SummaryWire>>(e)) return std::nullopt;
    return sm::Summaries{};
}

std::optional<StreamMessage> destinations_message(const WsEnvelope& e, const std::string&) {
    auto body = read_body<ShortLocateDestinationsBody>(e);
    if (!body) return std::nullopt;
    return sm::ShortLocateDestinations{std::move(body->destination_codes)};
}

struct StatusWord {
    std::string_view word;
    ShortLocateStatus status;
};

// Anything not listed is Pending.
ShortLocateStatus status_from(std::string_view word, std::span<const StatusWord> table) {
    // The match is exact, including case, so "filled" would come out as Pending.
    for (const auto& w : table) {
        if (w.word == word) return w.status;
    }
    return ShortLocateStatus::Pending;
}

// States of SHORT_LOCATE_ORDER. An accepted offer and a filled one share one status, so the two
// cannot be told apart afterwards.
constexpr StatusWord kLocateOrderStates[] = {
    {"PRICE_INQUIRED", ShortLocateStatus::Pending},       {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
    {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted}, {"LOCATE_FILLED", ShortLocateStatus::Accepted},
    {"REJECTED", ShortLocateStatus::Failed},              {"EXPIRED", ShortLocateStatus::Expired},
};

// Words of the four update messages. A refusal by the user ("DECLINED", "REJECTED_BY_USER") is
// kept apart from a plain "REJECTED", which counts as a failure.
constexpr StatusWord kLocateUpdateStatuses[] = {
    {"PENDING", ShortLocateStatus::Pending},    {"SUBMITTED", ShortLocateStatus::Pending},
    {"PROCESSING", ShortLocateStatus::Pending}, {"QUOTED", ShortLocateStatus::Quoted},
    {"OFFER", ShortLocateStatus::Quoted},       {"AVAILABLE", ShortLocateStatus::Quoted},
    {"ACCEPTED", ShortLocateStatus::Accepted},  {"FILLED", ShortLocateStatus::Accepted},
    {"CONFIRMED", ShortLocateStatus::Accepted}, {"DECLINED", ShortLocateStatus::Declined},
    {"REJECTED_BY_USER", ShortLocateStatus::Declined}, {"EXPIRED", ShortLocateStatus::Expired},
    {"TIMEOUT", ShortLocateStatus::Expired},    {"FAILED", ShortLocateStatus::Failed},
    {"REJECTED", ShortLocateStatus::Failed},    {"ERROR", ShortLocateStatus::Failed},
};

ShortLocateRequest locate_request_from(ShortLocateOrderWire&& w) {
    ShortLocateRequest r;
    r.id = std::to_string(w.order_id);
    r.symbol = std::move(w.symbol);
    r.requested_quantity = w.requested_quantity;
    r.destination = std::move(w.provider);
    r.status = status_from(w.state, kLocateOrderStates);
    // Zero is the initial value and means no offer has come yet, so the request carries no quote.
    // An offer of 100 at 0.02 with a total of 2 gives the quote {100, 0.02, 2}; the total is taken
    // as sent, not computed.
    if (w.offer_quantity >= 1) {
        r.quote = ShortLocateQuote{w.offer_quantity, w.offer_price, w.total_price,
                                   w.expires_in >= 1 ? utc_millis_text(w.expires_in) : std::string()};
    }
    r.created_at = w.created_time >= 1 ? utc_millis_text(w.created_time) : now_text();
    return r;
}

std::optional<StreamMessage> locate_orders_message(const WsEnvelope& e, const std::string&) {
    auto body = read_body<std::vector<ShortLocateOrderWire>>(e);
    if (!body) return std::nullopt;
    sm::ShortLocateOrders out;
    out.requests.reserve(body->size());
    for (auto& w : *body) out.requests.push_back(locate_request_from(std::move(w)));
    return out;
}

std::optional<StreamMessage> locate_update_message(const WsEnvelope& e, const std::string&) {
    auto body = read_body<ShortLocateUpdateBody>(e);
    if (!body) return std::nullopt;
    auto& b = *body;
    // Without either id the update cannot be tied to a request, so it is turned down and ends as
    // Unknown.
    if (!b.id && !b.request_id) return std::nullopt;
    ShortLocateRequest r;
    // Both arms name existing strings, so the choice is itself a reference and the move takes the
    // string without a copy. The id wins when both are present.
    r.id = std::move(b.id ? *b.id : *b.request_id);
    r.symbol = b.symbol.value_or("");
    r.destination = b.destination.value_or("");
    // Falls back from the requested quantity to the plain quantity, then to 0.
    r.requested_quantity = b.requested_quantity.value_or(b.quantity.value_or(0));
    r.status = b.status ? status_from(*b.status, kLocateUpdateStatuses) : ShortLocateStatus::Pending;
    // Any one of these three makes a quote; a total cost or an expiry alone does not.
    if (b.available_quantity || b.rate || b.rate_per_share) {
        ShortLocateQuote q;
        // This must follow the line that sets requested_quantity, its fallback. With 200 requested
        // and just a rate of 0.05, the quote has 200 available at 0.05 per share and a total cost
        // of 200 * 0.05 = 10.
        q.available_quantity = b.available_quantity.value_or(r.requested_quantity);
        q.rate_per_share = b.rate_per_share.value_or(b.rate.value_or(0));
        q.total_cost = b.total_cost.value_or(static_cast<double>(q.available_quantity) * q.rate_per_share);
        if (b.expires_at) {
            q.expires_at = std::move(*b.expires_at);
        } else if (b.expiration_time) {
            q.expires_at = utc_millis_text(*b.expiration_time);
        }
        r.quote = std::move(q);
    }
    r.created_at = b.created_time ? utc_millis_text(*b.created_time) : now_text();
    return sm::ShortLocateUpdate{std::move(r)};
}

std::optional<StreamMessage> default_routes_message(const WsEnvelope& e, const std::string&) {
    auto body = read_body<DefaultRoutesBody>(e);
    if (!body) return std::nullopt;
    return sm::DefaultRoutes{std::move(body->default_routes)};
}

std::optional<StreamMessage> user_settings_message(const WsEnvelope& e, const std::string&) {
    auto body = read_body<UserSettingsBody>(e);
    if (!body) return std::nullopt;
    return sm::UserSettings{std::move(body->settings)};
}

// Books of every model filter are kept here; the choice among them is made in to_broker_events.
std::optional<StreamMessage> ladder_message(const WsEnvelope& e, const std::string&) {
    auto body = read_body<std::vector<LadderBookWire>>(e);
    if (!body) return std::nullopt;
    return sm::Ladder{std::move(*body)};
}

std::optional<StreamMessage> time_and_sale_message(const WsEnvelope& e, const std::string&) {
    auto body = read_body<std::vector<TimeAndSaleSymbolWire>>(e);
    if (!body) return std::nullopt;
    return sm::TimeAndSale{std::move(*body)};
}

// Rejected orders in the trade log; each is reported on standard error as it
// is found. One without a reason carries nothing worth showing and is dropped.
std::optional<StreamMessage> rejections_message(const WsEnvelope& e, const std::string&) {
    dom::array items;
    if (!e.body || e.body->get_array().get(items)) return std::nullopt;
    sm::OrderRejectReasons out;
    for (dom::element item : items) {
        // An element that does not fit is skipped, not treated as an error, because one list may
        // mix rejections with other notices.
        if (string_or_empty(last_member(item, "messageCategory")) != "TRADE_LOG") continue;
        auto params = last_member(item, "parametersTO");
        if (!params || !params->is_object()) continue;
        if (string_or_empty(last_member(*params, "orderStatus")) != "REJECTED") continue;
        std::string_view reason = string_or_empty(last_member(*params, "rejectReason"));
        std::string_view symbol = string_or_empty(last_member(*params, "symbol"));
        auto key = last_member(*params, "orderKey");
        // orderKey counts only when it is a string; a number or an object there falls back to
        // orderCode. An empty orderKey string is kept as it is.
        std::string_view code =
            key && key->is_string() ? string_or_empty(key) : string_or_empty(last_member(*params, "orderCode"));
        if (reason.empty()) continue;
        eprintln("[ws] ORDER REJECTED: symbol={} reason={}", symbol, reason);
        out.rejections.push_back(OrderRejection{std::string(code), std::string(symbol), std::string(reason)});
    }
    // With no rejection found the message is turned down, so decode_envelope returns it as Unknown
    // with its type and body instead of as an empty list.
    if (out.rejections.empty()) return std::nullopt;
    return out;
}

struct MessageType {
    std::string_view type;
    BodyDecoder decode;
};

// Searched from the top with an exact match. A row that introduces a new StreamMessage alternative
// also needs a branch in to_broker_events and a name in kind_name, at the position the alternative
// has in the variant.
constexpr MessageType kMessageTypes[] = {
    {"ACCOUNTS", accounts_message},
    {"ACCOUNT_SWITCHED", account_switched_message},
    {"ACCOUNT_METRICS", account_metrics_message},
    {"ORDERS", orders_message},
    {"POSITIONS", positions_message},
    {"QUOTE", quotes_message},
    {"TRADE", trades_message},
    {"SUMMARY", summaries_message},
    {"SHORT_LOCATE_DESTINATIONS", destinations_message},
    {"SHORT_LOCATE_ORDER", locate_orders_message},
    {"SHORT_LOCATE_UPDATE", locate_update_message},
    {"SHORT_LOCATE_QUOTE", locate_update_message},
    {"SHORT_LOCATE_STATUS", locate_update_message},
    {"SHORT_LOCATE_REQUEST", locate_update_message},
    {"INSTRUMENTS", instruments_message},
    {"VADO_DEFAULT_BROKERAGE_ROUTING", default_routes_message},
    {"USER_SETTINGS", user_settings_message},
    {"LADDER", ladder_message},
    {"TIME_AND_SALE", time_and_sale_message},
    {"MESSAGE", rejections_message},
};

// ---- Text framing --------------------------------------------------------------

// Deeper nesting fails the part. simdjson does not count an empty innermost
// container as a level, so this admits every document of 128 levels.
constexpr std::size_t kMaxJsonDepth = 129;

// Buffers grown past this are let go once a smaller text follows: one large
// message (a full order list) would otherwise keep them for the session.
constexpr std::size_t kKeptParserCapacity = 64 * 1024;

// The depth limit is set through allocate, so a parser made any other way would not apply
// kMaxJsonDepth. The starting capacity is small and grows with the first larger text.
dom::parser new_stream_parser() {
    dom::parser p;
    // On failure the first parse reports the lack of memory.
    [[maybe_unused]] auto error = p.allocate(simdjson::SIMDJSON_PADDING * 64, kMaxJsonDepth);
    return p;
}

// A parse overwrites the buffers that earlier elements and string views point into, so nothing
// obtained from this parser may be kept past the next parse on the same thread.
dom::parser& stream_parser() {
    // One per thread, so its buffers are reused from message to message.
    thread_local dom::parser parser = new_stream_parser();
    return parser;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for empty text as well.
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// The Atmosphere tracking id: 36 characters of hexadecimal digits and "-".
bool is_tracking_id(std::string_view s) {
    // The length is checked first, which rejects nearly every JSON message without a scan. Where
    // the dashes stand is not checked.
    if (s.size() != 36) return false;
    for (char c : s) {
        bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

// UTF-8 continuation bytes have the bit form 10xxxxxx, so the top two bits alone identify them.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// UTF-16 code units of UTF-8 text: one per character, two from U+10000 up
// (whose lead byte is 0xF0 or above). Continuation bytes count nothing.
std::uint64_t utf16_units(std::string_view s) {
    std::uint64_t units = 0;
    std::size_t i = 0;
    auto count_byte = [&units](char ch) {
        auto c = static_cast<unsigned char>(ch);
        // Each byte is judged by itself. The two bytes C3 A9 count 1 + 0 = 1, the three bytes E2
        // 82 AC count 1, and F0 9F 98 80 counts 2 for its lead byte and nothing for the rest.
        units += (c & 0xC0) != 0x80;
        units += c >= 0xF0;
    };
    // Messages are mostly ASCII: 64 bytes at a time while no byte has its high bit.
    for (; i + 64 <= s.size(); i += 64) {
#if defined(__SSE2__)
        // The text starts at any address, so the load has to be the unaligned kind.
        auto block = [&s, i](std::size_t at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + at));
        };
        const bool ascii =
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(block(0), block(16)), _mm_or_si128(block(32), block(48)))) == 0;
#else
        // The same test without SSE2: eight words are merged, and one mask then shows whether any
        // of the 64 bytes has its high bit set.
        constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
        std::uint64_t any = 0;
        for (std::size_t at = 0; at < 64; at += 8) {
            std::uint64_t w;
            // Copying through memcpy avoids a misaligned read and an aliasing violation.
            std::memcpy(&w, s.data() + i + at, 8);
            any |= w;
        }
        const bool ascii = (any & kHighBits) == 0;
#endif
        if (ascii) {
            units += 64;
            continue;
        }
        // A character cut by the edge of a block still counts correctly, since its lead byte and
        // its continuation bytes are counted independently.
        for (std::size_t j = 0; j < 64; ++j) count_byte(s[i + j]);
    }
    for (; i < s.size(); ++i) count_byte(s[i]);
    return units;
}

// Half-open byte offsets, relative to whichever text they were measured in; decode has to shift
// them before it passes them on.
struct Span {
    std::size_t begin;
    std::size_t end;
};

// The message of the "<length>|<message>" unit at `at`, by its length in
// UTF-16 code units; nothing when there is no such prefix or the length does
// not end on a character inside the text.
std::optional<Span> length_prefixed(std::string_view text, std::size_t at) {
    std::size_t bar = at;
    std::uint64_t length = 0;
    while (bar < text.size() && is_digit(text[bar])) {
        // Stops before length * 10 + 9 could exceed 64 bits, so a long run of digits is turned
        // down and does not wrap to a small length.
        if (length > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(text[bar] - '0');
        ++bar;
    }
    // Turns down text with no digits, digits that run to the end, and digits followed by anything
    // but a bar. "0|" passes and gives an empty message.
    if (bar == at || bar == text.size() || text[bar] != '|') return std::nullopt;
    const std::size_t begin = bar + 1;
    std::size_t end = begin;
    std::uint64_t counted = 0;
    // Each character takes at least one byte per code unit, so the bytes still
    // missing are at least the units still missing.
    while (counted < length) {
        // Example: length 3 over C3 A9 E2 82 AC 61. The first pass takes three bytes, counts 2
        // units and skips on to offset 5; the second takes the last byte, counts 3 in all and ends
        // at 6.
        const std::uint64_t missing = length - counted;
        // A length that claims more units than there are bytes left cannot be met, and this also
        // keeps end within the text.
        if (missing > text.size() - end) return std::nullopt;
        counted += utf16_units(text.substr(end, missing));
        end += missing;
        while (end < text.size() && is_continuation(text[end])) ++end;
    }
    // With length 1 before a four-byte character, the lead byte alone counts 2, so counted passes
    // length and the unit is turned down.
    if (counted != length) return std::nullopt;  // ends inside a surrogate pair
    return Span{begin, end};
}

// Gathers the result of one text. decode follows the length prefixes as far as they hold, then
// hands the rest to decode_split and does not return to lengths. Messages already decoded stay in
// out either way.
struct TextDecoder {
    dom::parser& parser;
    DecodedText out;

    // False when the part is not exactly one JSON document.
    bool decode_json(std::string_view part) {
        dom::element json;
        // simdjson copies the text into a padded buffer of its own where needed, so a part may end
        // anywhere inside a larger text.
        if (parser.parse(part.data(), part.size()).get(json)) return false;
        // Valid JSON that is no envelope is dropped without marking the text unreadable. The
        // envelope is decoded right here because the next parse would invalidate it.
        if (auto envelope = read_envelope(json)) out.messages.push_back(decode_envelope(*envelope));
        return true;
    }

    // The split rule: every "|" ends a part, and each part stands alone.
    // `known_bad` is a part already found not to be JSON.
    void decode_split(std::string_view text, Span known_bad) {
        std::size_t begin = 0;
        // Uses <= so that text ending in a bar yields one last empty part, which is skipped; begin
        // then becomes size + 1 and the loop ends.
        while (begin <= text.size()) {
            std::size_t bar = text.find('|', begin);
            if (bar == std::string_view::npos) bar = text.size();
            std::string_view part = text.substr(begin, bar - begin);
            if (part.empty() || all_digits(part)) {
                // a length prefix, or nothing
            } else if (!out.tracking_id && is_tracking_id(part)) {
                out.tracking_id.emplace(part);
            } else if (begin == known_bad.begin && bar == known_bad.end) {
                // Saves a second parse that would fail again. When the failed message itself
                // contains a bar, no part has these bounds and its pieces are tried one by one.
                out.unreadable = true;
            } else if (!decode_json(part)) {
                out.unreadable = true;
            }
            begin = bar + 1;
        }
    }

    // Lengths come first because a message may contain "|" itself, where a plain split would cut
    // it. In 5|["A"]5|["B"] the units end at 7 and 14, and both messages are decoded.
    void decode(std::string_view text) {
        std::size_t at = 0;
        // Matches no part in decode_split, because no offset in a text reaches npos.
        Span bad{std::string_view::npos, std::string_view::npos};
        while (at < text.size()) {
            auto unit = length_prefixed(text, at);
            if (!unit) break;
            std::string_view message = text.substr(unit->begin, unit->end - unit->begin);
            if (is_tracking_id(message)) {
                // A second one is no JSON either, and is skipped like one.
                if (!out.tracking_id) out.tracking_id.emplace(message);
            } else if (!decode_json(message)) {
                // decode_split receives the text from at onwards, so the offsets are made relative
                // to it: a unit at 10 whose message spans 12 to 20 becomes 2 to 10.
                bad = Span{unit->begin - at, unit->end - at};
                break;
            }
            at = unit->end;
        }
        if (at < text.size()) decode_split(text.substr(at), bad);
    }
};

}  // namespace

// ---- Public operations -------------------------------------------------------------

std::optional<WsEnvelope> read_envelope(dom::element json) {
    // Nothing is copied: type is a view and the other two are elements, so the envelope is valid
    // only until its parser is used again.
    WsEnvelope envelope;
    dom::object object;
    dom::array array;
    if (!json.get_object().get(object)) {
        bool has_type = false;
        for (auto field : object) {
            if (field.key == "type") {
                if (has_type || field.value.get_string().get(envelope.type)) return std::nullopt;
                has_type = true;
            } else if (field.key == "accountId") {
                // A null still counts as present, so a second accountId after a null one is a
                // repeat and fails the envelope. The body key works the same way.
                if (envelope.account_id) return std::nullopt;
                envelope.account_id = field.value;
            } else if (field.key == "body") {
                if (envelope.body) return std::nullopt;
                envelope.body = field.value;
            }
        }
        // Only the type is needed to build an envelope; an absent account id or body is left for
        // the body decoders to judge.
        if (!has_type) return std::nullopt;
        return envelope;
    }
    if (!json.get_array().get(array)) {
        // The array form is [type, accountId, body], with the later elements optional. An empty
        // array or a fourth element fails.
        std::size_t i = 0;
        for (dom::element item : array) {
            switch (i++) {
                case 0:
                    if (item.get_string().get(envelope.type)) return std::nullopt;
                    break;
                case 1: envelope.account_id = item; break;
                case 2: envelope.body = item; break;
                default: return std::nullopt;
            }
        }
        if (i == 0) return std::nullopt;
        return envelope;
    }
    return std::nullopt;
}

// Gives a message for every envelope. A type not in the table and a body its decoder turns down
// both end at the last line as Unknown, with the body kept as compact text for inspection.
StreamMessage decode_envelope(const WsEnvelope& envelope) {
    const std::string account_id = envelope.account_id ? json_to_text(*envelope.account_id) : std::string();
    for (const auto& t : kMessageTypes) {
        if (t.type != envelope.type) continue;
        if (auto message = t.decode(envelope, account_id)) return std::move(*message);
        // The type has been found, so the remaining rows are not tried after its decoder fails.
        break;
    }
    return sm::Unknown{std::string(envelope.type), envelope.body ? simdjson::minify(*envelope.body) : "null"};
}

DecodedText decode_stream_text(std::string_view text) {
    dom::parser& parser = stream_parser();
    // Large texts in a row keep the buffers: each still costs one parse.
    if (parser.capacity() > kKeptParserCapacity && text.size() <= kKeptParserCapacity) parser = new_stream_parser();
    // The decoder refers to the thread's parser, so it must be created after the parser may have
    // been replaced above, and must not outlive this call.
    TextDecoder decoder{parser, {}};
    decoder.decode(text);
    // A member is not moved from implicitly on return, so without std::move the whole result would
    // be copied.
    return std::move(decoder.out);
}

// Frees the buffers of the calling thread alone, since each thread has its own parser; the
// replacement keeps the depth limit.
void release_stream_parser() { stream_parser() = new_stream_parser(); }

namespace {

Account to_account(DxTradeAccount&& a) {
    return Account{std::move(a.id),       std::move(a.account_code), std::move(a.cash_type),
                   std::move(a.trade_asset_types), std::move(a.currency), a.paper_money};
}

// The maker list starts empty and is then filled entry by entry, moving each exchange code out of
// the wire level, which is used up by this.
DepthLevel to_depth_level(LadderLevelWire&& level) {
    DepthLevel out{level.price, level.size, {}};
    out.market_makers.reserve(level.market_makers.size());
    for (auto& mm : level.market_makers) out.market_makers.push_back({std::move(mm.exchange_code), mm.size});
    return out;
}

std::vector<DepthLevel> to_depth_levels(std::vector<LadderLevelWire>&& levels) {
    std::vector<DepthLevel> out;
    out.reserve(levels.size());
    for (auto& level : levels) out.push_back(to_depth_level(std::move(level)));
    return out;
}

// Joins the lambdas into one visitor for std::visit. The visitor below has no catch-all branch, so
// a new StreamMessage alternative should show up as a build error there.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

// Takes the message by value and moves its contents into the events, so a caller that still needs
// the message has to pass a copy. The result may be empty, as for Summaries and Unknown, or hold
// many events in the order received.
std::vector<BrokerEvent> to_broker_events(StreamMessage message) {
    namespace be = broker_event;
    std::vector<BrokerEvent> events;
    auto price_updates = [&events](std::vector<PriceQuote>& quotes) {
        events.reserve(quotes.size());
        for (auto& q : quotes) events.emplace_back(be::PriceUpdate{std::move(q)});
    };
    std::visit(
        overloaded{
            [&](sm::Accounts& m) {
                be::Accounts e;
                e.accounts.reserve(m.body.available_accounts.size());
                for (auto& a : m.body.available_accounts) e.accounts.push_back(to_account(std::move(a)));
                // Without a current account in the body, the event's current stays unset; it is
                // not guessed from the list.
                if (m.body.current_account) e.current = to_account(std::move(*m.body.current_account));
                events.emplace_back(std::move(e));
            },
            [&](sm::AccountSwitched& m) { events.emplace_back(std::move(m)); },
            [&](sm::AccountMetrics& m) {
                events.emplace_back(be::AccountMetrics{std::move(m.metrics), std::move(m.account_id)});
            },
            [&](sm::Orders& m) { events.emplace_back(std::move(m)); },
            [&](sm::Positions& m) { events.emplace_back(std::move(m)); },
            [&](sm::Instruments& m) { events.emplace_back(std::move(m)); },
            [&](sm::Quotes& m) { price_updates(m.quotes); },
            [&](sm::Trades& m) { price_updates(m.quotes); },
            [&](sm::Summaries&) {},
            [&](sm::ShortLocateDestinations& m) {
                events.emplace_back(be::ShortLocateDestinations{std::move(m.codes)});
            },
            [&](sm::ShortLocateUpdate& m) { events.emplace_back(std::move(m)); },
            [&](sm::ShortLocateOrders& m) {
                events.reserve(m.requests.size());
                // A list of orders becomes one event per request, the same kind a single update
                // gives, so consumers handle both alike.
                for (auto& r : m.requests) events.emplace_back(be::ShortLocateUpdate{std::move(r)});
            },
            [&](sm::DefaultRoutes& m) { events.emplace_back(std::move(m)); },
            [&](sm::UserSettings& m) { events.emplace_back(std::move(m)); },
            [&](sm::Ladder& m) {
                // Only the order book proper is shown; other model filters are dropped.
                for (auto& book : m.books) {
                    if (book.order_book_symbol.model_filter != "ORDER") continue;
                    events.emplace_back(DepthUpdate{std::move(book.order_book_symbol.symbol),
                                                    to_depth_levels(std::move(book.bids)),
                                                    to_depth_levels(std::move(book.asks))});
                }
            },
            [&](sm::TimeAndSale& m) {
                for (auto& symbol : m.symbols) {
                    for (auto& entry : symbol.list) {
                        // The symbol is copied, not moved, because every entry in its list needs
                        // it.
                        events.emplace_back(TimeAndSaleUpdate{symbol.symbol, entry.exchange_code.value_or(""),
                                                              entry.time, entry.price, entry.size});
                    }
                }
            },
            [&](sm::OrderRejectReasons& m) {
                events.reserve(m.rejections.size());
                for (auto& r : m.rejections) events.emplace_back(std::move(r));
            },
            [&](sm::Unknown&) {},
        },
        message);
    return events;
}

std::string_view kind_name(const StreamMessage& message) {
    // Indexed by the variant's position, so the names must follow the order of the StreamMessage
    // alternatives. The array takes its size from the variant, and a forgotten last name would
    // compile and come out empty.
    static constexpr std::array<std::string_view, std::variant_size_v<StreamMessage>> kNames{
        "Accounts",    "AccountSwitched", "AccountMetrics",          "Orders",
        "Positions",   "Instruments",     "Quotes",                  "Trades",
        "Summaries",   "ShortLocateDestinations", "ShortLocateUpdate", "ShortLocateOrders",
        "DefaultRoutes", "UserSettings",  "Ladder",                  "TimeAndSale",
        "OrderRejectReasons", "Unknown",
    };
    // Returns the type from the stream itself, which says more than "Unknown". This view borrows
    // from message and must not outlive it.
    if (const auto* unknown = std::get_if<sm::Unknown>(&message)) return unknown->msg_type;
    // Has to come before the lookup, because index() is variant_npos for a valueless variant.
    if (message.valueless_by_exception()) return "Valueless";
    return kNames[message.index()];
}

// Splits the time into a day number and the milliseconds within that day, then formats both in
// UTC. 90,061,000 is day 1 plus 3,661,000 ms and gives 1970-01-02T01:01:01Z.
std::string utc_millis_text(std::int64_t millis) {
    using namespace date;
    constexpr std::int64_t kMillisPerDay = 86'400'000;
    std::int64_t day = millis / kMillisPerDay;
    std::int64_t in_day = millis % kMillisPerDay;
    // Integer division rounds toward zero, so times before 1970 need shifting to the day below: -1
    // gives day 0 and -1 ms, which become day -1 and 86,399,999 ms, or 1969-12-31T23:59:59Z.
    if (in_day < 0) {
        in_day += kMillisPerDay;
        --day;
    }
    static constexpr std::int64_t kFirstDay = sys_days(year::min() / January / 1).time_since_epoch().count();
    static constexpr std::int64_t kLastDay = sys_days(year::max() / December / 31).time_since_epoch().count();
    // Days outside the range of date::year would not survive the conversion below, so they give an
    // empty string. Callers store it as it is.
    if (day < kFirstDay || day > kLastDay) return {};
    const year_month_day ymd{sys_days{days{day}}};
    // Fractions of a second are dropped, not rounded: 1,999 ms counts as second 1.
    const std::int64_t second = in_day / 1000;
    const int y = static_cast<int>(ymd.year());
    // Years outside 0 to 9999 carry their sign, as ISO 8601 extends them.
    const std::string year_text = y >= 0 && y <= 9999 ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), second / 3600, second / 60 % 60, second % 60);
}

}  // namespace kestrel::dxtrade
