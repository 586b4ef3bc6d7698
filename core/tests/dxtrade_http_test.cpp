// The DXtrade HTTP session's pieces that need no server: cookies, query
// encoding, the plain-http rule, the login body, the CSRF token and payloads.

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

TEST(CookieJar, SetCookieValuesAreKeptReplacedOrIgnored) {
    CookieMap jar;
    EXPECT_EQ(cookie_header(jar), "");
    store_set_cookie(jar, "name=abc; Path=/; HttpOnly");
    store_set_cookie(jar, "  other = x=y ; Secure");  // trimmed; the value keeps its own "="
    EXPECT_EQ(cookie_header(jar), "name=abc; other=x=y");
    store_set_cookie(jar, "name=def; Max-Age=0");  // replaced, never removed
    store_set_cookie(jar, "novalue; name=zzz");    // no "=" before the first ";": nothing
    store_set_cookie(jar, "=empty-name");
    EXPECT_EQ(cookie_header(jar), "=empty-name; name=def; other=x=y");
    EXPECT_EQ(cookie_names(cookie_header(jar)), R"(["", "name", "other"])");
    EXPECT_EQ(cookie_names(""), "[]");
}

TEST(QueryValue, EverythingButUnreservedIsEncoded) {
    struct Case {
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
            EXPECT_NE(result.error().find("https"), std::string::npos) << result.error();
        }
    }
}

TEST(PlainHttp, TheAgentRefusesBeforeAnythingIsSent) {
    HttpAgent agent;
    // Nothing listens on this name; the refusal must come before any lookup.
    auto sent = agent.send("GET", "http://dxtrade.invalid/", {}, {});
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().find("refusing plain http to dxtrade.invalid"), std::string::npos) << sent.error();
}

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
    for (const Case& c : cases) EXPECT_EQ(csrf_token_from_page(c.page), c.token) << c.page;
}

TEST(LoginBody, CompactRawUtf8MembersInNameOrder) {
    EXPECT_EQ(login_body("demo", "pw"), R"({"password":"pw","username":"demo"})");
    EXPECT_EQ(login_body("j\xC3\xBCrgen", "a\"b\\c\n"), "{\"password\":\"a\\\"b\\\\c\\n\",\"username\":\"j\xC3\xBCrgen\"}");
}

TEST(HeaderSets, ValuesAndOrder) {
    const std::string chrome = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
    const Headers api = header_set(HeaderSet::Api, {"https://x.test/app", "tok", "trk", "a=1"});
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
    switch_set.erase(switch_set.begin() + 6);
    EXPECT_EQ(header_set(HeaderSet::Switch, {"https://x.test/app", "tok", "trk", "a=1"}), switch_set);
    Headers login_set = switch_set;
    login_set.erase(login_set.begin() + 5);
    EXPECT_EQ(header_set(HeaderSet::Login, {"https://x.test/app", "tok", "trk", "a=1"}), login_set);
}

// ---- trace lines --------------------------------------------------------------

TEST(Trace, SecretsAreMasked) {
    ::testing::internal::CaptureStderr();
    trace_request("POST", "https://x.test/api/auth/login",
                  {{"Content-Type", "application/json"}, {"X-CSRF-Token", "tok-secret"}, {"Cookie", "s=cookie-secret"}},
                  login_body("demo", std::string(kMask)));
    trace_request("DELETE", "https://x.test/api/orders/cancel", {{"Accept", "*/*"}}, {});
    RawResponse response{200, {{"set-cookie", "s=new-secret; Path=/"}, {"content-type", "text/html"}}, "", ""};
    CookieMap jar;
    (void)take_response(response, &jar);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kestrel::testing::strip_stamps(err),
              "[wire/http-tx] method=POST url=https://x.test/api/auth/login headers=[Content-Type=application/json, "
              "X-CSRF-Token=***, Cookie=***] text={\"password\":\"***\",\"username\":\"demo\"}\n"
              "[wire/http-tx] method=DELETE url=https://x.test/api/orders/cancel headers=[Accept=*/*] <no-body>\n"
              "[wire/http-rx] status=200 headers=[set-cookie=***, content-type=text/html] text=\n");
    EXPECT_EQ(jar.at("s"), "new-secret");
}

// ---- payloads -----------------------------------------------------------------

TEST(OrderPayload, EdgeCasesAsExactJson) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::string account;
        std::optional<std::string> route;
        const char* side;
        const char* type;
        double quantity;
        std::optional<double> limit;
        std::optional<double> stop;
        std::optional<std::string_view> effect;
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
    EXPECT_EQ(close_position_payload(std::nullopt, "", "AAPL", "RID"),
              R"({"positionKey":{"positionCode":"","symbol":"AAPL"},"requestId":"RID"})");
}

TEST(RequestId, FourDigitsThenTheTail) {
    const std::regex form(R"(gwt-uid-[1-9]\d{3}-tail)");
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(std::regex_match(request_id("tail"), form));
    EXPECT_TRUE(std::regex_match(random_uuid(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

}  // namespace
