/*
 * Checks the path from raw stream text to trading state with tables of cases. A text goes through
 * `decode_stream_text`, which gives the messages, an optional tracking id and an `unreadable`
 * flag. Single messages are then compared field by field, turned into broker events by
 * `to_broker_events`, and in one test merged into a `TradingState`. A message whose body does not
 * fit its type comes back as `Unknown` under the type's own name, so many tables tell success from
 * failure by the kind name alone. The decoder keeps buffers between calls, which is why the tests
 * with very large texts end by calling `release_stream_parser`.
 */
#include "dxtrade/stream_messages.h"
#include "state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace kestrel::dxtrade {
namespace {

namespace sm = stream_message;
namespace be = broker_event;

// "<length>|<message>" for an ASCII message, as the platform frames it.
std::string framed(std::string_view message) { return fmt::format("{}|{}", message.size(), message); }

// Builds `levels` arrays around a single 1: for 3 it is "[[" + "[1]" + "]]", that is [[[1]]].
// `levels` must be at least 1, because 0 would turn the -1 into a huge unsigned string length. An
// enclosing JSON object adds one more level to whatever is asked for here.
std::string nested_arrays(int levels) {
    return std::string(levels - 1, '[') + "[1]" + std::string(levels - 1, ']');
}

// One line per message: the kind name and what tells it apart in these tests.
std::string describe(const StreamMessage& m) {
    // For an Unknown message the kind name is the type as sent, so a quote message that failed
    // shows as "QUOTE" and a decoded one as "Quotes".
    std::string out(kind_name(m));
    if (const auto* s = std::get_if<sm::AccountSwitched>(&m)) {
        // An empty id still leaves the separating blank, so the expected text is then
        // "AccountSwitched " with a space at its end.
        out += " " + s->account_id;
    } else if (const auto* q = std::get_if<sm::Quotes>(&m)) {
        for (const auto& quote : q->quotes) out += " " + quote.symbol;
    } else if (const auto* o = std::get_if<sm::Orders>(&m)) {
        // Only the count of orders is shown, which keeps the comparison of a text with thousands
        // of orders short. The orders' fields are checked in OrderCompletion.
        out += fmt::format(" {} n={}", o->account_id, o->orders.size());
    } else if (const auto* u = std::get_if<sm::Unknown>(&m)) {
        // The raw text is the body written again in compact form, and a message sent without a
        // body shows "null" here.
        out += " " + u->raw;
    }
    return out;
}

// Keeps the order of the messages, so comparing two of these lists also checks that nothing was
// reordered, dropped or doubled.
std::vector<std::string> describe_all(const DecodedText& decoded) {
    std::vector<std::string> out;
    for (const auto& m : decoded.messages) out.push_back(describe(m));
    return out;
}

// The single message of a one-message text.
StreamMessage decode_one(const std::string& json) {
    // `framed` counts bytes while the stream's lengths count UTF-16 units. The two agree for ASCII
    // only, so `json` must be ASCII.
    auto decoded = decode_stream_text(framed(json));
    EXPECT_EQ(decoded.messages.size(), 1u) << json;
    if (decoded.messages.empty()) return sm::Unknown{"<none>", ""};
    return std::move(decoded.messages.front());
}

// The two constants spell the same id in different case. The decoder hands an id back as it was
// sent, so a test must expect the very spelling it put in.
constexpr const char* kUuid = "d8ee45f5-3d9b-4c7c-a2b4-2d8b3ba1e6fb";
constexpr const char* kUuidUpper = "D8EE45F5-3D9B-4C7C-A2B4-2D8B3BA1E6FB";
// The two quotes differ in symbol so that a lost or swapped message shows up. Only this one
// carries a bid, which the price update in FromEachKind relies on.
constexpr const char* kQuoteA = R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":1.5}]})";
constexpr const char* kQuoteM = R"({"type":"QUOTE","body":[{"symbol":"MSFT"}]})";

// Each row gives a whole text and what must come out of it: the tracking id and the described
// messages in order. The decoder reads length-prefixed units as long as the lengths fit, and
// splits the rest at the bars once one does not.
TEST(StreamText, Framing) {
    struct Case {
        const char* name;
        std::string text;
        // Left empty when the text holds no tracking id. The comparison is between optionals, so
        // an id found where none is due fails as well.
        std::optional<std::string> tracking_id;
        std::vector<std::string> messages;
    };
    // Held as std::string so that the rows can join them to literals with `+`, which two plain
    // character pointers would not allow.
    const std::string q_a = kQuoteA;
    const std::string q_m = kQuoteM;
    // "é" is two bytes and one UTF-16 unit, "€" three bytes and one unit,
    // "😀" four bytes and two units: 50 bytes, 45 units.
    const std::string astral = R"({"type":"QUOTE","body":[{"symbol":"é€😀|x"}]})";
    // Two kinds of bad length lead to the split. "9999|" reaches past the end of the text, and
    // "12|" ends inside the message, after {"type":"QUO. The digits then form a part of their own,
    // which gives no message. The nesting limit counts the envelope: a body of 127 arrays inside
    // the envelope object makes 128 levels and passes, while 128 arrays make 129 and the message
    // is lost.
    const Case cases[] = {
        {"switched account comes from the body, not the envelope",
         framed(R"({"type":"ACCOUNT_SWITCHED","accountId":1001,"body":{"accountId":"1002"}})"),
         {},
         {"AccountSwitched 1002"}},
        {"switched body without a string id gives the empty id",
         framed(R"({"type":"ACCOUNT_SWITCHED","accountId":"A","body":{"accountId":5}})"),
         {},
         {"AccountSwitched "}},
        {"tracking id alone", kUuid, kUuid, {}},
        {"tracking id in upper case", kUuidUpper, kUuidUpper, {}},
        {"36 characters with a g are not a tracking id", "g8ee45f5-3d9b-4c7c-a2b4-2d8b3ba1e6fb", {}, {}},
        {"framed tracking id, then a message", framed(kUuid) + framed(q_a), kUuid, {"Quotes AAPL"}},
        {"handshake unit holding the tracking id among other parts",
         framed(std::string(kUuid) + "|1700000000000|X|") + framed(q_m),
         kUuid,
         {"Quotes MSFT"}},
        {"only the first tracking id counts", std::string(kUuid) + "|" + kUuidUpper, kUuid, {}},
        {"a second framed tracking id is skipped, later messages kept",
         framed(kUuid) + framed(kUuidUpper) + framed(q_a) + framed(q_m), kUuid, {"Quotes AAPL", "Quotes MSFT"}},
        {"two framed messages in one text, both in order", framed(q_a) + framed(q_m), {},
         {"Quotes AAPL", "Quotes MSFT"}},
        {"a bar inside a string stays in the string",
         framed(R"({"type":"QUOTE","body":[{"symbol":"A|B"}]})") + framed(q_m),
         {},
         {"Quotes A|B", "Quotes MSFT"}},
        {"length in UTF-16 units", "45|" + astral + framed(q_m), {}, {"Quotes é€😀|x", "Quotes MSFT"}},
        {"no length prefixes: split at every bar", q_a + "|" + q_m, {}, {"Quotes AAPL", "Quotes MSFT"}},
        {"a length past the end falls back to the split", "9999|" + q_a, {}, {"Quotes AAPL"}},
        {"a length that cuts the message falls back", "12|" + q_a, {}, {"Quotes AAPL"}},
        {"framed message, then a bad length: the rest is split", framed(q_a) + "5|" + q_m, {},
         {"Quotes AAPL", "Quotes MSFT"}},
        {"a bar without digits falls back", "|" + q_a + "|", {}, {"Quotes AAPL"}},
        {"a part that is no JSON is skipped, the others kept", "{oops|" + q_m, {}, {"Quotes MSFT"}},
        {"text after the document fails that part", q_a + " x|" + q_m, {}, {"Quotes MSFT"}},
        {"empty parts and digits only", "||12|", {}, {}},
        {"envelope as an array", framed(R"(["QUOTE",null,[{"symbol":"AAPL"}]])"), {}, {"Quotes AAPL"}},
        {"envelope array of the type alone", framed(R"(["PING"])"), {}, {"PING null"}},
        {"empty envelope array", framed("[]"), {}, {}},
        {"envelope array of four", framed(R"(["QUOTE",null,[],1])"), {}, {}},
        {"envelope without type", framed(R"({"body":[]})"), {}, {}},
        {"envelope type not text", framed(R"({"type":5,"body":[]})"), {}, {}},
        {"envelope type repeated", framed(R"({"type":"QUOTE","type":"QUOTE","body":[]})"), {}, {}},
        {"unknown type keeps its compact body", framed(R"({"type":"FOO","body":{"a": [1, 2]}})"), {},
         {R"(FOO {"a":[1,2]})"}},
        {"128 levels of nesting", framed(R"({"type":"DEEP","body":)" + nested_arrays(127) + "}"), {},
         {"DEEP " + nested_arrays(127)}},
        {"129 levels of nesting", framed(R"({"type":"DEEP","body":)" + nested_arrays(128) + "}"), {}, {}},
    };
    // EXPECT instead of ASSERT lets the remaining rows run after a failure, and the row's name in
    // the output tells which one failed.
    for (const auto& c : cases) {
        auto decoded = decode_stream_text(c.text);
        EXPECT_EQ(decoded.tracking_id, c.tracking_id) << c.name;
        EXPECT_EQ(describe_all(decoded), c.messages) << c.name;
    }
}

// A text that held something no message could be read from says so: what it
// said is lost. Framing that only needed the fallback loses nothing.
TEST(StreamText, UnreadablePartsAreTold) {
    const std::string q_a = kQuoteA;
    const std::string q_m = kQuoteM;
    struct Case {
        const char* name;
        std::string text;
        // This is about parts that could not be parsed, not about texts that gave no message. The
        // envelope without a type gives no message either, yet it was read as JSON and leaves the
        // flag false.
        bool unreadable;
    } cases[] = {
        {"whole messages", framed(q_a) + framed(q_m), false},
        {"a length that cuts the message, recovered by the split", "12|" + q_a, false},
        {"a valid envelope of no known shape", framed(R"({"body":[]})"), false},
        {"a framed text that is no JSON", framed("not json at all") + framed(q_m), true},
        {"a message cut in the middle", framed(q_a) + "120|" + q_m.substr(0, q_m.size() / 2), true},
        {"a part of the split that is no JSON", "{oops|" + q_m, true},
    };
    // In the row cut in the middle, 120 units are announced but only 21 characters follow. The
    // rest is therefore split, holds no bar, and stays a single broken piece of JSON that sets the
    // flag, although the message before it was read.
    for (const Case& c : cases) EXPECT_EQ(decode_stream_text(c.text).unreadable, c.unreadable) << c.name;
}

// The buffers grown for a large text are dropped when a small one follows and
// when released outright; every text around those points still decodes whole.
TEST(StreamText, ParserBuffersAcrossLargeTexts) {
    // The account is sent as a number and must appear as the text "7" in the description.
    std::string orders = R"({"type":"ORDERS","accountId":7,"body":[)";
    // An order takes at least 70 bytes, so 2000 of them make more than 140 000 bytes, over twice
    // the 65 536 that the check below asks for.
    constexpr int kOrders = 2000;  // well past 64 KiB
    for (int i = 0; i < kOrders; ++i) {
        if (i > 0) orders += ',';
        // Doubled braces stand for single ones in a format string, so the three single pairs take
        // the index twice and nothing else. The ids differ from order to order.
        orders += fmt::format(R"({{"orderId":{},"clientOrderId":"c-{}","quantity":100,"instrument":"AAPL"}})", i, i);
    }
    orders += "]}";
    // Stops the test if a change to the order text makes it too short. The rest would still pass
    // then, but without the large text it is meant to exercise.
    ASSERT_GT(orders.size(), 64u * 1024);
    const std::string large = framed(orders);
    const std::string small = framed(kQuoteA) + framed(kQuoteM);
    const std::vector<std::string> large_out{fmt::format("Orders 7 n={}", kOrders)};
    const std::vector<std::string> small_out{"Quotes AAPL", "Quotes MSFT"};
    // The steps cover large after large, small after large, small after small, and large after
    // small. The second round is needed for one more: it begins right after a release, so a large
    // text has to grow the buffers from nothing.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(describe_all(decode_stream_text(large)), large_out);
        EXPECT_EQ(describe_all(decode_stream_text(large)), large_out);
        EXPECT_EQ(describe_all(decode_stream_text(small)), small_out);
        EXPECT_EQ(describe_all(decode_stream_text(small)), small_out);
        EXPECT_EQ(describe_all(decode_stream_text(large)), large_out);
        // Called between two decodes on purpose: releasing must leave the parser usable, and the
        // next text has to decode without any setup call.
        release_stream_parser();
        EXPECT_EQ(describe_all(decode_stream_text(small)), small_out);
        release_stream_parser();
    }
    // A large text with a malformed tail still yields the parts before it.
    EXPECT_EQ(describe_all(decode_stream_text(large + "5|{\"ty")), large_out);
}

