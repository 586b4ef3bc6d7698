/*
 * Exercises the wire codec from the bottom up: single-field parsers, the reader and writer that
 * walk NUL-terminated fields, the reassembly of length-prefixed frames, then whole messages
 * decoded and requests encoded. Inputs are mostly written with '|' and turned into NULs by nul().
 * Decoding yields a variant, so a test picks the expected struct out of it, while bad input has to
 * come back as Malformed; encoders are held to exact bytes. The tests share constant samples and
 * no mutable state, so they can run in any order. Variants of the long open order are made by
 * editing the sample field by field.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "tws/decode.h"
#include "tws/encode.h"
#include "tws/wire.h"
#include "wire_samples.h"

namespace kestrel::tws {
namespace {

using samples::nul;

TEST(FieldParsing, AcceptsEverySpellingTheGatewayUses) {
    // Two optionals are nested because there are three outcomes: an empty outer one means the text
    // was refused, an empty inner one means the gateway left the value unset, and otherwise there
    // is a number.
    struct Case {
        std::string_view text;
        std::optional<std::optional<double>> optional_double;
        std::optional<std::optional<double>> decimal;
    };
    // As an expected value this becomes a filled outer optional around an empty inner one, that is
    // "parsed, but unset". Writing std::nullopt in a row means the opposite: the text did not
    // parse at all.
    const std::optional<double> unset;
    // The parsers part ways on two rows. The 39-digit integer, 2^127 - 1, is an ordinary large
    // number to parse_optional_double but means unset to parse_decimal. 1.8E308 is unset to the
    // first and refused by the second. The largest double, 1.7976931348623157E308, is unset to
    // both.
    const Case cases[] = {
        {"", unset, unset},
        {"0.0", 0.0, 0.0},
        {"150.25", 150.25, 150.25},
        {"-50", -50.0, -50.0},
        {"1.0E-4", 1.0e-4, 1.0e-4},
        {"2.5e3", 2500.0, 2500.0},
        {"1.7976931348623157E308", unset, unset},
        {"170141183460469231731687303715884105727", 1.7014118346046923e38, unset},
        {"1.8E308", unset, std::nullopt},  // beyond double range reads as unset
        {"abc", std::nullopt, std::nullopt},
        {"1,5", std::nullopt, std::nullopt},
        {"nan", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_optional_double(c.text), c.optional_double);
        EXPECT_EQ(parse_decimal(c.text), c.decimal);
    }
    // parse_double takes several spellings of infinity, including the odd "-Infinite", and keeps
    // the sign.
    EXPECT_EQ(parse_double("Infinity"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_double("-Infinite"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_double("inf"), std::numeric_limits<double>::infinity());
}

TEST(FieldParsing, IntegersFlagsAndUnsetInts) {
    // An empty integer field counts as zero here, whereas parse_optional_int below keeps empty
    // apart from zero.
    EXPECT_EQ(parse_integer(""), 0);
    EXPECT_EQ(parse_integer("-1"), -1);
    EXPECT_EQ(parse_integer("+7"), 7);
    EXPECT_EQ(parse_integer("12a"), std::nullopt);
    // Spelled out in full so that the outer optional is filled. Comparing with std::nullopt would
    // ask for a parse failure instead.
    const std::optional<std::optional<int>> unset = std::optional<int>{};
    // The largest 32-bit int is the unset marker, so it can't be carried as a real value through
    // parse_optional_int.
    EXPECT_EQ(parse_optional_int("2147483647"), unset);
    EXPECT_EQ(parse_optional_int(""), unset);
    EXPECT_EQ(parse_optional_int("100"), std::optional<std::optional<int>>(100));
    // Too large for an int is an error, not "unset", unlike a double beyond its range in
    // parse_optional_double.
    EXPECT_EQ(parse_optional_int("99999999999"), std::nullopt);
    EXPECT_EQ(parse_bool(""), false);
    // A flag is read as a number, so 2 counts as true, while text such as "x" is refused rather
    // than taken as false.
    EXPECT_EQ(parse_bool("2"), true);
    EXPECT_EQ(parse_bool("0"), false);
    EXPECT_EQ(parse_bool("x"), std::nullopt);
}

TEST(FieldParsing, UnescapesJavaEscapes) {
    // The escape names a UTF-16 unit and the result is UTF-8: 00d3 becomes the two bytes c3 93.
    EXPECT_EQ(unescape_text("TELEF\\u00d3NICA"), "TELEF\xc3\x93NICA");
    // A high and a low surrogate must be joined before encoding: d83d and de00 give U+1F600, the
    // four bytes f0 9f 98 80. Encoding each half by itself would give invalid UTF-8.
    EXPECT_EQ(unescape_text("\\ud83d\\ude00!"), "\xf0\x9f\x98\x80!");
    // Too few hex digits, or none, is not an escape: the text passes through unchanged and nothing
    // is lost.
    EXPECT_EQ(unescape_text("bad \\u12 and \\uZZZZ"), "bad \\u12 and \\uZZZZ");
    // A surrogate without its partner has no UTF-8 form, so U+FFFD (ef bf bd) takes its place and
    // the result stays valid.
    EXPECT_EQ(unescape_text("lone \\ud800."), "lone \xef\xbf\xbd.");
}

TEST(FieldReader, SkipLandsOnTheFieldAfterTheCountOrNamesTheMissingOne) {
    // Field lengths around the eight-byte steps of the skip, runs of empty fields among them.
    const std::size_t lengths[] = {0, 3, 7, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 16, 1, 0, 23, 6, 0};
    std::vector<std::string> fields;
    std::string payload;
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        // Each field is filled with a letter of its own, 'a' for the first, 'b' for the second and
        // so on, so landing on the wrong non-empty field shows up as different text.
        fields.push_back(std::string(lengths[i], static_cast<char>('a' + i)));
        payload += fields.back() + '\0';
    }
    const int n = static_cast<int>(fields.size());
    for (int first = 0; first <= 2; ++first) {
        // The upper bound goes one past the end on purpose. With 21 fields and 2 already read,
        // counts run from 0 to 20: 19 ends exactly at the end and 20 asks for a 22nd field.
        for (int count = 0; count <= n + 1 - first; ++count) {
            SCOPED_TRACE(testing::Message() << "after " << first << ", skip " << count);
            FieldReader r(payload);
            for (int i = 0; i < first; ++i) EXPECT_EQ(r.raw("lead"), fields[i]);
            r.skip(count, "run");
            if (first + count > n) {
                EXPECT_FALSE(r.ok());
                // The error gives the 1-based number of the first field that is absent, here 22
                // whatever the starting point, together with the label passed to skip().
                EXPECT_EQ(r.error(), fmt::format("message ends before field {} (run)", n + 1));
                // A failure sticks: later reads give nothing, so a decoder can read on and check
                // ok() afterwards.
                EXPECT_EQ(r.raw("next"), std::nullopt);
                continue;
            }
            ASSERT_TRUE(r.ok()) << r.error();
            // position() counts the fields consumed, which makes it the zero-based index of the
            // next one. After 2 reads and a skip of 1 it is 3, and the next read must return
            // fields[3], eight letters 'd'.
            EXPECT_EQ(r.position(), first + count);
            EXPECT_EQ(r.at_end(), first + count == n);
            if (first + count < n) {
                EXPECT_EQ(r.raw("next"), fields[first + count]);
            }
        }
    }
}

TEST(FieldWriter, NumbersAreLocaleFreeAndNulsAreDropped) {
    FieldWriter w;
    // The string is built with an explicit length because a plain literal would stop at its NUL.
    // Left in, that NUL would end the field early and shift the fields after it; the writer drops
    // it and "ab" remains. An unset number still writes its terminator, which gives the empty
    // field.
    w.number(150.25).number(0).number(0.01).optional_number(std::nullopt).text(std::string("a\0b", 3)).flag(true);
    EXPECT_EQ(w.payload(), nul("150.25|0|0.01||ab|1|"));
}

TEST(FrameReader, ReassemblesFramesSplitAcrossReads) {
    const std::string stream = frame(nul("9|1|1001|")) + frame(nul("15|1|DU1,DU2|"));
    // Covers each way of cutting the stream into equal chunks. One byte at a time splits even the
    // four-byte length prefix; the largest size delivers both frames in a single feed.
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        FrameReader reader;
        std::vector<std::string> payloads;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            // One feed may complete no frame, one or both, so next() is called until it comes back
            // empty.
            reader.feed(std::string_view(stream).substr(at, chunk));
            while (auto p = reader.next()) payloads.push_back(*p);
        }
        // Must be an ASSERT, since the next line indexes the second payload.
        ASSERT_EQ(payloads.size(), 2u) << "chunk " << chunk;
        EXPECT_EQ(payloads[1], nul("15|1|DU1,DU2|"));
    }
}

TEST(FrameReader, OversizedLengthMarksTheStreamCorrupt) {
    FrameReader reader;
    // The prefix is big-endian: 01 00 00 00 is 16,777,216. The length is given explicitly because
    // the literal holds NULs.
    reader.feed(std::string("\x01\x00\x00\x00", 4));  // 16 MiB: one above the limit
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_TRUE(reader.corrupt());
    EXPECT_EQ(reader.buffered(), 0u);
    // Once a length is refused there is no telling where the next frame starts, so even a
    // well-formed frame fed afterwards is not returned.
    reader.feed(frame(nul("9|1|5|")));
    EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(Decode, OpenOrderAsARealGatewaySendsIt) {
    auto m = decode_message(nul(samples::kOpenOrder));
    // The streamed reason is evaluated only if the assertion fails, so std::get<Malformed> does
    // not run on a good decode.
    ASSERT_TRUE(std::holds_alternative<OpenOrder>(m)) << std::get<Malformed>(m).reason;
    const auto& o = std::get<OpenOrder>(m);
    EXPECT_EQ(o.order.order_id, 1001);
    EXPECT_EQ(o.contract.con_id, 265598);
    EXPECT_EQ(o.contract.symbol, "AAPL");
    EXPECT_EQ(o.order.action, "BUY");
    EXPECT_EQ(o.order.total_quantity, 10);
    EXPECT_EQ(o.order.order_type, "LMT");
    EXPECT_EQ(o.order.limit_price, 150.25);
    EXPECT_EQ(o.order.tif, "DAY");
    EXPECT_EQ(o.order.account, "DU111111");
    EXPECT_EQ(o.order.client_id, 2001);
    EXPECT_EQ(o.order.perm_id, 880000003);
    // The status comes after the groups of varying length, so finding it here also shows that the
    // decoder consumed the right number of fields before it.
    EXPECT_EQ(o.state.status, "Submitted");
}

// Rewrites fields of the sample open order (1-based numbers); an empty
// replacement list removes the field.
std::string edit_open_order(std::vector<std::pair<int, std::vector<std::string>>> edits) {
    std::vector<std::string> fields;
    std::string_view rest = samples::kOpenOrder;
    while (!rest.empty()) {
        // Relies on the sample ending in '|'. Otherwise find() would return npos, bar + 1 would
        // wrap to zero and the loop would never finish.
        auto bar = rest.find('|');
        fields.emplace_back(rest.substr(0, bar));
        rest.remove_prefix(bar + 1);
    }
    // Edits run from the highest field number down, so that a removal or a longer replacement does
    // not move fields still to be edited. Removing 65 first would make 72 point at what used to be
    // 73.
    std::sort(edits.begin(), edits.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (auto& [number, replacement] : edits) {
        auto at = fields.begin() + (number - 1);
        at = fields.erase(at);
        // One field may become many: the two-leg edit of field 80 puts 17 fields in place of one.
        // With an empty list nothing is inserted and the field is gone, which differs from {""},
        // which leaves an empty field.
        fields.insert(at, replacement.begin(), replacement.end());
    }
    std::string out;
    for (auto& f : fields) out += f + '\0';
    return out;
}

TEST(Decode, OpenOrderVariableGroupsShiftTheStatus) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::vector<std::string>>> edits;
    };
    // The eight fields of one combo leg; the list built below puts the leg count in front of two
    // copies.
    const std::vector<std::string> leg = {"1", "1", "BUY", "SMART", "0", "0", "", "-1"};
    std::vector<std::string> two_legs = {"2"};
    two_legs.insert(two_legs.end(), leg.begin(), leg.end());
    two_legs.insert(two_legs.end(), leg.begin(), leg.end());
    // Field numbers refer to the unedited sample. Repeated groups start with their count: the algo
    // row gives a name, then 2, then two tag and value pairs. The first row goes the other way:
    // with field 63 empty, the eight fields 65 to 72 must be absent too.
    const Case cases[] = {
        {"no delta-neutral group", {{63, {""}}, {65, {}}, {66, {}}, {67, {}}, {68, {}}, {69, {}}, {70, {}}, {71, {}}, {72, {}}}},
        {"combo legs", {{80, two_legs}, {81, {"1", "10.5"}}, {82, {"1", "tag", "value"}}}},
        {"scale fields", {{85, {"0.5", "1", "2", "3", "0", "1", "2", "3"}}}},
        {"hedge and delta-neutral contract", {{86, {"D", "0.5"}}, {91, {"1", "4", "0.5", "10"}}}},
        {"algo params", {{92, {"Adaptive", "2", "adaptivePriority", "Normal", "x", "y"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = decode_message(edit_open_order(c.edits));
        ASSERT_TRUE(std::holds_alternative<OpenOrder>(m)) << std::get<Malformed>(m).reason;
        // Checking the status alone is enough to catch a miscounted group, because being one field
        // off would put some other text here.
        EXPECT_EQ(std::get<OpenOrder>(m).state.status, "Submitted");
    }
}

TEST(Decode, OpenOrderTextFieldsAreUnescaped) {
    auto m = decode_message(edit_open_order({{12, {"TELEF\\u00d3NICA"}}, {24, {"a\\ud83d\\ude00\\x"}}}));
    ASSERT_TRUE(std::holds_alternative<OpenOrder>(m)) << std::get<Malformed>(m).reason;
    const auto& o = std::get<OpenOrder>(m);
    EXPECT_EQ(o.contract.local_symbol, "TELEF\xc3\x93NICA");
    EXPECT_EQ(o.order.order_ref, "a\xf0\x9f\x98\x80\\x");
    EXPECT_EQ(o.contract.symbol, "AAPL");
}

TEST(Decode, TruncatedOrLyingFramesAreMalformedNotFatal) {
    const std::string full = nul(samples::kOpenOrder);
    // Every cut before the status field ends must be refused, never read past.
    const auto status_end = full.find(std::string("Submitted\0", 10)) + 10;
    // The cuts run from an empty payload to one that lacks only the NUL after "Submitted". Even
    // that last one is refused, since a field without its terminator is incomplete.
    for (std::size_t cut = 0; cut < status_end; ++cut) {
        auto m = decode_message(std::string_view(full).substr(0, cut));
        ASSERT_TRUE(std::holds_alternative<Malformed>(m)) << "cut at " << cut;
    }
    struct Case {
        const char* name;
        std::string payload;
    };
    // Counts come from the message itself, so one that is negative or larger than the fields
    // present has to be refused. In the last row "12" has no terminator; its literal is split
    // because "\012" would be read as a single octal escape.
    const Case cases[] = {
        {"huge combo leg count", edit_open_order({{80, {"2000000000"}}})},
        {"negative combo leg count", edit_open_order({{80, {"-3"}}})},
        {"huge symbol count", nul("79|1|2147483647|1|A|STK|X|USD|0|d||")},
        {"huge security id count", nul("10|1|A|STK||0||SMART|USD|A|NMS|NMS|1|0.01||||1|0|A|N||||||||||2000000000|")},
        {"text in a number", nul("94|1|abc|1|2|")},
        {"order id out of range", nul("3|99999999999|Submitted|0|10|0|1|0|0|1||0|")},
        {"no message id", nul("x|1|")},
        {"unterminated field", std::string("9\0" "1\0" "12", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(std::holds_alternative<Malformed>(decode_message(c.payload)));
    }
}

TEST(Decode, SnapshotAndStreamMessages) {
    // If decoding gives another type, std::get throws and the test fails there, so no separate
    // type check is needed.
    auto pos = std::get<Position>(decode_message(nul("61|3|DU111111|76792991|TSLA|STK||0.0|||NASDAQ|USD|TSLA|NMS|-50|20.0|")));
    EXPECT_EQ(pos.account, "DU111111");
    EXPECT_EQ(pos.contract.con_id, 76792991);
    EXPECT_EQ(pos.contract.symbol, "TSLA");
    EXPECT_EQ(pos.position, -50);
    EXPECT_EQ(pos.average_cost, 20.0);

    EXPECT_EQ(std::get<OrderStatus>(decode_message(nul("3|1002|Filled|5|0|187.5|880000004|0|187.5|2001||0|"))),
              (OrderStatus{1002, "Filled", 5, 0, 187.5, 880000004, 0, 187.5, 2001, "", 0}));
    EXPECT_EQ(std::get<AccountSummaryRow>(decode_message(nul("63|1|9001|DU111111|AccountType|INDIVIDUAL||"))),
              (AccountSummaryRow{9001, "DU111111", "AccountType", "INDIVIDUAL", ""}));
    // A P&L of 0.0 is a real value and stays set; only the largest double turns into nullopt.
    EXPECT_EQ(std::get<Pnl>(decode_message(nul("94|9003|0.0|1.7976931348623157E308|1.7976931348623157E308|"))),
              (Pnl{9003, 0.0, std::nullopt, std::nullopt}));
    // Spaces around an account name are trimmed and empty entries dropped, so " DU1 ,DU2,," gives
    // two accounts.
    EXPECT_EQ(std::get<ManagedAccounts>(decode_message(nul("15|1| DU1 ,DU2,,|"))).accounts,
              (std::vector<std::string>{"DU1", "DU2"}));
    // The space after the last '|' is a field without a terminator, yet the notice decodes,
    // because the fields it needs are complete before that point.
    auto notice = std::get<Notice>(decode_message(nul("4|2|-1|2104|Market data farm \\u00e9 OK|| ")));
    EXPECT_EQ(notice.text, "Market data farm \xc3\xa9 OK");
    EXPECT_TRUE(notice.informational());
    EXPECT_FALSE(std::get<Notice>(decode_message(nul("4|2|1001|202|Order Canceled - reason:||"))).informational());
    // A commission report: the gateway's realised P&L when it set one, none when unset.
    EXPECT_EQ(std::get<CommissionReport>(decode_message(nul("59|1|x|1.0|USD|12.5|1.7976931348623157E308||"))),
              (CommissionReport{"x", 1.0, "USD", 12.5}));
    EXPECT_EQ(std::get<CommissionReport>(decode_message(nul("59|1|x|1.0|USD|1.7976931348623157E308|1.7976931348623157E308||"))),
              (CommissionReport{"x", 1.0, "USD", std::nullopt}));
    // This report stops after the currency. The missing realised P&L reads as unset instead of
    // making the message malformed.
    EXPECT_EQ(std::get<CommissionReport>(decode_message(nul("59|1|x|1.0|USD|"))), (CommissionReport{"x", 1.0, "USD", std::nullopt}));
    EXPECT_TRUE(std::holds_alternative<PositionEnd>(decode_message(nul("62|1|"))));
    EXPECT_EQ(std::get<AccountSummaryEnd>(decode_message(nul("64|1|9001|"))).req_id, 9001);
    EXPECT_EQ(std::get<ContractDataEnd>(decode_message(nul("52|1|9005|"))).req_id, 9005);
}

// Every one of the 31 fields lands where it belongs; a fill told as it
// happens carries request id -1 and decodes the same.
TEST(Decode, ExecDetailsAndTheirEnd) {
    const Execution e = std::get<Execution>(decode_message(nul(samples::kExecDetails)));
    EXPECT_EQ(e.req_id, 9006);
    EXPECT_EQ(e.order_id, 1001);
    EXPECT_EQ(e.contract.con_id, 265598);
    EXPECT_EQ(e.contract.symbol, "AAPL");
    EXPECT_EQ(e.contract.sec_type, "STK");
    EXPECT_EQ(e.contract.exchange, "SMART");
    EXPECT_EQ(e.contract.currency, "USD");
    EXPECT_EQ(e.contract.local_symbol, "AAPL");
    EXPECT_EQ(e.contract.trading_class, "NMS");
    EXPECT_EQ(e.exec_id, "0000e0d5.67e1a2b3.01.01");
    EXPECT_EQ(e.time, "20250324  14:30:05");
    EXPECT_EQ(e.account, "DU111111");
    EXPECT_EQ(e.exchange, "ISLAND");
    EXPECT_EQ(e.side, "SLD");
    EXPECT_EQ(e.shares, 4);
    EXPECT_EQ(e.price, 187.5);
    EXPECT_EQ(e.perm_id, 880000003);
    EXPECT_EQ(e.client_id, 2001);
    EXPECT_EQ(e.liquidation, 0);
    EXPECT_EQ(e.cum_quantity, 10);
    EXPECT_EQ(e.avg_price, 187.45);
    EXPECT_EQ(e.order_ref, "ref-1");
    EXPECT_EQ(e.ev_rule, "");
    // An empty multiplier is unset, not zero.
    EXPECT_EQ(e.ev_multiplier, std::nullopt);
    EXPECT_EQ(e.model_code, "");
    EXPECT_EQ(e.last_liquidity, 2);

    std::string unrequested = nul(samples::kExecDetails);
    // Offset 3 is just past "11" and its NUL, and the four characters replaced are the request id
    // 9006.
    unrequested.replace(3, 4, "-1");
    Execution told = e;
    told.req_id = -1;
    // Compares the whole struct, so a change in any field besides the request id would fail.
    EXPECT_EQ(std::get<Execution>(decode_message(unrequested)), told);
    EXPECT_EQ(std::get<ExecutionEnd>(decode_message(nul("55|1|9006|"))).req_id, 9006);

    // Cut before the last field, or a text where the shares go: refused.
    const std::string full = nul(samples::kExecDetails);
    EXPECT_TRUE(std::holds_alternative<Malformed>(decode_message(std::string_view(full).substr(0, full.size() - 2))));
    std::string bad_shares = full;
    // Searching with the NULs on both sides matches "SLD" only as a whole field. The match is five
    // bytes long, so adding 5 lands on the first character of the shares, the "4".
    bad_shares.replace(bad_shares.find(std::string("\0SLD\0", 5)) + 5, 1, "x");
    EXPECT_TRUE(std::holds_alternative<Malformed>(decode_message(bad_shares)));
}

TEST(Decode, SymbolSamplesAndContractData) {
    auto s = std::get<SymbolSamples>(decode_message(nul(samples::kSymbolSamples)));
    ASSERT_EQ(s.rows.size(), 2u);
    EXPECT_EQ(s.rows[0].contract.con_id, 265598);
    EXPECT_EQ(s.rows[0].contract.primary_exchange, "NASDAQ");
    // The row gives the count 5 and then CFD, OPT, IOPT, WAR and BAG. The second row can only be
    // right if exactly that many were consumed.
    EXPECT_EQ(s.rows[0].derivative_sec_types.size(), 5u);
    EXPECT_EQ(s.rows[0].description, "APPLE INC");
    EXPECT_EQ(s.rows[1].contract.currency, "MXN");
    EXPECT_TRUE(s.rows[1].derivative_sec_types.empty());

    auto d = std::get<ContractDetails>(decode_message(nul(samples::kContractData)));
    EXPECT_EQ(d.req_id, 9005);
    EXPECT_EQ(d.contract.con_id, 265598);
    EXPECT_EQ(d.min_tick, 0.01);
    EXPECT_EQ(d.contract.multiplier, "");
    EXPECT_EQ(d.long_name, "APPLE INC");
    EXPECT_EQ(d.contract.primary_exchange, "NASDAQ");
    EXPECT_EQ(d.trading_hours, "20250324:0400-20250324:2000;20250325:0400-20250325:2000;20250329:CLOSED");
    EXPECT_EQ(d.sec_ids, (std::vector<std::pair<std::string, std::string>>{{"ISIN", "US0378331005"}}));
    EXPECT_EQ(d.stock_type, "COMMON");
}

TEST(Decode, ServerHello) {
    auto hello = decode_server_hello(nul("176|20250323 22:21:01 Greenwich Mean Time|"));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->version, 176);
    EXPECT_EQ(hello->connection_time, "20250323 22:21:01 Greenwich Mean Time");
    // The hello has no message id: its first field is the version, and one that is not a number
    // means no hello at all.
    EXPECT_FALSE(decode_server_hello(nul("abc|x|")));
}

TEST(Encode, RequestsMatchTheWireLayouts) {
    Order lmt;
    lmt.action = "BUY";
    lmt.total_quantity = 10;
    lmt.order_type = "LMT";
    lmt.limit_price = 150.25;
    lmt.tif = "DAY";
    lmt.account = "DU111111";
    const std::string place = encode_place_order(1001, Contract::stock("AAPL"), lmt);
    EXPECT_EQ(place, nul(samples::kPlaceOrderLmt));
    EXPECT_EQ(place.size(), 195u);
    Order mkt = lmt;
    mkt.order_type = "MKT";
    mkt.limit_price.reset();
    // Six bytes shorter than the limit order, the length of "150.25". The empty price keeps its
    // terminator, so the fields after it hold their places.
    EXPECT_EQ(encode_place_order(1001, Contract::stock("AAPL"), mkt).size(), 189u);

    // The one request here that carries its own framing: "API" and a NUL, a four-byte length of 9,
    // then nine characters with no NUL after them, 17 bytes in all.
    EXPECT_EQ(encode_client_hello(), std::string("API\0\0\0\0\x09v176..176", 17));
    EXPECT_EQ(encode_start_api(2001), nul("71|2|2001||"));
    EXPECT_EQ(encode_cancel_order(1001), nul("4|1|1001||"));
    EXPECT_EQ(encode_req_pnl(9002, "DU111111"), nul("92|9002|DU111111||"));
    EXPECT_EQ(encode_req_matching_symbols(9004, "AAP"), nul("81|9004|AAP|"));
    EXPECT_EQ(encode_req_contract_details(9005, Contract::stock("AAPL")), nul("9|8|9005|0|AAPL|STK||0|||SMART||USD|||0||||"));
    EXPECT_EQ(encode_req_account_summary(9001, "All", "AccountType,$LEDGER:ALL"), nul("62|1|9001|All|AccountType,$LEDGER:ALL|"));
    EXPECT_EQ(encode_cancel_account_summary(9001), nul("63|1|9001|"));
    EXPECT_EQ(encode_req_executions(9006, ExecutionFilter::of_client(2001, "DU111111")), nul("7|3|9006|2001|DU111111||||||"));
    // A client id of 0 is written as "0", while empty text filters become empty fields.
    EXPECT_EQ(encode_req_executions(9006, ExecutionFilter{0, "", "20250324 09:30:00", "AAPL", "STK", "SMART", "BUY"}),
              nul("7|3|9006|0||20250324 09:30:00|AAPL|STK|SMART|BUY|"));
}

// A bracket's legs and a trailing stop, byte for byte: the entry untransmitted,
// the target untransmitted under its parent, the stop loss transmitting the
// group; both exits in one OCA group of type 1. Fields 23 (OCA group), 28
// (transmit), 29 (parent id), 48 (OCA type), 70 (trail stop price) and 71
// (trailing percent) are what differ from a plain order.
TEST(Encode, BracketLegsAndTrailingStopsMatchTheWireLayout) {
    Order entry;
    entry.action = "BUY";
    entry.total_quantity = 100;
    entry.order_type = "LMT";
    entry.limit_price = 150.25;
    entry.tif = "DAY";
    entry.account = "DU111111";
    entry.transmit = false;
    // The legs are built by copying, so what is not overwritten carries over: the target stays
    // untransmitted, and the stop takes over its parent id and OCA group. The stop therefore has
    // to clear the limit price and turn transmit back on.
    Order target = entry;
    target.action = "SELL";
    target.limit_price = 150.75;
    target.parent_id = 1001;
    target.oca_group = "kestrel-1001";
    target.oca_type = 1;
    Order stop = target;
    stop.order_type = "STP";
    stop.limit_price.reset();
    stop.aux_price = 149.95;
    stop.transmit = true;
    Order trail_amount;
    trail_amount.action = "SELL";
    trail_amount.total_quantity = 100;
    trail_amount.order_type = "TRAIL";
    trail_amount.aux_price = 0.5;
    trail_amount.trail_stop_price = 149.75;
    trail_amount.tif = "GTC";
    trail_amount.account = "DU111111";
    Order trail_percent = trail_amount;
    // The distance is given either as an amount in aux_price or as a percentage. The copied amount
    // is cleared so that its field goes out empty and only the percentage is sent.
    trail_percent.aux_price.reset();
    trail_percent.trailing_percent = 1;
    trail_percent.trail_stop_price = 148.75;
    struct Case {
        int id;
        // Held by reference, so the orders above must outlive the table; they are locals of the
        // same test.
        const Order& order;
        std::string_view want;
    };
    const Case cases[] = {
        {1001, entry,
         "3|1001|0|AAPL|STK||0|||SMART||USD|||||BUY|100|LMT|150.25||DAY||DU111111||0||0|0|0|0|0|0|0|0||0||||||||0||-1|0|"
         "||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0|||||||0|||||||||0|0|0||||0|||"},
        {1002, target,
         "3|1002|0|AAPL|STK||0|||SMART||USD|||||SELL|100|LMT|150.75||DAY|kestrel-1001|DU111111||0||0|1001|0|0|0|0|0|0||0"
         "||||||||0||-1|1|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0|||||||0|||||||||0|0|0||||0|||"},
        {1003, stop,
         "3|1003|0|AAPL|STK||0|||SMART||USD|||||SELL|100|STP||149.95|DAY|kestrel-1001|DU111111||0||1|1001|0|0|0|0|0|0||0"
         "||||||||0||-1|1|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0|||||||0|||||||||0|0|0||||0|||"},
        {1004, trail_amount,
         "3|1004|0|AAPL|STK||0|||SMART||USD|||||SELL|100|TRAIL||0.5|GTC||DU111111||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|"
         "||0|||0|0||0||||||0|||||0||149.75|||||||||0|||0|0|||0||0|0|0|0|||||||0|||||||||0|0|0||||0|||"},
        {1005, trail_percent,
         "3|1005|0|AAPL|STK||0|||SMART||USD|||||SELL|100|TRAIL|||GTC||DU111111||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0"
         "|||0|0||0||||||0|||||0||148.75|1||||||||0|||0|0|||0||0|0|0|0|||||||0|||||||||0|0|0||||0|||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(encode_place_order(c.id, Contract::stock("AAPL"), c.order), nul(c.want));
    }
}

// The frames of the market data worked example, byte for byte.
TEST(Encode, MarketDataRequestsMatchTheWireLayouts) {
    Contract aapl = Contract::stock("AAPL");
    aapl.primary_exchange = "NASDAQ";
    struct Case {
        std::string got;
        std::string_view want;
    };
    // The last row uses a contract without a primary exchange: its field is empty between SMART
    // and USD, where the others have NASDAQ.
    const Case cases[] = {
        {encode_req_market_data_type(3), "59|1|3|"},
        {encode_req_mkt_data(9007, aapl), "1|11|9007|0|AAPL|STK||0|||SMART|NASDAQ|USD|||0||0|0||"},
        {encode_cancel_mkt_data(9007), "2|1|9007|"},
        {encode_req_mkt_depth(9008, aapl, 10, true), "10|5|9008|0|AAPL|STK||0|||SMART|NASDAQ|USD|||10|1||"},
        {encode_cancel_mkt_depth(9008, true), "11|1|9008|1|"},
        {encode_req_tick_by_tick(9009, aapl, "AllLast"), "97|9009|0|AAPL|STK||0|||SMART|NASDAQ|USD|||AllLast|0|0|"},
        {encode_cancel_tick_by_tick(9009), "98|9009|"},
        {encode_req_mkt_data(9010, Contract::stock("MSFT")), "1|11|9010|0|MSFT|STK||0|||SMART||USD|||0||0|0||"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.got, nul(c.want));
    }
    // The length counts the payload alone: 3 + 2 + 2 = 7 bytes, and 11 with the prefix. The
    // literal is split so that the digits after \x07 and \0 are not taken into the escapes.
    EXPECT_EQ(frame(encode_req_market_data_type(3)), std::string("\0\0\0\x07" "59\0" "1\0" "3\0", 11));
    EXPECT_EQ(encode_req_mkt_data(9007, aapl).size(), 53u);
    EXPECT_EQ(encode_req_mkt_depth(9008, aapl, 10, true).size(), 51u);
    EXPECT_EQ(encode_req_tick_by_tick(9009, aapl, "AllLast").size(), 55u);
}

TEST(Decode, TopOfBookTicks) {
    EXPECT_EQ(std::get<TickPrice>(decode_message(nul("1|6|9007|1|187.5|300|1|"))), (TickPrice{9007, 1, 187.5, 300.0, 1}));
    EXPECT_EQ(std::get<TickPrice>(decode_message(nul("1|6|9007|66|187.48|400|0|"))), (TickPrice{9007, 66, 187.48, 400.0, 0}));
    // "No price", and an unset size.
    EXPECT_EQ(std::get<TickPrice>(decode_message(nul("1|6|9007|2|-1.00||0|"))), (TickPrice{9007, 2, -1.0, std::nullopt, 0}));
    EXPECT_EQ(std::get<TickSize>(decode_message(nul("2|6|9007|0|300|"))), (TickSize{9007, 0, 300.0}));
    // Sizes may be fractional, so they are not parsed as integers.
    EXPECT_EQ(std::get<TickSize>(decode_message(nul("2|6|9007|70|0.5|"))), (TickSize{9007, 70, 0.5}));
    EXPECT_EQ(std::get<TickString>(decode_message(nul("46|6|9007|45|1711113000|"))), (TickString{9007, 45, "1711113000"}));
    EXPECT_EQ(std::get<MarketDataType>(decode_message(nul("58|1|9007|3|"))), (MarketDataType{9007, 3}));
    auto notice = std::get<Notice>(decode_message(
        nul("4|2|9007|10167|Requested market data is not subscribed. Displaying delayed market data.||")));
    EXPECT_EQ(notice.id, 9007);
    EXPECT_EQ(notice.code, 10167);
    // Answers this client never decodes stay harmless.
    EXPECT_EQ(std::get<Unhandled>(decode_message(nul("81|9007|0.01|a6|3|"))).message_id, 81);
}

TEST(Decode, DepthRowsAndTrades) {
    using Op = DepthRow::Operation;
    using Side = DepthRow::Side;
    // The two codes after the market maker are the operation (0 insert, 1 update, 2 delete) and
    // the side (0 ask, 1 bid).
    EXPECT_EQ(std::get<DepthRow>(decode_message(nul("13|1|9008|0|ARCA|0|0|187.52|200|1|"))),
              (DepthRow{9008, 0, "ARCA", Op::Insert, Side::Ask, 187.52, 200, true}));
    EXPECT_EQ(std::get<DepthRow>(decode_message(nul("13|1|9008|3|IEX|1|1|187.5|300|1|"))),
              (DepthRow{9008, 3, "IEX", Op::Update, Side::Bid, 187.5, 300, true}));
    // Message 12 gives the same struct as 13 but has neither a market maker nor the final flag on
    // the wire, so these come out as "" and false.
    EXPECT_EQ(std::get<DepthRow>(decode_message(nul("12|1|9008|2|2|1|0|0|"))),
              (DepthRow{9008, 2, "", Op::Delete, Side::Bid, 0, 0, false}));
    EXPECT_EQ(std::get<TickByTickTrade>(decode_message(nul("99|9009|2|1711113000|187.51|100|0|NASDAQ||"))),
              (TickByTickTrade{9009, 2, 1711113000, 187.51, 100, 0, "NASDAQ", ""}));
    // Message 99 is decoded according to its tick type. Type 4 is reported as Unhandled, not
    // Malformed, although it is shorter than a trade; a type 2 cut at the same point is refused
    // below.
    EXPECT_EQ(std::get<Unhandled>(decode_message(nul("99|9009|4|1711113000|187.51|"))).message_id, 99);

    // A number that parses is not enough: operation and side codes outside the known ones are
    // refused too, so they can't reach the enums.
    const std::string_view malformed[] = {
        "13|1|9008|0|ARCA|5|0|187.52|200|1|",  // no such operation
        "12|1|9008|0|0|2|187.5|300|",          // no such side
        "1|6|9007|1|abc|300|1|",               // price not a number
        "99|9009|2|1711113000|187.51|",        // trade cut short
    };
    for (auto payload : malformed) {
        SCOPED_TRACE(payload);
        EXPECT_TRUE(std::holds_alternative<Malformed>(decode_message(nul(payload))));
    }
}

}  // namespace
}  // namespace kestrel::tws
