/*
 * Pins down how broker JSON becomes records and how records become text again. Most decoding
 * checks pass a JSON text through a helper that parses it and hands the root element to a decoder,
 * then look at the record or at the error. Order lists are decoded two ways and the results
 * compared, while order encoding is checked against exact text, so key order and number form are
 * part of what is fixed here. The remaining tests cover the mapping of IBKR words and accounts,
 * and the Rust-like debug text.
 */
#include "debug_form.h"
#include "model_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kestrel {
namespace {

// Parses one JSON text; the parser must outlive the element, so each helper
// keeps its own.
template <typename T>
Decoded<T> decode_text(const std::string& text, Decoded<T> (*decode)(simdjson::dom::element)) {
    // The parser owns the memory behind `doc` and dies on return, so a decoder must copy whatever
    // its record keeps; a string_view into the document would dangle in the result.
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    auto err = parser.parse(text).get(doc);
    // ASSERT_* cannot be used in a function that returns a value, so a syntax error is only
    // recorded and `decode` still runs. Callers must pass well-formed JSON; wrong types are the
    // decoder's business.
    EXPECT_FALSE(err) << text;
    return decode(doc);
}

TEST(OrderDecode, IdsAsNumbersOrTextsBecomeText) {
    struct Case {
        const char* json;
        const char* text;
    };
    // The numbers cover the int64 limits, the uint64 maximum (which does not fit in int64) and a
    // fraction, and each must keep its digits. Texts of 15 and 16 characters lie on either side of
    // the inline capacity of libstdc++'s std::string.
    const Case cases[] = {
        {"12345", "12345"},
        {"-7", "-7"},
        {"0", "0"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1000000000000000", "1000000000000000"},
        {"999999999999999", "999999999999999"},
        {"18446744073709551615", "18446744073709551615"},
        {"1.5", "1.5"},
        {R"("O1")", "O1"},
        {R"("")", ""},
        {R"("sixteen-chars-id")", "sixteen-chars-id"},
        {R"("2026-01-02T10:00:00.000Z")", "2026-01-02T10:00:00.000Z"},
        {R"("an id longer than a short string")", "an id longer than a short string"},
    };
    for (const Case& c : cases) {
        // Doubled braces are literal and `{0}` is used twice, so 12345 gives `{"orderId": 12345,
        // "orderChainId": 12345}`. Text cases bring their own quotes.
        auto order = decode_text(fmt::format(R"({{"orderId": {0}, "orderChainId": {0}}})", c.json), decode_order);
        ASSERT_TRUE(order) << c.json;
        // An empty optional equals no text, so the `""` case must decode to a present, empty id
        // and not to an absent one.
        EXPECT_EQ(order->order_id, c.text) << c.json;
        EXPECT_EQ(order->order_chain_id, c.text) << c.json;
    }
}

// Covers a wide order in one go, including a null figure, a nested leg and an unknown key holding
// an object, which must not make the decode fail.
TEST(OrderDecode, FullOrderWithLegs) {
    auto order = decode_text(R"({
        "account": "ACC", "orderId": "O1", "orderCode": "C1", "version": 3,
        "clientOrderId": "cl", "actionCode": "NEW", "legCount": 1, "type": "LIMIT",
        "instrument": "AAPL", "status": "WORKING", "finalStatus": false, "side": "BUY",
        "tif": "DAY", "issueTime": "t1", "transactionTime": "2024-05-01T13:45:12.123Z", "orderChainId": "CH",
        "quantity": 10, "limitPrice": 1.5, "stopPrice": 1.45, "averagePrice": null, "filledQuantity": 0,
        "remainingQuantity": 10, "rejectReason": null, "timeInForce": "DAY",
        "instruments": [{"a": 1}], "createdTime": 100, "modifiedTime": 200, "lastFillTime": 300,
        "legs": [{"instrument": "AAPL", "positionEffect": "OPENING", "price": 1.5,
                  "legRatio": 1, "quantity": "ten", "filledQuantity": 0,
                  "remainingQuantity": 10, "averagePrice": null}],
        "somethingNew": {"ignored": true}})",
                             decode_order);
    ASSERT_TRUE(order) << order.error().to_string();
    EXPECT_EQ(order->account, "ACC");
    EXPECT_EQ(order->version, 3);
    EXPECT_EQ(order->order_type, "LIMIT");
    // Compared with false on purpose: EXPECT_FALSE on an optional would test whether the field is
    // absent, not whether its value is false.
    EXPECT_EQ(order->final_status, false);
    EXPECT_EQ(order->quantity, 10.0);
    EXPECT_EQ(order->limit_price, 1.5);
    EXPECT_EQ(order->stop_price, 1.45);
    EXPECT_FALSE(order->average_price);
    // Raw fields keep their JSON as compact text, so the space in `{"a": 1}` is gone.
    EXPECT_EQ(order->instruments, RawJson{R"([{"a":1}])"});
    EXPECT_EQ(order->last_fill_time, 300);
    EXPECT_EQ(order->transaction_time, "2024-05-01T13:45:12.123Z");
    ASSERT_TRUE(order->legs);
    ASSERT_EQ(order->legs->size(), 1u);
    const OrderLeg& leg = order->legs->front();
    EXPECT_EQ(leg.position_effect, "OPENING");
    EXPECT_EQ(leg.leg_ratio, 1.0);
    EXPECT_FALSE(leg.quantity);  // a string figure is absent, never an error
    EXPECT_EQ(leg.remaining_quantity, 10.0);
}