// The largest text the stream takes (16 MiB): `head`, then `fill` repeated
// and separated by commas, then `tail`.
std::string largest_text(std::string_view head, std::string_view fill, std::string_view tail) {
    // The limit applies to the whole text, including the length prefix that is put in front at the
    // end.
    constexpr std::size_t kLargest = 16 * 1024 * 1024;
    std::string message(head);
    // Takes the full size at once. Otherwise the string would be copied again and again while it
    // grows by a few bytes at a time.
    message.reserve(kLargest);
    // The first element goes in without a comma and each later one brings its own in front, so the
    // list has at least one element and no trailing comma.
    message += fill;
    // Leaves room for a comma, one more element, the tail and 16 bytes for the prefix, which needs
    // nine: eight digits and the bar. With "1" as the element each turn adds two bytes, which
    // gives more than eight million elements.
    while (message.size() + fill.size() + 1 + tail.size() + 16 <= kLargest) {
        message += ',';
        message += fill;
    }
    message += tail;
    return framed(message);
}

// An array of millions of elements where a list is due: each message is
// whole or rejected whole, whatever the array's length asks for.
TEST(StreamText, LargestArraysDecodeOrFailWhole) {
    struct Case {
        const char* type;
        const char* head;  // the body up to the array, "[" included
        const char* fill;  // each element
        const char* tail;  // after the array, "]" included
        // The name of the decoded kind, or the message type itself when the body is expected to be
        // rejected and the message becomes Unknown.
        std::string kind;
    };
    // Most rows put bare numbers where records or strings are due, at different depths: in the
    // body itself, after one good record, or in a list inside a record. One wrong element is
    // enough to make the whole message Unknown, so no partly filled list may come out.
    const Case cases[] = {
        {"QUOTE", "[", "1", "]", "QUOTE"},
        {"QUOTE", R"([{"symbol":"A"},)", "1", "]", "QUOTE"},
        {"QUOTE", "[[", "1", "]]", "QUOTE"},  // a record as an endless positional array
        {"ORDERS", "[", "1", "]", "ORDERS"},
        {"ORDERS", "[{},", "1", "]", "ORDERS"},
        {"ORDERS", R"([{"legs":[)", "1", "]}]", "ORDERS"},
        {"POSITIONS", "[", "1", "]", "POSITIONS"},
        {"INSTRUMENTS", "[", "1", "]", "INSTRUMENTS"},
        {"ACCOUNTS", R"({"availableAccounts":[)", "1", "]}", "ACCOUNTS"},
        {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":[)", "1", "]}", "SHORT_LOCATE_DESTINATIONS"},
        {"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[)", "1", "]}]", "LADDER"},
        {"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1,"size":1,"marketMakerTOs":[)",
         "1", "]}]}]", "LADDER"},
        {"TIME_AND_SALE", R"([{"symbol":"A","list":[)", "1", "]}]", "TIME_AND_SALE"},
        // Whole: as many quotes as fit.
        {"QUOTE", "[", R"({"symbol":"A","bid":1.5})", "]", "Quotes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}{}...", c.type, c.head, c.fill));
        // The head leaves the envelope object open, so its closing brace is added after the row's
        // tail. The row supplies just the body.
        const std::string text =
            largest_text(fmt::format(R"({{"type":"{}","accountId":1,"body":{})", c.type, c.head), c.fill,
                         std::string(c.tail) + "}");
        auto decoded = decode_stream_text(text);
        // ASSERT is needed here because the lines below take the first message.
        ASSERT_EQ(decoded.messages.size(), 1u);
        EXPECT_EQ(kind_name(decoded.messages.front()), c.kind);
        if (const auto* quotes = std::get_if<sm::Quotes>(&decoded.messages.front())) {
            // Counts the records by their opening braces. Each element has one and the envelope
            // has one, which is taken off. This holds because the only row that decodes to quotes
            // has no brace in its head.
            const auto fills = static_cast<std::size_t>(std::count(text.begin(), text.end(), '{')) - 1;
            EXPECT_EQ(quotes->quotes.size(), fills);
            // The last quote is compared in full, since a list cut short or spoiled at its end
            // could still have the right length.
            EXPECT_EQ(quotes->quotes.back(), (PriceQuote{"A", 1.5, {}, {}, {}, {}, {}}));
        }
    }
    // A text that is nothing but the array is no message at all.
    EXPECT_TRUE(decode_stream_text(largest_text("[", "1", "]")).messages.empty());
    // Gives back the buffers that the 16 MiB texts needed, so they do not stay allocated while the
    // later tests run.
    release_stream_parser();
}

