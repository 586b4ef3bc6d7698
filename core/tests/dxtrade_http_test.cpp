// The DXtrade HTTP session's pieces that need no server: cookies, query
// encoding, the plain-http and redirect rules, the login body, the CSRF token
// and payloads.

#include "dxtrade/auth.h"
#include "dxtrade/dxtrade_broker.h"
#include "dxtrade/http_session.h"

#include "dx_sim_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

using namespace kestrel;
using namespace kestrel::dxtrade;

namespace {

// The jar is a plain map from name to value. Attributes after the first ";" are dropped, so Path,
// HttpOnly and Max-Age have no effect on what is kept. The header is written in name order, not in
// the order of arrival, which gives later tests a fixed string to compare with.
TEST(CookieJar, SetCookieValuesAreKeptReplacedOrIgnored) {
    CookieMap jar;
    EXPECT_EQ(cookie_header(jar), "");
    store_set_cookie(jar, "name=abc; Path=/; HttpOnly");
    store_set_cookie(jar, "  other = x=y ; Secure");  // trimmed; the value keeps its own "="
    EXPECT_EQ(cookie_header(jar), "name=abc; other=x=y");
    store_set_cookie(jar, "name=def; Max-Age=0");  // replaced, never removed
    store_set_cookie(jar, "novalue; name=zzz");    // no "=" before the first ";": nothing
    store_set_cookie(jar, "=empty-name");
    // "=empty-name" has an "=" at its very start, so it is kept under the empty name, which sorts
    // first. "novalue; name=zzz" changed nothing, and the "name=zzz" after its ";" was not read as
    // a cookie either.
    EXPECT_EQ(cookie_header(jar), "=empty-name; name=def; other=x=y");
    // Names without values, written as a JSON array; an empty jar gives "[]" rather than an empty
    // text.
    EXPECT_EQ(cookie_names(cookie_header(jar)), R"(["", "name", "other"])");
    EXPECT_EQ(cookie_names(""), "[]");
}

// Encoding works on bytes, not characters: the two UTF-8 bytes of one accented letter become two
// escapes. The hex digits are capitals, and a space becomes %20, not the "+" of form encoding,
// while a literal "+" becomes %2B.
TEST(QueryValue, EverythingButUnreservedIsEncoded) {
    struct Case {
        // A std::string and not a C string, because the last case holds a NUL byte: built with an
        // explicit length of 3, it must come out as three escapes, where a C string would end
        // before the first.
        std::string in;
        std::string out;
    } cases[] = {
        {"ACC-1.2_3~x", "ACC-1.2_3~x"},
        {"a&b c", "a%26b%20c"},
        {"+/=?#%", "%2B%2F%3D%3F%23%25"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0\r\n", 3), "%00%0D%0A"},
    };
    for (const Case& c : cases) EXPECT_EQ(query_value(c.in), c.out) << c.in;
}

// The whole 127.x.x.x range counts as loopback, and so do localhost in any case and [::1]. The
// host must match as a whole: "127.0.0.1.example.com" and "localhost.example.com" begin like
// loopback hosts but are ordinary names, so a prefix comparison would let them through.
TEST(PlainHttp, OnlyLoopbackHostsMayUseIt) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://trade.example.com", true},
        {"https://10.1.2.3:8443/app", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.9.9.9/app", true},
        {"http://localhost:9000", true},
        {"http://LOCALHOST", true},
        {"http://[::1]:8080/", true},
        {"http://trade.example.com", false},
        {"HTTP://trade.example.com/app", false},
        {"http://10.0.0.1", false},
        {"http://128.0.0.1", false},
        {"http://localhost.example.com", false},
        {"http://127.0.0.1.example.com", false},
        {"trade.example.com", false},  // no scheme goes out as http
    };
    for (const Case& c : cases) {
        auto result = check_plain_http(c.url);
        EXPECT_EQ(result.has_value(), c.allowed) << c.url;
        if (!result) {
            // The refusal has to name the scheme that would be accepted, since this text is what a
            // user sees.
            EXPECT_NE(result.error().find("https"), std::string::npos) << result.error();
        }
    }
}

TEST(PlainHttp, TheAgentRefusesBeforeAnythingIsSent) {
    HttpAgent agent;
    // Nothing listens on this name; the refusal must come before any lookup.
    auto sent = agent.send("GET", "http://dxtrade.invalid/", {}, {});
    ASSERT_FALSE(sent);
    // A failed name lookup would also make the send fail, so the failure alone proves nothing.
    // This text shows that the scheme rule ended the request.
    EXPECT_NE(sent.error().find("refusing plain http to dxtrade.invalid"), std::string::npos) << sent.error();
}

// next_hop is given the current address, the method, the status and the Location, and returns
// either the next request or a refusal. Relative locations resolve against the current address:
// "next" seen from /app/login is /app/next, while "/api/next" replaces the whole path.
TEST(Redirects, OnlyTheStartPageLeavesItsOriginAndNothingLeavesHttps) {
    struct Case {
        const char* from;
        const char* method;
        int status;
        const char* location;
        // With false the target must share scheme, host and port with the current address and also
        // be https. With true the origin may change, and plain http is accepted for loopback
        // hosts.
        bool any_origin;  // the start page
        const char* url;  // the next hop, or "" when refused
        const char* next_method;
        // Tells the caller that the hop leaves the current origin. It is compared for accepted
        // hops; a refused one has no hop to carry it.
        bool other_origin;
        const char* refusal;  // when refused
    } cases[] = {
        // Within the origin: relative or absolute, the default port spelt out, the host in capitals.
        {"https://x.test/app/login", "POST", 307, "/api/next", false, "https://x.test/api/next", "POST", false, ""},
        {"https://x.test/app/login", "POST", 308, "next", false, "https://x.test/app/next", "POST", false, ""},
        {"https://x.test/a", "PUT", 307, "https://X.TEST:443/b", false, "https://X.TEST:443/b", "PUT", false, ""},
        {"https://[::1]:8443/a", "GET", 302, "/b", false, "https://[::1]:8443/b", "GET", false, ""},
        // The method: only 303, and 301 or 302 after a POST, go on as a GET.
        {"https://x.test/a", "POST", 302, "/b", false, "https://x.test/b", "GET", false, ""},
        {"https://x.test/a", "POST", 301, "/b", false, "https://x.test/b", "GET", false, ""},
        {"https://x.test/a", "DELETE", 303, "/b", false, "https://x.test/b", "GET", false, ""},
        {"https://x.test/a", "PUT", 301, "/b", false, "https://x.test/b", "PUT", false, ""},
        // Another host, port or scheme, or a host hidden behind user info.
        {"https://x.test/a", "POST", 307, "https://evil.test/collect", false, "", "", false,
         "refusing to follow a redirect to https://evil.test"},
        {"https://x.test/a", "GET", 302, "https://x.test:8443/a", false, "", "", false,
         "refusing to follow a redirect to https://x.test:8443"},
        {"http://127.0.0.1:8080/a", "POST", 308, "https://127.0.0.1:8080/a", false, "", "", false,
         "refusing to follow a redirect to https://127.0.0.1:8080"},
        {"https://x.test/a", "DELETE", 307, "https://x.test@evil.test/", false, "", "", false,
         "refusing to follow a redirect to https://evil.test"},
        {"https://[::1]:8443/a", "GET", 302, "https://[::1]:9443/a", false, "", "", false,
         "refusing to follow a redirect to https://[::1]:9443"},
        // Never into clear text, even within a loopback origin.
        {"http://127.0.0.1:8080/a", "POST", 307, "/collect", false, "", "", false,
         "refusing to follow a redirect to http://127.0.0.1:8080: a redirect must lead to https"},
        {"https://x.test/a", "GET", 302, "http://x.test/a", false, "", "", false,
         "refusing to follow a redirect to http://x.test"},
        // The start page may go anywhere over https, to plain http on loopback only.
        {"https://x.test/", "GET", 302, "https://sso.test/login?next=1", true, "https://sso.test/login?next=1", "GET",
         true, ""},
        {"https://x.test/", "GET", 302, "http://127.0.0.1:9000/", true, "http://127.0.0.1:9000/", "GET", true, ""},
        {"https://x.test/", "GET", 302, "http://sso.test/", true, "", "", false,
         "refusing to follow a redirect to http://sso.test: a redirect must lead to https"},
        {"https://x.test/", "GET", 302, "ftp://x.test/page", true, "", "", false,
         "refusing to follow a redirect to ftp://x.test: a redirect must lead to https"},
        {"https://x.test/", "GET", 302, "http://", true, "", "", false,
         "refusing to follow a redirect to a location that is no URL"},
    };
    for (const Case& c : cases) {
        // Every row runs through the same few assertions, so the trace is what tells which
        // redirect failed.
        SCOPED_TRACE(fmt::format("{} {} {} -> {}", c.status, c.method, c.from, c.location));
        auto hop = next_hop(c.from, c.method, c.status, c.location, c.any_origin);
        // An empty url in the table marks a row that must be refused. Such a row ends with the
        // continue, because a refused hop has no url or method to read.
        if (*c.url == '\0') {
            ASSERT_FALSE(hop) << hop->url;
            EXPECT_EQ(hop.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(hop) << hop.error();
        EXPECT_EQ(hop->url, c.url);
        EXPECT_EQ(hop->method, c.next_method);
        EXPECT_EQ(hop->other_origin, c.other_origin);
    }
}

// The page is searched as text, not parsed as HTML. The token is the first content value that
// follows the csrf marker, even if it belongs to another tag: in the third case "before" stands
// ahead of the marker and is passed over, and "next" is taken from the following meta tag.
TEST(CsrfToken, TakenFromTheContentAfterTheMarker) {
    struct Case {
        const char* page;
        const char* token;
    } cases[] = {
        {R"(<meta name="csrf" content="abc">)", "abc"},
        {R"(<meta content="before" name="csrf">)", ""},
        {R"(<meta content="before" name="csrf"><meta name="x" content="next">)", "next"},
        {R"(<html>no marker</html>)", ""},
        {R"(<meta name="csrf" content="unterminated)", ""},
        {R"(<meta name="csrf" content="">)", ""},
    };
    // No marker, no closing quote and an empty content value all give the same empty string, so a
    // caller cannot tell these cases apart by the result.
    for (const Case& c : cases) EXPECT_EQ(csrf_token_from_page(c.page), c.token) << c.page;
}

TEST(LoginBody, CompactRawUtf8MembersInNameOrder) {
    // Members are sorted by name, so password comes before username whatever the order of the
    // arguments. Later tests compare the recorded body byte for byte and rely on this.
    EXPECT_EQ(login_body("demo", "pw"), R"({"password":"pw","username":"demo"})");
    EXPECT_EQ(login_body("j\xC3\xBCrgen", "a\"b\\c\n"), "{\"password\":\"a\\\"b\\\\c\\n\",\"username\":\"j\xC3\xBCrgen\"}");
}

TEST(HeaderSets, ValuesAndOrder) {
    const std::string chrome = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
    // The values are the base address, the CSRF token, the tracking id and the cookie text. Each
    // one is distinct, so a value placed under the wrong header would show.
    const Headers api = header_set(HeaderSet::Api, {"https://x.test/app", "tok", "trk", "a=1"});
    // A list and not a map, because the order of the headers is part of what is tested. Origin
    // repeats the base address as given, and Referer is the same address with a slash added.
    const Headers expected = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", "tok"},
        {"X-Atmosphere-tracking-id", "trk"},
        {"Sec-CH-UA", chrome},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", "https://x.test/app"},
        {"Referer", "https://x.test/app/"},
        {"Cookie", "a=1"},
    };
    EXPECT_EQ(api, expected);
    // The switch set is the API set without the tracking id, the login set also without the token.
    Headers switch_set = expected;
    // Index 6, counted from 0, is the tracking id. It goes first, so that the token before it
    // keeps its index 5 for the second erase below.
    switch_set.erase(switch_set.begin() + 6);
    // All four values are passed again although this set has no use for the tracking id: the
    // choice of set leaves the header out, not an empty value.
    EXPECT_EQ(header_set(HeaderSet::Switch, {"https://x.test/app", "tok", "trk", "a=1"}), switch_set);
    Headers login_set = switch_set;
    login_set.erase(login_set.begin() + 5);
    EXPECT_EQ(header_set(HeaderSet::Login, {"https://x.test/app", "tok", "trk", "a=1"}), login_set);
}

// ---- trace lines --------------------------------------------------------------

TEST(Trace, SecretsAreMasked) {
    ::testing::internal::CaptureStderr();
    // The body already holds the mask where the password would be, because trace_request prints
    // the text it is given. What this call tests is the masking of the token and cookie headers.
    trace_request("POST", "https://x.test/api/auth/login",
                  {{"Content-Type", "application/json"}, {"X-CSRF-Token", "tok-secret"}, {"Cookie", "s=cookie-secret"}},
                  login_body("demo", std::string(kMask)));
    trace_request("DELETE", "https://x.test/api/orders/cancel", {{"Accept", "*/*"}}, {});
    // The header names are in lower case here, and set-cookie must still be masked.
    RawResponse response{200, {{"set-cookie", "s=new-secret; Path=/"}, {"content-type", "text/html"}}, "", ""};
    CookieMap jar;
    (void)take_response(response, &jar);
    // The capture ends before the assertions, so that their own output does not go into the text
    // being compared.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kestrel::testing::strip_stamps(err),
              "[wire/http-tx] method=POST url=https://x.test/api/auth/login headers=[Content-Type=application/json, "
              "X-CSRF-Token=***, Cookie=***] text={\"password\":\"***\",\"username\":\"demo\"}\n"
              "[wire/http-tx] method=DELETE url=https://x.test/api/orders/cancel headers=[Accept=*/*] <no-body>\n"
              "[wire/http-rx] status=200 headers=[set-cookie=***, content-type=text/html] text=\n");
    // Masking changes the trace alone: the jar receives the real value from the same response.
    EXPECT_EQ(jar.at("s"), "new-secret");
}

// ---- payloads -----------------------------------------------------------------

TEST(OrderPayload, EdgeCasesAsExactJson) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row gives one call of order_payload and the exact text it must return, members in name
    // order. The symbol, the time in force and the request id are the same in every row.
    struct Case {
        const char* name;
        std::string account;
        // Without a route the whole additionalParameters member is left out rather than sent
        // empty.
        std::optional<std::string> route;
        const char* side;
        const char* type;
        // The side decides the sign and the figure gives the size: SELL 100 becomes -100, while
        // "sell" with -3 becomes 3 because the side must match in capitals. Non-zero whole
        // quantities are written as integers, 0.5 stays a fraction, and NaN becomes null.
        double quantity;
        // Written for LIMIT and STOP_LIMIT. A MARKET or STOP order drops a limit it was given, as
        // with 150 in the STOP row. Prices stay floating point, so 10 is written as 10.0.
        std::optional<double> limit;
        // Written for STOP and STOP_LIMIT, and dropped for the LIMIT row that passes 9.
        std::optional<double> stop;
        // When absent the leg says OPENING, so closing a position has to be asked for.
        std::optional<std::string_view> effect;
        // Text that must be one signed 64-bit integer. "+7" becomes 7 and "-42" stays -42; "abc",
        // "+", "+-5" and 9223372036854775808, one above the largest value, leave the member out
        // while the order is still built.
        std::optional<std::string_view> instrument;
        const char* json;
    } cases[] = {
        {"sell is negative and whole", "ACC", "SMART", "SELL", "LIMIT", 100, 12.5, std::nullopt, std::nullopt, std::nullopt,
         R"({"accountId":"ACC","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":12.5,"orderSide":"SELL","orderType":"LIMIT","quantity":-100,"requestId":"RID","timeInForce":"DAY"})"},
        {"fraction", "ACC", std::nullopt, "BUY", "LIMIT", 0.5, 10, std::nullopt, std::nullopt, std::nullopt,
         R"({"accountId":"ACC","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":10.0,"orderSide":"BUY","orderType":"LIMIT","quantity":0.5,"requestId":"RID","timeInForce":"DAY"})"},
        {"zero sell is 0.0", "ACC", std::nullopt, "SELL", "MARKET", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         R"({"accountId":"ACC","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":0.0,"requestId":"RID","timeInForce":"DAY"})"},
        {"lower-case sell is not a sale", "ACC", std::nullopt, "sell", "MARKET", -3, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         R"({"accountId":"ACC","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"sell","orderType":"MARKET","quantity":3,"requestId":"RID","timeInForce":"DAY"})"},
        {"market carries no prices", "ACC", std::nullopt, "BUY", "MARKET", 1, 10, 9, "CLOSING", "-42",
         R"({"accountId":"ACC","legs":[{"instrumentId":-42,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"RID","timeInForce":"DAY"})"},
        {"limit without price", "ACC", std::nullopt, "BUY", "LIMIT", 1, std::nullopt, 9, std::nullopt, "abc",
         R"({"accountId":"ACC","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"LIMIT","quantity":1,"requestId":"RID","timeInForce":"DAY"})"},
        {"stop limit, no account, bad ids", "", std::nullopt, "BUY", "STOP_LIMIT", 2, 11, 10.5, std::nullopt, "+",
         R"({"accountId":"","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":11.0,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":2,"requestId":"RID","stopPrice":10.5,"timeInForce":"DAY"})"},
        {"stop carries its trigger and no limit", "ACC", std::nullopt, "SELL", "STOP", 5, 150, 148.25, std::nullopt, std::nullopt,
         R"({"accountId":"ACC","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"STOP","quantity":-5,"requestId":"RID","stopPrice":148.25,"timeInForce":"DAY"})"},
        {"non-finite figures are null", "ACC", std::nullopt, "BUY", "LIMIT", nan, nan, std::nullopt, std::nullopt, "+7",
         R"({"accountId":"ACC","legs":[{"instrumentId":7,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":null,"orderSide":"BUY","orderType":"LIMIT","quantity":null,"requestId":"RID","timeInForce":"DAY"})"},
        {"two signs", "ACC", std::nullopt, "BUY", "MARKET", 1, std::nullopt, std::nullopt, std::nullopt, "+-5",
         R"({"accountId":"ACC","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"RID","timeInForce":"DAY"})"},
        {"id out of 64 bits", "ACC", std::nullopt, "BUY", "MARKET", 1, std::nullopt, std::nullopt, std::nullopt, "9223372036854775808",
         R"({"accountId":"ACC","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"RID","timeInForce":"DAY"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(order_payload(c.account, c.route, "AAPL", c.side, c.type, c.quantity, c.limit, c.stop, "DAY", c.effect,
                                c.instrument, "RID"),
                  c.json)
            << c.name;
    }
}

TEST(ClosePayload, AccountLeftOutWhenUnknown) {
    EXPECT_EQ(close_position_payload("ACC", "P1", "AAPL", "RID"),
              R"({"positionKey":{"accountId":"ACC","positionCode":"P1","symbol":"AAPL"},"requestId":"RID"})");
    // An unknown account removes the member, but an empty position code is still written as "".
    EXPECT_EQ(close_position_payload(std::nullopt, "", "AAPL", "RID"),
              R"({"positionKey":{"positionCode":"","symbol":"AAPL"},"requestId":"RID"})");
}

TEST(RequestId, FourDigitsThenTheTail) {
    const std::regex form(R"(gwt-uid-[1-9]\d{3}-tail)");
    // The number is random, so one match would prove little. If numbers below 1000 could occur,
    // about one draw in ten from 0 to 9999 would break the form, and 200 draws would hardly miss
    // it.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(std::regex_match(request_id("tail"), form));
    // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
    EXPECT_TRUE(std::regex_match(random_uuid(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

}  // namespace