// Whether a record decodes from one JSON text.
struct DecodeCase {
    const char* name;
    // Type erasure lets one table mix decoders of different record types; the wrappers below
    // reduce each result to success or failure.
    std::function<bool(const std::string&)> decodes;
    std::string json;
    bool ok;
};

// Only success survives here. Tests that need the record or the error call decode_text themselves.
bool order_decodes(const std::string& t) { return decode_text(t, decode_order).has_value(); }
bool position_decodes(const std::string& t) { return decode_text(t, decode_position).has_value(); }
bool instrument_decodes(const std::string& t) { return decode_text(t, decode_instrument).has_value(); }
bool metrics_decodes(const std::string& t) { return decode_text(t, decode_account_metrics).has_value(); }

// Strictness depends on the record and field. Order figures such as quantity accept a string, bool
// or object without failing, whereas the same string fails in a position, an instrument or account
// metrics. Ids accept numbers, but codes such as orderCode and positionCode must be text.
TEST(RecordDecode, TypeRules) {
    // A repeated key fails only if the decoder knows it, even when both values are null, so a null
    // still counts as seen. Keys are case-sensitive: `OrderCode` with 5 passes as an unknown key,
    // while `orderCode` with 5 fails. The precision 4294967296 is 2^32, one more than a 32-bit
    // unsigned integer can hold.
    const DecodeCase cases[] = {
        {"order code as number", order_decodes, R"({"orderCode": 5})", false},
        {"order quantity as string", order_decodes, R"({"quantity": "5"})", true},
        {"order quantity as bool", order_decodes, R"({"limitPrice": true})", true},
        {"order quantity as object", order_decodes, R"({"averagePrice": {}})", true},
        {"order version as float", order_decodes, R"({"version": 1.5})", false},
        {"order version as string", order_decodes, R"({"version": "1"})", false},
        {"order version too large", order_decodes, R"({"version": 18446744073709551615})", false},
        {"order final status as int", order_decodes, R"({"finalStatus": 1})", false},
        {"order legs not an array", order_decodes, R"({"legs": {}})", false},
        {"order leg not an object", order_decodes, R"({"legs": [1]})", false},
        {"order duplicate key", order_decodes, R"({"side": "BUY", "side": "SELL"})", false},
        {"order duplicate null key", order_decodes, R"({"side": null, "side": null})", false},
        {"order duplicate unknown key", order_decodes, R"({"x": 1, "x": 2})", true},
        {"order key case differs", order_decodes, R"({"OrderCode": 5})", true},
        {"order is an array", order_decodes, R"([])", false},
        {"order all null", order_decodes, R"({"orderCode": null, "legs": null, "version": null})", true},
        {"position quantity as string", position_decodes, R"({"quantity": "5"})", false},
        {"position quantity as int", position_decodes, R"({"quantity": 5})", true},
        {"position key not an object", position_decodes, R"({"positionKey": "k"})", false},
        {"position key numeric instrument id", position_decodes, R"({"positionKey": {"instrumentId": 9}})",
         true},
        {"position key numeric code", position_decodes, R"({"positionKey": {"positionCode": 9}})", false},
        {"position take profit any value", position_decodes, R"({"takeProfit": [1, "a"], "stopLoss": 3})",
         true},
        {"instrument precision too large", instrument_decodes, R"({"precision": 4294967296})", false},
        {"instrument numeric id", instrument_decodes, R"({"id": 42})", true},
        {"instrument fields non-string", instrument_decodes, R"({"additionalFields": {"a": 1}})", false},
        {"instrument lot size as string", instrument_decodes, R"({"lotSize": "1"})", false},
        {"metrics equity as string", metrics_decodes, R"({"equity": "1"})", false},
        {"metrics all numbers", metrics_decodes, R"({"equity": 1, "openPl": -2.5})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.decodes(c.json), c.ok) << c.name;
    }
}

TEST(RecordDecode, ErrorsNameTheDuplicateField) {
    auto order = decode_text(R"({"orderCode": "a", "orderCode": "b"})", decode_order);
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().kind, BrokerError::Kind::Json);
    // The message carries the JSON key, not the C++ member name `order_code`.
    EXPECT_EQ(order.error().message, "duplicate field `orderCode`");
}