// Covers the order fields that the decoder fills in from other fields when the order does not send
// them: account, instrument, side, time in force and the two times. A value that was sent is never
// replaced.
TEST(StreamText, OrderCompletion) {
    struct Expect {
        // The order of these members is the order of the values in the rows. An empty one means
        // the field must be absent in the decoded order, not merely blank.
        std::optional<std::string> account, instrument, side, tif, issue_time, transaction_time;
    };
    struct Case {
        const char* name;
        // Placed in the message without quotes, so 1001 is a JSON number and null is the JSON
        // null.
        const char* account_id;  // the envelope's "accountId" as JSON
        const char* order;
        Expect expect;
    };
    // The side follows the sign of the quantity: -100 sells and 0 buys, but with no quantity at
    // all the side stays absent. The first instruments key is the first in sorted order, so AAPL
    // is taken although MSFT was sent before it. A sent issue time is kept as it is, even when it
    // is no date, as "t" shows. For the transaction time the last fill counts before the
    // modification.
    const Case cases[] = {
        {"numeric envelope account stamps the order", "1001", "{}", {"1001", {}, {}, {}, {}, {}}},
        {"the order's own account stays", "1001", R"({"account":"OWN"})", {"OWN", {}, {}, {}, {}, {}}},
        {"null envelope account leaves it absent", "null", "{}", {}},
        {"negative quantity sells", "null", R"({"quantity":-100})", {{}, {}, "SELL", {}, {}, {}}},
        {"zero quantity buys", "null", R"({"quantity":0})", {{}, {}, "BUY", {}, {}, {}}},
        {"a sent side stays", "null", R"({"quantity":-1,"side":"BUY"})", {{}, {}, "BUY", {}, {}, {}}},
        {"instrument is the first instruments key", "null", R"({"instruments":{"MSFT":1,"AAPL":2}})",
         {{}, "AAPL", {}, {}, {}, {}}},
        {"instruments as an array give none", "null", R"({"instruments":["MSFT"]})", {}},
        {"a sent instrument stays", "null", R"({"instrument":"X","instruments":{"A":1}})",
         {{}, "X", {}, {}, {}, {}}},
        {"tif from timeInForce", "null", R"({"timeInForce":"GTC"})", {{}, {}, {}, "GTC", {}, {}}},
        {"issue time from the created time, milliseconds dropped", "null", R"({"createdTime":1700000000123})",
         {{}, {}, {}, {}, "2023-11-14T22:13:20Z", {}}},
        {"a sent issue time stays", "null", R"({"createdTime":0,"issueTime":"t"})", {{}, {}, {}, {}, "t", {}}},
        {"transaction time from the last fill before the modification", "null",
         R"({"modifiedTime":0,"lastFillTime":1700000000999})", {{}, {}, {}, {}, {}, "2023-11-14T22:13:20Z"}},
        {"transaction time from the modification", "null", R"({"modifiedTime":86400000})",
         {{}, {}, {}, {}, {}, "1970-01-02T00:00:00Z"}},
    };
    for (const auto& c : cases) {
        auto m = decode_one(fmt::format(R"({{"type":"ORDERS","accountId":{},"body":[{}]}})", c.account_id, c.order));
        const auto* orders = std::get_if<sm::Orders>(&m);
        // Null when the message became Unknown. The description then shows the raw body that was
        // refused, and ASSERT keeps the lines below from using the null pointer.
        ASSERT_TRUE(orders) << c.name << ": " << describe(m);
        ASSERT_EQ(orders->orders.size(), 1u);
        const Order& o = orders->orders.front();
        EXPECT_EQ(o.account, c.expect.account) << c.name;
        EXPECT_EQ(o.instrument, c.expect.instrument) << c.name;
        EXPECT_EQ(o.side, c.expect.side) << c.name;
        EXPECT_EQ(o.tif, c.expect.tif) << c.name;
        EXPECT_EQ(o.issue_time, c.expect.issue_time) << c.name;
        EXPECT_EQ(o.transaction_time, c.expect.transaction_time) << c.name;
    }
}