// A key that is missing and a key that is null both end as an empty optional, and neither fails
// the record.
TEST(PositionDecode, MissingSymbolStaysAbsent) {
    auto p = decode_text(R"({"uid": "U1", "positionKey": {"instrumentId": 9, "positionCode": "PC"},
                             "quantity": -3, "time": 5, "takeProfit": null})",
                         decode_position);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->symbol);
    // takeProfit takes JSON of other types as well, so null needs its own rule: it means absent,
    // not the raw text `null`.
    EXPECT_FALSE(p->take_profit);
    ASSERT_TRUE(p->position_key);
    EXPECT_EQ(p->position_key->instrument_id, "9");
    EXPECT_EQ(p->position_key->position_code, "PC");
    EXPECT_EQ(p->quantity, -3.0);
}

TEST(InstrumentDecode, AdditionalFieldsAndTypes) {
    auto i = decode_text(R"({"id": "I1", "symbol": "MSFT", "type": "STOCK", "precision": 2,
                             "open": true, "additionalFields": {"k": "v"}})",
                         decode_instrument);
    ASSERT_TRUE(i);
    // The JSON key is `type`, the member is `instrument_type`.
    EXPECT_EQ(i->instrument_type, "STOCK");
    EXPECT_EQ(i->precision, 2);
    EXPECT_EQ(i->open, true);
    EXPECT_EQ(i->additional_fields, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(ListDecode, OneBadElementFailsTheList) {
    // T is spelled out because a lambda takes no part in template deduction; once T is known, the
    // captureless lambda converts to the function pointer decode_text expects.
    EXPECT_TRUE(decode_text<std::vector<Order>>(
        R"([{"side": "BUY"}, {}])", [](simdjson::dom::element e) { return decode_list(e, decode_order); }));
    // The valid first order does not rescue the list: a numeric side in the second fails the whole
    // result, so callers get no partial list.
    EXPECT_FALSE(decode_text<std::vector<Order>>(
        R"([{"side": "BUY"}, {"side": 1}])",
        [](simdjson::dom::element e) { return decode_list(e, decode_order); }));
    // A single object is not treated as a list of one.
    EXPECT_FALSE(decode_text<std::vector<Order>>(
        R"({"side": "BUY"})", [](simdjson::dom::element e) { return decode_list(e, decode_order); }));
}

// The order list decodes each record in its place: every record must come out
// as decode_order gives it alone, with nothing carried over from its neighbours.
TEST(ListDecode, OrderListMatchesOrdersDecodedAlone) {
    // A full record is followed by an empty one and then by one with nulls, an empty legs array
    // and an unreadable price. If the first record's quantity of 5 or its legs leaked into a
    // reused slot, the comparison below would differ.
    const char* lists[] = {
        R"([{"orderId": 1, "issueTime": "2026-01-02T10:00:00.000Z", "quantity": 5,
             "legs": [{"instrument": "A", "price": 1.5}, {"instrument": "B", "quantity": null}],
             "instruments": {"A": {"x": [1, "y\n", true, null]}}},
            {},
            {"orderId": null, "issueTime": null, "legs": [], "limitPrice": "n/a", "unknownKey": [1]},
            {"instrument": "\u00e9t\u00e9", "orderChainId": -12, "finalStatus": true}])",
        R"([])",
    };
    for (const char* text : lists) {
        // decode_text is not used because both decoders must read the same document, so the parser
        // has to live until both are done. The temporary input string may go earlier, as the DOM
        // keeps its own copy of the strings.
        simdjson::dom::parser parser;
        simdjson::dom::element doc;
        ASSERT_FALSE(parser.parse(std::string(text)).get(doc)) << text;
        auto in_place = decode_order_list(doc);
        auto one_by_one = decode_list(doc, decode_order);
        ASSERT_TRUE(in_place) << text;
        ASSERT_TRUE(one_by_one) << text;
        EXPECT_EQ(*in_place, *one_by_one) << text;
    }
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    // The duplicate sits in the second record, after one that decodes well, and the error must
    // equal the one from the record-by-record path.
    ASSERT_FALSE(parser.parse(std::string(R"([{"side": "BUY"}, {"side": "SELL", "side": "BUY"}])")).get(doc));
    auto repeated = decode_order_list(doc);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), decode_list(doc, decode_order).error());
}

TEST(JsonToText, EveryJsonType) {
    struct Case {
        const char* json;
        const char* text;
    };
    // Null becomes empty text and strings lose their quotes. Arrays and objects come out compact
    // with keys in source order, so `b` stays ahead of `a`.
    const Case cases[] = {
        {"null", ""},
        {R"("abc")", "abc"},
        {"7", "7"},
        {"-12", "-12"},
        {"18446744073709551615", "18446744073709551615"},
        {"1.5", "1.5"},
        {"true", "true"},
        {R"([1, "a"])", R"([1,"a"])"},
        {R"({"b": 1, "a": {}})", R"({"b":1,"a":{}})"},
    };
    for (const auto& c : cases) {
        simdjson::dom::parser parser;
        EXPECT_EQ(json_to_text(parser.parse(std::string(c.json)).value()), c.text) << c.json;
    }
}

// Raw values are kept in the very text simdjson::minify gives them.
TEST(RawJsonDecode, SameTextAsMinify) {
    // The rows mix control characters, multi-byte UTF-8, number forms and nesting. In the fourth
    // row the characters needing an escape follow 16, 18, 4 and 2 plain bytes, so escaping is
    // tried at different offsets. The last two rows show that `instruments` need not be an array
    // or object.
    const char* values[] = {
        R"({"b": [1, -2, 18446744073709551615, -9223372036854775808], "a": {}})",
        R"(["q\"uote", "back\\slash", "\u0001\b\t\n\f\r\u001f\u007f", "é€😀", ""])",
        R"([1.5, -0.0, 1e300, 2.5e-8, 100.0, true, false, null, [], [[{}]]])",
        R"(["0123456789abcdef\"", "0123456789abcdefgh\u0002", "0123\n", "ab\tc"])",
        R"("plain")",
        "12",
    };
    for (const char* v : values) {
        simdjson::dom::parser parser;
        const std::string order = fmt::format(R"({{"instruments": {}}})", v);
        simdjson::dom::element doc = parser.parse(order).value();
        auto decoded = decode_order(doc);
        ASSERT_TRUE(decoded) << v;
        ASSERT_TRUE(decoded->instruments) << v;
        // The expected text comes from the library for the same element, so agreement with
        // simdjson is the rule, not a fixed literal.
        EXPECT_EQ(decoded->instruments->text, simdjson::minify(doc["instruments"].value())) << v;
    }
}