// Which bodies decode and which make the message Unknown.
TEST(StreamText, BodyTypeRules) {
    struct Case {
        const char* type;
        const char* body;
        const char* kind;  // kind name, or the type itself when Unknown
    };
    // One bad field makes the whole message Unknown, not just its record. Unneeded keys such as
    // "other" do no harm, but a key sent twice does. The date must fit a signed 64-bit integer:
    // 9223372036854775808 is one too many, while its negative is the smallest value that fits.
    // Summary prices also take numbers written as text, which quote prices do not. In some bodies
    // a list may be left out but must not be null, as the rows for the available accounts and the
    // destination codes show.
    const Case cases[] = {
        {"QUOTE", R"([{"symbol":"A","bid":null,"ask":2,"markPrice":1.5,"date":5,"other":{}}])", "Quotes"},
        {"QUOTE", R"([{"symbol":"A","bid":"1.5"}])", "QUOTE"},
        {"QUOTE", R"([{"symbol":"A","date":1.5}])", "QUOTE"},
        {"QUOTE", R"([{"symbol":"A","date":9223372036854775808}])", "QUOTE"},
        {"QUOTE", R"([{"symbol":"A","date":-9223372036854775808}])", "Quotes"},
        {"QUOTE", R"([{"symbol":"A","symbol":"B"}])", "QUOTE"},
        {"QUOTE", R"([["A",1,2,3,4]])", "Quotes"},
        {"QUOTE", R"([["A",1,2,3,4,5]])", "QUOTE"},
        {"QUOTE", R"({"symbol":"A"})", "QUOTE"},
        {"QUOTE", "null", "QUOTE"},
        {"TRADE", R"([{"symbol":"A","volume":1.0}])", "TRADE"},
        {"SUMMARY", R"([{"symbol":"A","dayHigh":"NaN","dayLow":"12.5","dayOpen":1,"prevDayClose":null}])",
         "Summaries"},
        {"SUMMARY", R"([{"dayHigh":"abc"}])", "SUMMARY"},
        {"SUMMARY", R"([{"dayLow":true}])", "SUMMARY"},
        {"ACCOUNTS", R"({})", "Accounts"},
        {"ACCOUNTS", R"({"availableAccounts":null})", "ACCOUNTS"},
        {"ACCOUNTS", R"({"availableAccounts":[{"accountCode":"C"}]})", "ACCOUNTS"},
        {"ACCOUNTS", R"({"currentAccount":{"id":null}})", "Accounts"},
        {"ACCOUNTS", R"({"currentAccount":{"id":1,"tradeAssetTypes":["STOCK",1]}})", "ACCOUNTS"},
        {"ACCOUNT_METRICS", R"({})", "ACCOUNT_METRICS"},
        {"ACCOUNT_METRICS", R"({"allMetrics":{"equity":"1"}})", "ACCOUNT_METRICS"},
        {"ACCOUNT_METRICS", R"([{"equity":1}])", "AccountMetrics"},
        {"ORDERS", R"([{"orderCode":5}])", "ORDERS"},
        {"ORDERS", R"({})", "ORDERS"},
        {"POSITIONS", R"([{"quantity":"5"}])", "POSITIONS"},
        {"INSTRUMENTS", R"([{"symbol":"A","precision":2}])", "Instruments"},
        {"SHORT_LOCATE_DESTINATIONS", R"({})", "ShortLocateDestinations"},
        {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":null})", "SHORT_LOCATE_DESTINATIONS"},
        {"SHORT_LOCATE_ORDER", R"([{"symbol":"A"}])", "SHORT_LOCATE_ORDER"},
        {"SHORT_LOCATE_ORDER", R"([{"orderId":1,"state":null}])", "SHORT_LOCATE_ORDER"},
        {"SHORT_LOCATE_UPDATE", R"({"symbol":"A"})", "SHORT_LOCATE_UPDATE"},
        {"SHORT_LOCATE_STATUS", R"({"id":"x","rate":"0.1"})", "SHORT_LOCATE_STATUS"},
        {"VADO_DEFAULT_BROKERAGE_ROUTING", R"({})", "VADO_DEFAULT_BROKERAGE_ROUTING"},
        {"VADO_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A":{"STOCK":1}}})",
         "VADO_DEFAULT_BROKERAGE_ROUTING"},
        {"USER_SETTINGS", R"({"settings":{"k":null}})", "USER_SETTINGS"},
        {"LADDER", R"([{"orderBookSymbol":{"symbol":"A"}}])", "LADDER"},
        {"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"MM"},"bids":[{"price":1}]}])", "LADDER"},
        {"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"MM"},"bids":[{"price":1,"size":2}]}])",
         "Ladder"},
        {"TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":1,"price":2}]}])", "TIME_AND_SALE"},
        {"TIME_AND_SALE", R"([{"symbol":"A"}])", "TimeAndSale"},
        {"MESSAGE", R"({})", "MESSAGE"},
    };
    for (const auto& c : cases) {
        // The envelope's account is null in each row, so a row can fail or pass only by its body.
        auto m = decode_one(fmt::format(R"({{"type":"{}","accountId":null,"body":{}}})", c.type, c.body));
        EXPECT_EQ(kind_name(m), c.kind) << c.type << " " << c.body;
    }
}