// Unset fields are written as null rather than dropped, with stopPrice as an exception: it has no
// entry here and appears only once it has a value.
constexpr const char* kAllNullOrder =
    R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,)"
    R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,)"
    R"("finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,)"
    R"("transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,)"
    R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,)"
    R"("timeInForce":null})";

TEST(OrderEncode, EmptyOrderIsTwentyFourNulls) {
    EXPECT_EQ(order_to_json_text(Order{}), kAllNullOrder);
    // The JSON value built by order_to_json must have as many members as the text has keys.
    EXPECT_EQ(order_to_json(Order{}).size(), 24u);
}

TEST(OrderEncode, FieldsInOrderAndRawOnlyFieldsLeftOut) {
    Order o;
    o.order_id = "O1";
    o.version = 2;
    o.final_status = true;
    o.quantity = 10;
    o.limit_price = 1.25;
    // Set so that the missing keys checked below prove the encoder skips these fields, rather than
    // that they were empty.
    o.instruments = RawJson{"[1]"};
    o.created_time = 1;
    o.modified_time = 2;
    o.last_fill_time = 3;
    OrderLeg leg;
    leg.instrument = "AAPL";
    leg.price = 1.25;
    o.legs = std::vector<OrderLeg>{leg};
    std::string text = order_to_json_text(o);
    EXPECT_EQ(text.find("instruments"), std::string::npos);
    EXPECT_EQ(text.find("createdTime"), std::string::npos);
    EXPECT_EQ(text.find("lastFillTime"), std::string::npos);
    EXPECT_NE(text.find(R"("orderId":"O1","orderCode":null,"version":2,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("finalStatus":true,)"), std::string::npos) << text;
    // A leg writes its unset fields as null too, in a fixed key order.
    EXPECT_NE(
        text.find(R"("legs":[{"instrument":"AAPL","positionEffect":null,"price":1.25,"legRatio":null,)"
                  R"("quantity":null,"filledQuantity":null,"remainingQuantity":null,"averagePrice":null}])"),
        std::string::npos)
        << text;
    // A whole double keeps its fraction, so 10 is written as 10.0. With averagePrice directly
    // after limitPrice, this also shows that an unset stopPrice leaves no key.
    EXPECT_NE(text.find(R"("quantity":10.0,"limitPrice":1.25,"averagePrice")"), std::string::npos) << text;
    // Once set, stopPrice must appear between limitPrice and averagePrice, not at the end.
    o.stop_price = 1.2;
    text = order_to_json_text(o);
    EXPECT_NE(text.find(R"("limitPrice":1.25,"stopPrice":1.2,"averagePrice")"), std::string::npos) << text;
}

// Equality can hold only for fields the encoder writes, so raw-only ones such as created_time stay
// unset. The empty legs vector must come back as present and empty, which means it is written as
// `[]` and not as null.
TEST(OrderEncode, RoundTripsThroughTheDecoder) {
    Order o;
    o.account = "A";
    o.order_id = "1";
    o.side = "SELL";
    o.filled_quantity = 3.5;
    o.legs = std::vector<OrderLeg>{};
    auto back = decode_text(order_to_json_text(o), decode_order);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, o);
}

TEST(OrderEncode, InvalidUtf8TextStillWritesTheOrder) {
    Order o;
    // The byte 0xFF never occurs in valid UTF-8. The encoder must replace it with U+FFFD, the
    // bytes EF BF BD, and still write the rest of the order.
    o.instrument = std::string("AB\xff");
    std::string text = order_to_json_text(o);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.find("\"instrument\":\"AB\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST(IbkrNormalisation, Words) {
    struct Case {
        std::string (*normalize)(std::string_view);
        const char* in;
        const char* out;
    };
    // Words without a counterpart are treated differently by field: the status PendingCancel is
    // only upper-cased and the order type TRAIL stays as it is, while the time in force OPG, like
    // empty text, falls back to DAY. Both SSHORT and SLONG count as SELL.
    const Case cases[] = {
        {normalize_ibkr_status, "ApiPending", "PENDING"},
        {normalize_ibkr_status, "PendingSubmit", "PENDING"},
        {normalize_ibkr_status, "PreSubmitted", "PENDING"},
        {normalize_ibkr_status, "Submitted", "WORKING"},
        {normalize_ibkr_status, "Filled", "FILLED"},
        {normalize_ibkr_status, "Cancelled", "CANCELLED"},
        {normalize_ibkr_status, "ApiCancelled", "CANCELLED"},
        {normalize_ibkr_status, "Inactive", "REJECTED"},
        {normalize_ibkr_status, "PendingCancel", "PENDINGCANCEL"},
        {normalize_ibkr_order_type, "MKT", "MARKET"},
        {normalize_ibkr_order_type, "LMT", "LIMIT"},
        {normalize_ibkr_order_type, "STP", "STOP"},
        {normalize_ibkr_order_type, "STP LMT", "STOP_LIMIT"},
        {normalize_ibkr_order_type, "TRAIL", "TRAIL"},
        {normalize_ibkr_side, "BUY", "BUY"},
        {normalize_ibkr_side, "SELL", "SELL"},
        {normalize_ibkr_side, "SSHORT", "SELL"},
        {normalize_ibkr_side, "SLONG", "SELL"},
        {normalize_ibkr_tif, "GTC", "GTC"},
        {normalize_ibkr_tif, "IOC", "IOC"},
        {normalize_ibkr_tif, "GTD", "GTD"},
        {normalize_ibkr_tif, "DAY", "DAY"},
        {normalize_ibkr_tif, "OPG", "DAY"},
        {normalize_ibkr_tif, "", "DAY"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.normalize(c.in), c.out) << c.in;
}

// The account is built from its code alone: the code serves as both id and account_code, the
// currency is USD, and the DU prefix decides paper_money. Details the code cannot tell stay
// absent.
TEST(IbkrAccount, PaperExactlyForDuCodes) {
    Account paper = ibkr_account("DU123");
    EXPECT_EQ(paper.id, "DU123");
    EXPECT_EQ(paper.account_code, "DU123");
    EXPECT_EQ(paper.currency, "USD");
    EXPECT_EQ(paper.paper_money, true);
    EXPECT_FALSE(paper.cash_type);
    EXPECT_FALSE(paper.trade_asset_types);
    EXPECT_EQ(ibkr_account("U123").paper_money, false);
}

TEST(ShortLocateStatusText, VariantNames) {
    EXPECT_EQ(fmt::format("{}", ShortLocateStatus::Pending), "Pending");
    EXPECT_EQ(fmt::format("{}", ShortLocateStatus::Failed), "Failed");
}

// The expected strings follow Rust's `{:?}` output: optionals become None or Some(...), texts are
// quoted and escaped, and whole doubles gain `.0`. Containers apply the same form to their
// contents, as the nested map shows.
TEST(DebugForm, RustStyleForms) {
    EXPECT_EQ(debug_form(std::optional<std::string>()), "None");
    EXPECT_EQ(debug_form(std::optional<std::string>("a\"b")), R"(Some("a\"b"))");
    EXPECT_EQ(debug_form(std::optional<double>(1000)), "Some(1000.0)");
    EXPECT_EQ(debug_form(std::optional<double>(1.5)), "Some(1.5)");
    EXPECT_EQ(debug_form(std::vector<std::string>{"x", "y"}), R"(["x", "y"])");
    EXPECT_EQ(debug_form(std::map<std::string, std::map<std::string, std::string>>{{"a", {{"b", "c"}}}}),
              R"({"a": {"b": "c"}})");
    // float_text gives the bare number without Some(...). At 1e16 it uses exponent form and adds
    // no `.0`, unlike 1000 above.
    EXPECT_EQ(float_text(1e16), "1e16");
    EXPECT_EQ(float_text(-0.5), "-0.5");
}

}  // namespace
}  // namespace kestrel