// A missing symbol is not an error of the type: the record is left out and the message stays
// Quotes, with the records around it in their order.
TEST(StreamText, QuotesWithoutSymbolAreDropped) {
    auto m = decode_one(R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"ask":2,"markPrice":1.5,"date":7},
                                                    {"bid":3},{"symbol":"B"}]})");
    // Compares the whole variant, so the kind, the number of quotes and the fields of each are
    // checked at once.
    EXPECT_EQ(m, StreamMessage(sm::Quotes{{PriceQuote{"A", 1.0, 2.0, 1.5, 7, {}}, PriceQuote{"B", {}, {}, {}, {}, {}}}}));
}

// The first part sends a quote without a creation time, which the decoder replaces with the
// current time. The table after it sends a creation time in each row, so those results are fixed
// and can be compared whole.
TEST(StreamText, ShortLocateUpdates) {
    using namespace std::chrono;
    // Formats the clock with the same function that gives the other times their text. The form has
    // a fixed width with the largest unit first, so comparing two of these strings as text
    // compares the instants.
    auto now = [] { return utc_millis_text(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()); };
    const std::string before = now();
    auto m = decode_one(
        R"({"type":"SHORT_LOCATE_QUOTE","body":{"requestId":"r1","quantity":200,"rate":0.05}})");
    const std::string after = now();
    const auto* update = std::get_if<sm::ShortLocateUpdate>(&m);
    ASSERT_TRUE(update) << describe(m);
    const ShortLocateRequest& r = update->request;
    // No "id" was sent, so the request id takes its place. In the table below, the row with both
    // keeps "id".
    EXPECT_EQ(r.id, "r1");
    // The one quantity sent serves twice: as the quantity requested and, further down, as the
    // quantity available.
    EXPECT_EQ(r.requested_quantity, 200);
    EXPECT_EQ(r.status, ShortLocateStatus::Pending);
    // The quote is optional and read through in the following lines, so the test has to stop here
    // if it is absent.
    ASSERT_TRUE(r.quote);
    EXPECT_EQ(r.quote->available_quantity, 200);
    EXPECT_DOUBLE_EQ(r.quote->rate_per_share, 0.05);
    // Worked out by the decoder, as the message holds no total: 200 shares at 0.05 are 10. The
    // comparison allows for the rounding of the product.
    EXPECT_DOUBLE_EQ(r.quote->total_cost, 10);
    EXPECT_EQ(r.quote->expires_at, "");
    // Created now: the same text form, between the clock before and after.
    EXPECT_LE(before, r.created_at);
    EXPECT_LE(r.created_at, after);

    struct Case {
        const char* body;
        ShortLocateRequest expect;
    };
    // The first row prefers the requested quantity 5 to the plain 9, and without a rate there is
    // no quote. The second keeps the sent total of 7 although 50 times 0.5 is 25, and prefers
    // `ratePerShare` and `expiresAt` to their alternatives. The third has an unknown status, which
    // becomes Pending; its available quantity falls back to the 4 requested, so the total is 4
    // times 0.5, or 2.
    const Case cases[] = {
        {R"({"id":"i","requestId":"r","symbol":"S","requestedQuantity":5,"quantity":9,"destination":"D",
             "status":"REJECTED_BY_USER","createdTime":0})",
         {"i", "S", 5, "D", ShortLocateStatus::Declined, {}, "1970-01-01T00:00:00Z"}},
        {R"({"id":"i","status":"OFFER","availableQuantity":50,"ratePerShare":0.5,"rate":9,"totalCost":7,
             "expiresAt":"soon","expirationTime":0,"createdTime":0})",
         {"i", "", 0, "", ShortLocateStatus::Quoted, ShortLocateQuote{50, 0.5, 7, "soon"},
          "1970-01-01T00:00:00Z"}},
        {R"({"id":"i","status":"whatever","ratePerShare":0.5,"requestedQuantity":4,"expirationTime":1000,
             "createdTime":0})",
         {"i", "", 4, "", ShortLocateStatus::Pending, ShortLocateQuote{4, 0.5, 2, "1970-01-01T00:00:01Z"},
          "1970-01-01T00:00:00Z"}},
    };
    for (const auto& c : cases) {
        auto one = decode_one(fmt::format(R"({{"type":"SHORT_LOCATE_UPDATE","body":{}}})", c.body));
        EXPECT_EQ(one, StreamMessage(sm::ShortLocateUpdate{c.expect})) << c.body;
    }
}

TEST(StreamText, ShortLocateOrders) {
    auto m = decode_one(R"({"type":"SHORT_LOCATE_ORDER","body":[
        {"orderId":-5,"state":"LOCATE_FILLED","symbol":"S","requestedQuantity":10,"offerQuantity":0,
         "provider":"P","createdTime":1000},
        {"orderId":6,"state":"LOCATE_OFFER_RECEIVED","offerQuantity":8,"offerPrice":0.25,"totalPrice":2,
         "expiresIn":2000,"createdTime":1000},
        {"orderId":7,"state":"EXPIRED","offerQuantity":1,"createdTime":1000}]})");
    // An offer quantity of 0 gives no quote at all, while 1 without a price gives a quote with
    // zeros. `expiresIn` is read as an instant and not as a span after the creation: 2000 gives
    // second 2, not second 3. The provider fills the place that the destination has in an update.
    const ShortLocateRequest expect[] = {
        {"-5", "S", 10, "P", ShortLocateStatus::Accepted, {}, "1970-01-01T00:00:01Z"},
        {"6", "", 0, "", ShortLocateStatus::Quoted, ShortLocateQuote{8, 0.25, 2, "1970-01-01T00:00:02Z"},
         "1970-01-01T00:00:01Z"},
        {"7", "", 0, "", ShortLocateStatus::Expired, ShortLocateQuote{1, 0, 0, ""}, "1970-01-01T00:00:01Z"},
    };
    EXPECT_EQ(m, StreamMessage(sm::ShortLocateOrders{{std::begin(expect), std::end(expect)}}));
}

// An entry counts as a rejection only with the category TRADE_LOG, the status REJECTED and a
// reason that is not empty. Decoding also writes a line to stderr for a rejection, and that text
// is checked too.
TEST(StreamText, OrderRejections) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<OrderRejection> rejections;  // empty: the message is Unknown
        const char* stderr_text;
    };
    // In the first row only the first of three entries counts: the second has another category and
    // the third another status. The order key names the order, and the order code steps in when
    // the key is a number. A missing symbol is left blank both in the result and in the printed
    // line.
    const Case cases[] = {
        {"rejection with reason",
         R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","symbol":"AAPL",
             "rejectReason":"No buying power","orderKey":"K1","orderCode":"C1"}},
            {"messageCategory":"OTHER","parametersTO":{"orderStatus":"REJECTED","rejectReason":"x"}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"FILLED","rejectReason":"x"}}])",
         {{"K1", "AAPL", "No buying power"}},
         "[ws] ORDER REJECTED: symbol=AAPL reason=No buying power\n"},
        {"order code when the key is not text",
         R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r",
             "orderKey":12,"orderCode":"C1"}}])",
         {{"C1", "", "r"}},
         "[ws] ORDER REJECTED: symbol= reason=r\n"},
        {"rejection without reason",
         R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","symbol":"AAPL",
             "rejectReason":""}}])",
         {},
         ""},
        {"body not an array", R"({"messageCategory":"TRADE_LOG"})", {}, ""},
    };
    for (const auto& c : cases) {
        // Capturing has to start before the decoding that prints, and must be ended in each turn
        // before the next one begins.
        testing::internal::CaptureStderr();
        auto m = decode_one(fmt::format(R"({{"type":"MESSAGE","body":{}}})", c.body));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
        // With no rejection to report, the message must not come out as an empty list but as
        // Unknown, whose kind name is its type.
        if (c.rejections.empty()) {
            EXPECT_EQ(kind_name(m), "MESSAGE") << c.name;
        } else {
            EXPECT_EQ(m, StreamMessage(sm::OrderRejectReasons{c.rejections})) << c.name;
        }
    }
}

TEST(StreamEvents, FromEachKind) {
    struct Case {
        const char* name;
        std::string json;
        // The events in the order they must come out. An empty list means that the message decodes
        // but gives the broker side nothing.
        std::vector<BrokerEvent> events;
    };
    // The expected records are filled in only where the JSON has a value or the decoder derives
    // one. The other members keep their defaults, so the comparison also fails if the decoder sets
    // a field that was not sent.
    AccountMetrics metrics;
    metrics.equity = 100;
    metrics.stock_buying_power = 400;
    Order order;
    // Neither this account nor the side below is in the order's JSON. The account comes from the
    // envelope, where it is a number, and the side from the positive quantity.
    order.account = "1001";
    order.order_id = "9";
    order.side = "BUY";
    order.quantity = 5;
    Position position;
    position.uid = "U";
    position.quantity = -3;
    Instrument instrument;
    instrument.symbol = "AAPL";
    // The number of events need not match the number of records. A trade without a symbol and a
    // ladder book whose filter is not ORDER are dropped, and a time and sale list gives one event
    // per entry, so the empty list of "B" gives none. Missing text becomes empty and a missing
    // market maker size becomes 0. A null account id becomes the empty id.
    const Case cases[] = {
        {"accounts: ids as text, current account kept",
         R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":7,"accountCode":"C7","paperMoney":true},
             "availableAccounts":[{"id":7,"accountCode":"C7","paperMoney":true},
                                  {"id":null,"cashType":"MARGIN","tradeAssetTypes":["STOCK"],"currency":"USD"}]}})",
         {be::Accounts{{Account{"7", "C7", {}, {}, {}, true},
                        Account{"", {}, "MARGIN", std::vector<std::string>{"STOCK"}, "USD", {}}},
                       Account{"7", "C7", {}, {}, {}, true}}}},
        {"account switched", R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A2"}})",
         {be::AccountSwitched{"A2"}}},
        {"metrics stamped with the envelope's account",
         R"({"type":"ACCOUNT_METRICS","accountId":1001,"body":{"allMetrics":{"equity":100,"stockBuyingPower":400}}})",
         {be::AccountMetrics{metrics, "1001"}}},
        {"orders", R"({"type":"ORDERS","accountId":1001,"body":[{"orderId":9,"quantity":5}]})",
         {be::Orders{"1001", {order}}}},
        {"positions", R"({"type":"POSITIONS","accountId":"A","body":[{"uid":"U","quantity":-3}]})",
         {be::Positions{"A", {position}}}},
        {"instruments", R"({"type":"INSTRUMENTS","body":[{"symbol":"AAPL"}]})", {be::Instruments{{instrument}}}},
        {"one price update per quote", kQuoteA, {be::PriceUpdate{{"AAPL", 1.5, {}, {}, {}, {}}}}},
        {"trades", R"({"type":"TRADE","body":[{"symbol":"A","last":2.5,"volume":10,"time":3,"quantity":1},{"last":1}]})",
         {be::PriceUpdate{{"A", {}, {}, 2.5, 3, 10}}}},
        {"summaries give nothing", R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":1}]})", {}},
        {"destinations", R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["X","Y"]}})",
         {be::ShortLocateDestinations{{"X", "Y"}}}},
        {"one locate update per locate order",
         R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1,"createdTime":1000},{"orderId":2,"createdTime":1000}]})",
         {be::ShortLocateUpdate{{"1", "", 0, "", ShortLocateStatus::Pending, {}, "1970-01-01T00:00:01Z"}},
          be::ShortLocateUpdate{{"2", "", 0, "", ShortLocateStatus::Pending, {}, "1970-01-01T00:00:01Z"}}}},
        {"default routes", R"({"type":"VADO_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A":{"STOCK":"R"}}}})",
         {be::DefaultRoutes{{{"A", {{"STOCK", "R"}}}}}}},
        {"user settings", R"({"type":"USER_SETTINGS","body":{"settings":{"k":"v"}}})",
         {be::UserSettings{{{"k", "v"}}}}},
        {"ladder: only ORDER books",
         R"({"type":"LADDER","body":[
             {"orderBookSymbol":{"symbol":"A","modelFilter":"MM"},"bids":[{"price":1,"size":2}]},
             {"orderBookSymbol":{"symbol":"B","modelFilter":"ORDER"},
              "bids":[{"price":1.5,"size":2,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":1},{"exchangeCode":"ARCA"}]}],
              "asks":[{"price":1.6,"size":3},{"price":1.7,"size":4}]}]})",
         {DepthUpdate{"B",
                      {DepthLevel{1.5, 2, {{"NSDQ", 1}, {"ARCA", 0}}}},
                      {DepthLevel{1.6, 3, {}}, DepthLevel{1.7, 4, {}}}}}},
        {"time and sale: one update per entry",
         R"({"type":"TIME_AND_SALE","body":[{"symbol":"A","list":[
             {"time":1,"exchangeCode":"Q","price":2,"size":3,"type":"T"},{"time":4,"price":5,"size":6.5}]},
             {"symbol":"B","list":[]}]})",
         {TimeAndSaleUpdate{"A", "Q", 1, 2, 3}, TimeAndSaleUpdate{"A", "", 4, 5, 6.5}}},
        {"unknown gives nothing", R"({"type":"HEARTBEAT","body":{}})", {}},
    };
    for (const auto& c : cases) {
        auto decoded = decode_stream_text(framed(c.json));
        ASSERT_EQ(decoded.messages.size(), 1u) << c.name;
        // The message is moved out of the decoded text, so nothing may read it after this line.
        EXPECT_EQ(to_broker_events(std::move(decoded.messages.front())), c.events) << c.name;
    }
}

// 200 000 instruments, the last 20 000 of them repeating earlier symbols
// under new ids, merged into the trading state as the stream hands them on.
TEST(StreamEvents, TwoHundredThousandInstrumentsMergeIntoTheState) {
    constexpr int kTotal = 200'000;
    constexpr int kSymbols = 180'000;
    std::string body = "[";
    for (int i = 0; i < kTotal; ++i) {
        if (i) body += ',';
        // The first 180 000 take their own number as symbol. The others go back to every ninth:
        // 180000 gives 0, 180001 gives 9, and the last, 199999, gives 179991. No symbol is
        // repeated more than once.
        const int sym = i < kSymbols ? i : (i - kSymbols) * 9;
        // Padding to six digits gives the symbols one width, and the same format is used to check
        // them below. The id is the running number, so a repeat always has a new one.
        body += fmt::format(R"({{"id":{},"symbol":"X{:06}","type":"STOCK","precision":2}})", i, sym);
    }
    body += ']';
    auto decoded = decode_stream_text(framed(fmt::format(R"({{"type":"INSTRUMENTS","body":{}}})", body)));
    ASSERT_EQ(decoded.messages.size(), 1u);
    auto events = to_broker_events(std::move(decoded.messages.front()));
    ASSERT_EQ(events.size(), 1u);
    // Decoding and conversion keep the repeats. Merging them is left to the state.
    ASSERT_EQ(std::get<be::Instruments>(events.front()).instruments.size(), std::size_t{kTotal});

    TradingState state;
    state.apply(std::move(events.front()));
    // The 20 000 repeats must update the entries already there and not add new ones.
    ASSERT_EQ(state.instruments.size(), std::size_t{kSymbols});
    // Expecting symbol i at index i also checks that the entries stay in the order they first
    // came, with the repeats merged in place. ASSERT stops at the first wrong entry, where EXPECT
    // could print up to 180 000 failures.
    for (int i = 0; i < kSymbols; ++i) {
        const Instrument& in = state.instruments[static_cast<std::size_t>(i)];
        ASSERT_EQ(in.symbol, fmt::format("X{:06}", i));
        // Every ninth of the first 180 000 came again, under the id of its repeat.
        const bool repeated = i % 9 == 0 && i / 9 < kTotal - kSymbols;
        // For example, X000009 was sent with id 9 and again with 180001, so it must now have
        // 180001, while X000010 came once and keeps 10.
        ASSERT_EQ(in.id, std::to_string(repeated ? kSymbols + i / 9 : i)) << i;
        ASSERT_EQ(in.precision, 2);
    }
    // Positions find their symbol by the instrument's current id only.
    be::Positions positions;
    // The three ids are the current id of X000009, its replaced id, and the id of a symbol that
    // came once. The positions are sent without a symbol, so one can only come from the lookup by
    // id.
    for (const char* id : {"180001", "9", "10"}) positions.positions.emplace_back().position_key = PositionKey{id, {}};
    state.apply(std::move(positions));
    ASSERT_EQ(state.positions.size(), 3u);
    EXPECT_EQ(state.positions[0].symbol, "X000009");
    // Id 9 no longer belongs to an instrument, so the symbol stays absent. If the merge left the
    // old id in a lookup table, X000009 would appear here.
    EXPECT_EQ(state.positions[1].symbol, std::nullopt);
    EXPECT_EQ(state.positions[2].symbol, "X000010");
    release_stream_parser();
}

// The rejections come out in the order of the list, each with its key, symbol and reason
// unchanged.
TEST(StreamEvents, RejectionsBecomeOneEventEach) {
    sm::OrderRejectReasons m{{{"K1", "A", "r1"}, {"K2", "B", "r2"}}};
    EXPECT_EQ(to_broker_events(m), (std::vector<BrokerEvent>{OrderRejection{"K1", "A", "r1"},
                                                              OrderRejection{"K2", "B", "r2"}}));
}

// For an Unknown message the name is the type text it carries and not the word Unknown. The other
// kinds have a fixed name, which does not depend on their contents, as the empty messages here
// show.
TEST(StreamMessages, KindNameOfUnknownIsItsType) {
    EXPECT_EQ(kind_name(sm::Unknown{"HEARTBEAT", "null"}), "HEARTBEAT");
    EXPECT_EQ(kind_name(sm::OrderRejectReasons{}), "OrderRejectReasons");
    EXPECT_EQ(kind_name(sm::Accounts{}), "Accounts");
}

// Fractions of a second are rounded down and not towards zero: -1 is the last second of 1969, not
// the start of 1970. Years above 9999 get a plus sign and years below 0 a minus sign, with at
// least four digits. The two extremes of the 64-bit range give an empty text, so a caller has to
// expect one.
TEST(UtcMillisText, Instants) {
    struct Case {
        std::int64_t millis;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1700000000123, "2023-11-14T22:13:20Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {253402300800000, "+10000-01-01T00:00:00Z"},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {-62167219200001, "-0001-12-31T23:59:59Z"},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_millis_text(c.millis), c.text) << c.millis;
}

}  // namespace
}  // namespace kestrel::dxtrade
