// The DXtrade HTTP session against kestrel-sim's web platform over real
// sockets: what the simulator recorded is what went on the wire.

#include "dxtrade/auth.h"
#include "dxtrade/connect.h"
#include "dxtrade/dxtrade_broker.h"
#include "dxtrade/http_session.h"
#include "dxtrade/ready_connection.h"

#include "../../tws/tests/sim_process.h"
#include "dx_sim_control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

using namespace kestrel;
using namespace kestrel::dxtrade;
using kestrel::testing::SimProcess;
using kestrel::testing::sim_control;
using json = nlohmann::json;

namespace {

// The simulator is started with this password and the sessions log in with it. The trace test also
// searches stderr for it and requires at least 8 characters, so a replacement must be that long
// and unlikely to turn up in other output.
constexpr const char* kPassword = "Pw-7f3a9c-secret";
// Expected Sec-CH-UA value, compared as a whole string: brand order, spacing and the inner quotes
// all count. A raw string keeps the quotes readable.
const std::string kChrome = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

// One request as the simulator logged it. The headers stay a sequence rather than a map, because
// the tests compare order as well as names and values.
struct Recorded {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;

    // The name must match exactly, letter case included, and the first match wins. An absent
    // header gives nullopt, which the tests tell apart from an empty value: a cancel must have no
    // Content-Length at all, while an account switch must have "0".
    std::optional<std::string> header(std::string_view name) const {
        for (const Header& h : headers) {
            if (h.name == name) return h.value;
        }
        return std::nullopt;
    }
    // The headers the client chose: without what HTTP itself adds.
    Headers chosen() const {
        // Copying in sequence keeps the wire order, so comparing the result with an expected list
        // also checks that no header moved. Content-Length is dropped here and has to be checked
        // on its own where it matters.
        Headers out;
        for (const Header& h : headers) {
            if (h.name != "Host" && h.name != "User-Agent" && h.name != "Content-Length") out.push_back(h);
        }
        return out;
    }
};

// Each test gets a fresh fixture object, and with it a simulator process, a cookie jar and a
// session of its own. The code under test works through session_ while agent_ scripts answers and
// reads the record. The exact counts in the tests rely on those control requests staying out of
// the record.
class DxPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use sim_
        // and base_ without checking them.
        auto started = SimProcess::start_dxtrade({"--dx-password", kPassword});
        ASSERT_TRUE(started) << "kestrel-sim did not start";
        sim_.emplace(std::move(*started));
        // The port differs from run to run, so expected URLs and messages are built from this
        // string. It has no trailing slash: paths are appended to it directly, and error messages
        // are expected to show the origin in this form.
        base_ = fmt::format("http://127.0.0.1:{}", sim_->port());
        session_.base_url = base_;
    }

    // Everything the platform received since the last clear, in order.
    std::vector<Recorded> record() { return record_at(base_); }
    // Takes the base address so that a second platform's record can be read the same way.
    std::vector<Recorded> record_at(const std::string& base) {
        auto reply = agent_.send("GET", base + "/_sim/requests", {}, {});
        // ASSERT_TRUE needs a function that returns void, so a failed read is reported here as a
        // non-fatal failure and an empty record is returned below.
        EXPECT_TRUE(reply);
        std::vector<Recorded> out;
        if (!reply) return out;
        for (const json& r : json::parse(reply->body)) {
            Recorded rec{r.at("method"), r.at("target"), {}, r.at("body")};
            // The simulator gives headers as [name, value] arrays, not as an object, so their
            // order and any repeated names survive the JSON.
            for (const json& h : r.at("headers")) rec.headers.push_back({h.at(0), h.at(1)});
            out.push_back(std::move(rec));
        }
        return out;
    }
    // Scripted answers outlive this call: several tests script first and clear afterwards, so that
    // the record starts with the request under test. It clears the first platform alone; a second
    // one keeps its whole record.
    void clear_record() { (void)agent_.send("DELETE", base_ + "/_sim/requests", {}, {}); }
    // The next request to `path` gets exactly this answer.
    void script(const std::string& path, int status, const Headers& headers, const std::string& body,
                bool gzip = false) {
        // Starting from an explicit array makes an empty header list "[]" instead of null.
        // Two-element arrays allow the same name twice, which the two or more Set-Cookie headers
        // of the cookie test need.
        json h = json::array();
        for (const Header& x : headers) h.push_back({x.name, x.value});
        // The path is matched without the query: an answer scripted for
        // /api/orders/historyToOrders is used for the request with ?from=1&to=2. Answers for one
        // path queue up, so six calls for "/" serve six requests, and after the last one the
        // platform answers by itself again.
        const json next = {{"path", path}, {"status", status}, {"headers", h}, {"body", body}, {"gzip", gzip}};
        auto reply = agent_.send("POST", base_ + "/_sim/next", {{"Content-Type", "application/json"}}, next.dump());
        ASSERT_TRUE(reply);
        // A failed assertion in a helper ends the helper alone; the test that called it goes on
        // and will then usually fail at its own checks.
        ASSERT_LT(reply->status, 300) << reply->body;
    }

    // Start page and login into the session's jar, as a connect does.
    void open_session(const std::string& password = kPassword) {
        // The jar's mutex is held over both calls because they work on the cookie map by
        // reference. It is released when the helper returns, before the tests use a broker.
        std::lock_guard lock(session_.jar->mutex);
        // The start page has to come first: it puts the platform's cookies into the jar, and the
        // login sends them back.
        auto token = fetch_csrf_token(*session_.agent, base_, session_.jar->cookies);
        ASSERT_TRUE(token) << token.error().to_string();
        session_.csrf_token = *token;
        auto logged_in = login(*session_.agent, base_, "demo", password, session_.jar->cookies);
        ASSERT_TRUE(logged_in) << logged_in.error().to_string();
    }

    // Empty until SetUp. Some tests stop the process halfway to see what a vanished platform does;
    // base_ stays valid for comparing messages after that.
    std::optional<SimProcess> sim_;
    std::string base_;
    HttpAgent agent_;  // the test's own, for the control paths
    // The agent, the jar, the current account and the stock routes are reached through pointers.
    // Tests change the account and the routes after the broker has been built and expect the
    // broker to follow, so these objects must stay shared with it.
    DxSession session_;
};

// Five requests cover the four header sets: rec[0] is the start page, rec[1] the login, rec[2] the
// account switch, rec[3] the order history and rec[4] the cancel. The sets grow from login (no
// token) to switch (CSRF token) to API calls (token and tracking id).
TEST_F(DxPlatform, EachHeaderSetGoesOutByNameValueAndOrder) {
    clear_record();
    open_session();
    // A fixed id, set before the broker is built, so that the API set can be compared literally
    // below.
    session_.tracking_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    DxTradeBroker broker(session_);
    ASSERT_TRUE(broker.switch_account("DU222222"));
    ASSERT_TRUE(broker.request_order_history(1000, 2000));
    (void)broker.cancel_order("DU222222", "999999");  // unknown: any status will do

    const auto rec = record();
    // Fatal, because the checks below index rec[0] to rec[4].
    ASSERT_EQ(rec.size(), 5u);
    for (const Recorded& r : rec) {
        // The left side is an optional, so a missing header compares unequal and fails here rather
        // than being read as an empty string.
        EXPECT_EQ(r.header("User-Agent"), std::string(kUserAgent)) << r.target;
        EXPECT_EQ(r.header("Host"), fmt::format("127.0.0.1:{}", sim_->port())) << r.target;
    }
    const std::string cookies = *rec[2].header("Cookie");
    EXPECT_FALSE(cookies.empty());
    // The first request of a session with an empty jar: no Cookie, and as a plain navigation no
    // Origin, Referer or X-Requested-With either.
    const Headers page = {
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Sec-CH-UA", kChrome},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
    EXPECT_EQ(rec[0].method, "GET");
    EXPECT_EQ(rec[0].target, "/");
    EXPECT_EQ(rec[0].chosen(), page);

    // Builds the expected set for a script request. The token and tracking headers sit between
    // X-Requested-With and Sec-CH-UA, and Cookie comes last; since vectors are compared, putting
    // `extra` anywhere else would fail every caller.
    auto browser_set = [&](std::vector<Header> extra, const std::string& cookie) {
        Headers h = {{"Content-Type", "application/json; charset=UTF-8"},
                     {"Accept", "*/*"},
                     {"Accept-Language", "en-US,en;q=0.9"},
                     {"Accept-Encoding", "gzip, deflate, br, zstd"},
                     {"X-Requested-With", "XMLHttpRequest"}};
        h.insert(h.end(), extra.begin(), extra.end());
        Headers tail = {{"Sec-CH-UA", kChrome},
                        {"Sec-CH-UA-Mobile", "?0"},
                        {"Sec-CH-UA-Platform", "\"Linux\""},
                        {"Sec-Fetch-Dest", "empty"},
                        {"Sec-Fetch-Mode", "cors"},
                        {"Sec-Fetch-Site", "same-origin"},
                        {"Origin", base_},
                        {"Referer", base_ + "/"},
                        {"Cookie", cookie}};
        h.insert(h.end(), tail.begin(), tail.end());
        return h;
    };
    EXPECT_EQ(rec[1].method, "POST");
    EXPECT_EQ(rec[1].target, "/api/auth/login");
    // The body is compared as text. The keys come in alphabetical order, password before username,
    // as nlohmann::json writes objects; the doubled braces are fmt's escape for single ones.
    EXPECT_EQ(rec[1].body, fmt::format(R"({{"password":"{}","username":"demo"}})", kPassword));
    // The cookie text is taken from the request itself, so this checks where the header stands;
    // which cookies are sent is the business of the next test.
    EXPECT_EQ(rec[1].chosen(), browser_set({}, *rec[1].header("Cookie")));

    EXPECT_EQ(rec[2].target, "/api/accounts/switch?accountId=DU222222");
    EXPECT_EQ(rec[2].body, "");
    // A POST without a body must still announce a length of zero. chosen() leaves this header out,
    // so it needs a check of its own.
    EXPECT_EQ(rec[2].header("Content-Length"), "0");
    EXPECT_EQ(rec[2].chosen(), browser_set({{"X-CSRF-Token", session_.csrf_token}}, cookies));

    // Used for both rec[3] and rec[4], so the cancel must carry the same cookies as the history
    // request before it.
    const Headers api = browser_set(
        {{"X-CSRF-Token", session_.csrf_token}, {"X-Atmosphere-tracking-id", session_.tracking_id}},
        *rec[3].header("Cookie"));
    EXPECT_EQ(rec[3].method, "POST");
    EXPECT_EQ(rec[3].target, "/api/orders/historyToOrders?from=1000&to=2000");
    EXPECT_EQ(rec[3].chosen(), api);
    // A DELETE carries the API set, Content-Type included, and no body.
    EXPECT_EQ(rec[4].method, "DELETE");
    EXPECT_EQ(rec[4].target, "/api/orders/cancel?accountId=DU222222&orderChainId=999999");
    EXPECT_EQ(rec[4].chosen(), api);
    EXPECT_EQ(rec[4].header("Content-Length"), std::nullopt);
    EXPECT_EQ(rec[4].body, "");
}

// Traces one jar through four answers. The start page gives name=abc and keep=1, and "novalue" is
// dropped for lack of "=". The login replaces name with def, although Max-Age=0 would make a
// browser delete it: attributes are not interpreted. The 500 adds late=2. Cookies go out sorted by
// name, whatever order they arrived in.
TEST_F(DxPlatform, CookiesAreKeptReplacedOrIgnoredAsTheServerSetsThem) {
    script("/", 200, {{"Set-Cookie", "name=abc; Path=/; HttpOnly"}, {"Set-Cookie", "novalue; Path=/"}, {"Set-Cookie", "keep=1"}},
           R"(<meta name="csrf" content="tok">)");
    script("/api/auth/login", 200, {{"Set-Cookie", "name=def; Max-Age=0"}},
           R"({"loginInfoTO":{"successful":true}})");
    script("/api/orders/historyToOrders", 500, {{"Set-Cookie", "late=2; Path=/"}}, "boom");
    // The scripts above must be in place before open_session; clearing here makes rec[0] the start
    // page.
    clear_record();
    open_session();
    DxTradeBroker broker(session_);
    ASSERT_TRUE(broker.request_order_history(1, 2));  // a 500 is still taken in
    // Both lists are empty, yet a request goes out. It serves as the fourth request, whose Cookie
    // header shows that the cookie from the 500 was kept.
    broker.subscribe_time_and_sales({}, {});

    const auto rec = record();
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[1].header("Cookie"), "keep=1; name=abc");
    EXPECT_EQ(rec[2].header("Cookie"), "keep=1; name=def");
    EXPECT_EQ(rec[3].header("Cookie"), "keep=1; late=2; name=def");
    EXPECT_EQ(session_.csrf_token, "tok");
}

TEST_F(DxPlatform, DepthAndPrintsMoveFromTheOldSymbolToTheNew) {
    open_session();
    DxTradeBroker broker(session_);
    // After the login, so that the record holds the five subscription requests alone.
    clear_record();
    // Depth needs two entries per symbol, one for the ORDER model and one for COMPOSITE_REGIONAL,
    // when adding and when removing alike. Prints take the bare symbol. A side without symbols is
    // sent as an empty list, not left out.
    ASSERT_TRUE(broker.subscribe_depth({"AAPL"}, {}));
    ASSERT_TRUE(broker.subscribe_time_and_sales({"AAPL"}, {}));
    ASSERT_TRUE(broker.subscribe_depth({"MSFT"}, {"AAPL"}));
    ASSERT_TRUE(broker.subscribe_time_and_sales({"MSFT"}, {"AAPL"}));
    ASSERT_TRUE(broker.subscribe_depth({}, {"MSFT"}));

    const std::pair<const char*, const char*> expected[] = {
        {"/api/marketdepth",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})"},
        {"/api/timeandsale", R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})"},
        {"/api/marketdepth",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"MSFT"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"MSFT"}],"symbolsToRemove":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}]})"},
        {"/api/timeandsale", R"({"symbolsToAdd":["MSFT"],"symbolsToRemove":["AAPL"]})"},
        {"/api/marketdepth",
         R"({"symbolsToAdd":[],"symbolsToRemove":[{"modelFilter":"ORDER","symbol":"MSFT"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"MSFT"}]})"},
    };
    const auto rec = record();
    // Fatal, since the loop indexes `expected` with the record's positions.
    ASSERT_EQ(rec.size(), std::size(expected));
    for (std::size_t i = 0; i < rec.size(); ++i) {
        EXPECT_EQ(rec[i].method, "PUT") << i;
        EXPECT_EQ(rec[i].target, expected[i].first) << i;
        EXPECT_EQ(rec[i].body, expected[i].second) << i;
    }
}

// A status outside success gives an Http error. A 200 gives a Login error unless
// loginInfoTO.successful is the JSON boolean true, so the string "true" counts as a refusal.
TEST_F(DxPlatform, LoginAnswersAndTheirErrors) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        BrokerError::Kind kind;
        // regex_match has to cover the whole message. A pattern is needed because the port changes
        // with each run and the parse error's wording comes from the JSON library.
        std::string message;  // a regex
    } cases[] = {
        {"401 is an HTTP error", 401, R"({"error":"unauthorized"})", BrokerError::Kind::Http,
         R"(HTTP 401 from http://127\.0\.0\.1:\d+/api/auth/login: \{"error":"unauthorized"\})"},
        {"the string true is no success", 200, R"({"loginInfoTO": {"successful": "true"}})", BrokerError::Kind::Login,
         R"(Login failed: \{"loginInfoTO":\{"successful":"true"\}\})"},
        {"false", 200, R"({"loginInfoTO":{"successful":false}})", BrokerError::Kind::Login,
         R"(Login failed: \{"loginInfoTO":\{"successful":false\}\})"},
        {"not JSON", 200, "<html>maintenance</html>", BrokerError::Kind::Login, R"(Failed to parse login response: .+)"},
    };
    for (const Case& c : cases) {
        script("/api/auth/login", c.status, {}, c.body);
        // A fresh jar per case, so no cookie from one answer reaches the next login. No start page
        // is fetched, as the scripted answer does not depend on one.
        CookieMap jar;
        auto result = login(agent_, base_, "demo", kPassword, jar);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_TRUE(std::regex_match(result.error().message, std::regex(c.message))) << c.name << ": " << result.error().message;
    }
    // The platform's own refusal of a wrong password.
    CookieMap jar;
    (void)fetch_csrf_token(agent_, base_, jar);
    // The scripted answers are used up by now, so this one comes from the platform's own login
    // check.
    auto wrong = login(agent_, base_, "demo", "not-the-password", jar);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, BrokerError::Kind::Login);
    EXPECT_TRUE(wrong.error().message.starts_with("Login failed: {")) << wrong.error().message;
}

TEST_F(DxPlatform, StartPageErrorsAndCompressedPages) {
    script("/", 503, {}, "down for maintenance");
    CookieMap jar;
    auto down = fetch_csrf_token(agent_, base_, jar);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, BrokerError::Kind::Http);
    EXPECT_EQ(down.error().message, fmt::format("HTTP 503 from {}/: down for maintenance", base_));

    // The last argument has the simulator gzip the body. Finding the token shows that the page was
    // unpacked before it was searched.
    script("/", 200, {{"Set-Cookie", "z=1"}}, R"(<html><meta name="csrf" content="gz-token"></html>)", true);
    auto token = fetch_csrf_token(agent_, base_, jar);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, "gz-token");
    EXPECT_EQ(jar.at("z"), "1");

    // The platform's own page, compressed because the page set asks for it.
    auto real = fetch_csrf_token(agent_, base_, jar);
    // No scripted answer is left for "/", so the token is generated by the platform and just its
    // form can be checked: at least 16 lowercase hex digits.
    ASSERT_TRUE(real);
    EXPECT_TRUE(std::regex_match(*real, std::regex("[0-9a-f]{16,}"))) << *real;
}

// A switch never moves the account orders go to by itself: the stream's
// confirmation does. A refusal is an error with the platform's answer.
TEST_F(DxPlatform, AccountSwitchIsAnErrorWhenRefusedAndLeavesTheAccountToTheStream) {
    open_session();
    // No stream runs in this test, so the confirmed account is set by hand. It must read DU111111
    // after the accepted switch, after the refusals and after the lost platform.
    session_.current_account->set("DU111111");
    DxTradeBroker broker(session_);
    ASSERT_TRUE(broker.switch_account("DU222222"));
    EXPECT_EQ(session_.current_account->get(), "DU111111");

    ::testing::internal::CaptureStderr();
    // The id holds characters that mean something in a URL. The query must carry them as %26 and
    // %20, while the log line shows the id as it was given.
    auto refused = broker.switch_account("A&B C");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BrokerError::Kind::Http);
    EXPECT_TRUE(refused.error().message.starts_with("Account switch refused: HTTP 403 {")) << refused.error().message;
    EXPECT_EQ(session_.current_account->get(), "DU111111");
    // The leading \n requires the message to begin a line of its own, and since "." does not match
    // a line break, the platform's whole answer has to fit on that line.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\n\[auth\] switch_account got 403 for account A&B C: \{.*\}\n)")))
        << err;
    const auto rec = record();
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.back().target, "/api/accounts/switch?accountId=A%26B%20C");

    // A long refusal is cut to 200 characters of its body.
    script("/api/accounts/switch", 503, {}, std::string(500, 'x'));
    // The body has 500 characters, of which the message keeps the first 200 after its prefix.
    auto long_refusal = broker.switch_account("DU222222");
    ASSERT_FALSE(long_refusal);
    EXPECT_EQ(long_refusal.error().message, "Account switch refused: HTTP 503 " + std::string(200, 'x'));

    // Last, because nothing answers after it. An unreachable platform must leave the confirmed
    // account alone just as a refusal does.
    sim_->stop();
    auto gone = broker.switch_account("DU111111");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, BrokerError::Kind::Http);
    EXPECT_EQ(session_.current_account->get(), "DU111111");
}

// The account an order would go to: the target of a switch the platform
// took, until the stream confirms it; a refused switch changes nothing.
TEST_F(DxPlatform, OrderAccountIsTheTargetOfATakenSwitchUntilTheStreamConfirmsIt) {
    open_session();
    session_.current_account->set("DU111111");
    const DxTradeBroker broker(session_);
    // What the stream thread does with the platform's messages.
    const EventObserver stream =
        confirmed_account_follower(session_.current_account, {"DU111111", "DU222222"}, session_.stock_routes);
    // A list that names DU111111 as current. It is replayed twice below: while the switch to
    // DU222222 is pending it must not pull orders back, and once the switch is confirmed the same
    // message moves both accounts.
    broker_event::Accounts listed;
    listed.accounts = {Account{.id = "DU111111"}, Account{.id = "DU222222"}};
    listed.current = listed.accounts[0];
    // Scripts a refusal for one request, so that later switches reach the platform's own answer
    // again.
    const auto refused = [&](const char* account) {
        script("/api/accounts/switch", 403, {}, "forbidden");
        EXPECT_FALSE(broker.switch_account(account));
    };

    // `order_account` and `confirmed` are the values expected after `act` has run. They differ
    // while a taken switch waits for the stream.
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* order_account;
        const char* confirmed;
    };
    // The steps build on each other and cannot be reordered. After the taken switch orders go to
    // DU222222 while DU111111 is still confirmed; the refused switch back and the old list leave
    // it so; AccountSwitched brings both to DU222222, and from then on a list moves both.
    const Step steps[] = {
        {"connected", [] {}, "DU111111", "DU111111"},
        {"a refused switch", [&] { refused("DU222222"); }, "DU111111", "DU111111"},
        {"a taken switch", [&] { EXPECT_TRUE(broker.switch_account("DU222222")); }, "DU222222", "DU111111"},
        {"a refused switch back", [&] { refused("DU111111"); }, "DU222222", "DU111111"},
        {"an accounts list from before the switch", [&] { stream(listed); }, "DU222222", "DU111111"},
        {"the stream confirms it", [&] { stream(broker_event::AccountSwitched{"DU222222"}); }, "DU222222", "DU222222"},
        // The wait is over: from here the stream alone moves it.
        {"the stream moves on", [&] { stream(listed); }, "DU111111", "DU111111"},
        {"a switch to the current account", [&] { EXPECT_TRUE(broker.switch_account("DU111111")); }, "DU111111",
         "DU111111"},
        {"a switch to another, then back", [&] {
             // Two taken switches with no word from the stream between them: the later target
             // counts, so orders end up at DU111111 again.
             EXPECT_TRUE(broker.switch_account("DU222222"));
             EXPECT_TRUE(broker.switch_account("DU111111"));
         }, "DU111111", "DU111111"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(broker.order_account(), step.order_account);
        EXPECT_EQ(session_.current_account->get(), step.confirmed);
    }
}

TEST_F(DxPlatform, ServerValuesWithLineBreaksNeverReachAHeader) {
    // The line break is inside the quoted attribute. The start page call hands the token on
    // unchanged; it is the next request that must refuse to put it into a header.
    script("/", 200, {}, "<meta name=\"csrf\" content=\"tok\r\nX-Injected: 1\">");
    CookieMap jar;
    auto token = fetch_csrf_token(agent_, base_, jar);
    ASSERT_TRUE(token);
    clear_record();
    auto switched = switch_account(agent_, base_, *token, "DU111111", jar);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().kind, BrokerError::Kind::Http);
    EXPECT_NE(switched.error().message.find("X-CSRF-Token"), std::string::npos) << switched.error().message;
    // The refusal has to come before anything is sent: an empty record shows that not even part of
    // the request became one at the platform.
    EXPECT_TRUE(record().empty());

    // A cookie value is just as untrusted.
    jar["s"] = std::string("a\0b", 3);
    // The cookie value holds a NUL byte, which is why the string was built with an explicit
    // length. The error must name the header concerned, Cookie, as it named X-CSRF-Token above.
    auto logged_in = login(agent_, base_, "demo", kPassword, jar);
    ASSERT_FALSE(logged_in);
    EXPECT_NE(logged_in.error().message.find("Cookie"), std::string::npos) << logged_in.error().message;
    EXPECT_TRUE(record().empty());
}

TEST_F(DxPlatform, RedirectsNeverLeadIntoClearText) {
    // Even a loopback server may not send the login on to plain http elsewhere.
    script("/api/auth/login", 307, {{"Location", base_ + "/collect"}}, "");
    clear_record();
    CookieMap jar;
    auto result = login(agent_, base_, "demo", kPassword, jar);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, BrokerError::Kind::Http);
    // The target was base_ + "/collect", but the message gives its origin without the path. The
    // redirect is refused even though it stays on the same origin, as it leads to plain http.
    EXPECT_EQ(result.error().message,
              fmt::format("refusing to follow a redirect to {}: a redirect must lead to https", base_));
    EXPECT_EQ(record().size(), 1u);  // nothing reached the redirect's target
}

// Quotes no longer followed are taken off the platform's list.
TEST_F(DxPlatform, UnsubscribeRemovesTheSymbolsFromTheQuoteList) {
    open_session();
    DxTradeBroker broker(session_);
    clear_record();
    ASSERT_TRUE(broker.unsubscribe_quotes({"AAPL", "MSFT"}));
    const auto rec = record();
    // Both symbols travel in a single request.
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].method, "PUT");
    EXPECT_EQ(rec[0].target, "/api/marketdata");
    EXPECT_EQ(rec[0].body, R"({"symbolsToAdd":[],"symbolsToRemove":["AAPL","MSFT"]})");
}

TEST_F(DxPlatform, TheTraceNeverShowsThePasswordOrACookie) {
    ::testing::internal::CaptureStderr();
    // Inside the capture, because the login is the request that carries the password and receives
    // the first cookies.
    open_session();
    DxTradeBroker broker(session_);
    (void)broker.switch_account("DU222222");
    (void)broker.subscribe_quotes({"AAPL"});
    (void)broker.issue_short_locate("AAPL", 100);
    const std::string err = ::testing::internal::GetCapturedStderr();

    // Everything that must not appear: the password, the CSRF token and, below, the value of each
    // cookie in the jar.
    std::vector<std::string> secrets = {kPassword, session_.csrf_token};
    {
        std::lock_guard lock(session_.jar->mutex);
        // With an empty jar the cookie part of this test would check nothing and still succeed.
        ASSERT_FALSE(session_.jar->cookies.empty());
        for (const auto& [name, value] : session_.jar->cookies) secrets.push_back(value);
    }
    for (const std::string& secret : secrets) {
        // A very short value could occur in the output by chance, in a port or a status for
        // example, and the search would then say nothing about a leak.
        ASSERT_GE(secret.size(), 8u);
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;
    }
    // The trace has to be there for its silence about secrets to mean anything: these lines show
    // that the requests were logged, with *** in place of the values.
    EXPECT_NE(err.find("[wire/http-tx] method=POST url=" + base_ + "/api/auth/login"), std::string::npos);
    EXPECT_NE(err.find("\"password\":\"***\""), std::string::npos);
    EXPECT_NE(err.find("[wire/http-rx] status=200 headers=["), std::string::npos);
    EXPECT_NE(err.find("set-cookie=***"), std::string::npos);
}

// ---- orders, closes and cancels ------------------------------------------------

constexpr const char* kLostAnswer =
    "Order outcome unknown (connection lost before the answer) \u2014 check the orders table before sending again";

class DxTrading : public DxPlatform {
protected:
    // A logged-in broker on DU111111 whose agent has these time limits, and
    // a connection kept ready for orders, as a connect leaves it.
    DxTradeBroker trading(HttpTiming timing = {}) {
        // The agent is replaced before the login, so the login and all later broker calls use the
        // given limits. A pointer or reference taken from the earlier agent must not be used after
        // this.
        session_.agent = std::make_shared<HttpAgent>(timing);
        session_.agent->keep_ready(base_);
        open_session();
        session_.tracking_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
        // Stands in for the stream's confirmation, which these tests do not run: orders go to this
        // account.
        session_.current_account->set("DU111111");
        return DxTradeBroker(session_);
    }
    // Sent through the test's own agent, so setting a fault neither uses nor disturbs the
    // connections the broker's agent holds.
    void fault(const json& settings) { (void)sim_control(agent_, base_, "POST", "/_sim/fault", settings); }
    // How many requests of that method reached `path`, query aside.
    int received(std::string_view method, std::string_view path) {
        int n = 0;
        // A target without "?" makes find return npos, and substr then yields the whole target.
        // The comparison as a bool adds 0 or 1. The pre-check has a path of its own and is not
        // counted as an order.
        for (const Recorded& r : record()) n += r.method == method && r.target.substr(0, r.target.find('?')) == path;
        return n;
    }

    using Action = std::function<BrokerResult<std::string>(const DxTradeBroker&)>;
    // A market order, so the price arguments stay empty. Static, like the close below, so that it
    // can stand in a case table as a plain function.
    static BrokerResult<std::string> buy(const DxTradeBroker& b) {
        return b.place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
    }
    static BrokerResult<std::string> close_tsla(const DxTradeBroker& b) { return b.close_position("", "TSLA"); }
};

TEST_F(DxTrading, AnOrderCloseOrCancelWhoseAnswerIsLostReachesThePlatformOnce) {
    DxTradeBroker broker = trading();
    // A resting order to cancel later.
    auto resting = broker.place_order("AAPL", "BUY", "LIMIT", 1, 1.0, std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(resting) << resting.error().to_string();
    // dump() writes a numeric id as its digits, ready for the query of the cancel; a string id
    // would come with its quotes.
    const std::string chain = json::parse(*resting).at("orderChainId").dump();

    struct Case {
        const char* name;
        const char* method;
        const char* path;
        Action act;
    } cases[] = {
        {"order", "POST", "/api/orders/single", buy},
        {"close", "POST", "/api/positions/close", close_tsla},
        // A cancel may have gone through too: "failed" would tell the trader
        // the order still works.
        {"cancel", "DELETE", "/api/orders/cancel",
         [&](const DxTradeBroker& b) { return b.cancel_order("DU111111", chain); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A request just before leaves a live keep-alive connection in the agent's
        // pool: the one libcurl would reuse, and send over again once it dies.
        ASSERT_TRUE(broker.request_order_history(0, 1));
        // One answer is lost per case. The fault is spent by the action under test, which is why
        // the order after the loop succeeds.
        fault({{"lose_order_answers", 1}});
        clear_record();
        auto result = c.act(broker);
        // Counted before the result is looked at: a second arrival would mean the order was sent
        // again, whatever the caller was told.
        EXPECT_EQ(received(c.method, c.path), 1);
        EXPECT_FALSE(result) << "answered after all: " << *result;
        // A result that holds a value has no error to read, so the case ends here and the
        // remaining ones still run.
        if (result) continue;
        EXPECT_EQ(result.error().kind, BrokerError::Kind::Http);
        EXPECT_EQ(result.error().message, kLostAnswer);
        // The flag lets callers tell an unknown outcome from a plain failure without parsing the
        // message.
        EXPECT_TRUE(result.error().answer_lost);
    }
    // The agent is none the worse for it.
    clear_record();
    EXPECT_TRUE(buy(broker));
    EXPECT_EQ(received("POST", "/api/orders/single"), 1);
}

// The pre-check goes beside the order: an order is answered while its
// pre-check still waits, and the pre-check's line follows once it gives up.
TEST_F(DxTrading, APreCheckWithoutAnAnswerHoldsNothingUp) {
    DxTradeBroker broker = trading();
    // Ten seconds is well beyond the pre-check's own limit, so its answer cannot arrive during the
    // test.
    fault({{"stall_precheck_ms", 10'000}});
    clear_record();
    ::testing::internal::CaptureStderr();
    auto placed = buy(broker);
    // Counted right after the order returned, which shows that the pre-check had gone out although
    // it was still waiting.
    const int prechecks = received("POST", "/api/prospectiveMetrics/orders/single");
    // The pre-check's own limit is 3 s; its answer would take 10.
    std::this_thread::sleep_for(std::chrono::milliseconds(3'500));
    const std::string err = kestrel::testing::strip_stamps(::testing::internal::GetCapturedStderr());

    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_TRUE(json::parse(*placed).contains("orderId")) << *placed;
    EXPECT_EQ(prechecks, 1);
    EXPECT_EQ(received("POST", "/api/orders/single"), 1);
    // If this line is missing, find gives npos, the largest value, and the EXPECT_LT below fails
    // as well.
    const auto order_answered = err.find("[wire/http-rx] status=200");
    const auto gave_up = err.find("[order] pre-check failed (continuing): Timeout was reached\n");
    ASSERT_NE(gave_up, std::string::npos) << err;
    EXPECT_LT(order_answered, gave_up) << err;
}

// What the platform received on each connection, and each order request's connection.
struct ConnectionUse {
    std::map<int, int> requests;  // connection -> requests on it
    std::vector<int> orders;      // connection of each order, close and cancel
};

// Reads the raw record rather than Recorded, which has no connection number. The query is cut off
// first because a cancel carries its parameters there. The pre-check is counted under `requests`
// but not under `orders`, so one sharing an order's connection would show up as a second request
// on it.
ConnectionUse connection_use(const json& record) {
    ConnectionUse use;
    for (const json& r : record) {
        const int connection = r.at("connection");
        ++use.requests[connection];
        const std::string target = r.at("target");
        const std::string path = target.substr(0, target.find('?'));
        if (path == "/api/orders/single" || path == "/api/positions/close" || path == "/api/orders/cancel") {
            use.orders.push_back(connection);
        }
    }
    return use;
}

// Orders, closes and cancels each go on a connection that was open before
// them and that no other request used, before or after; one the platform
// closed while it waited is not used, and the order still arrives once.
TEST_F(DxTrading, EachOrderGoesOnAConnectionOfItsOwnKeptReadyBeforeIt) {
    DxTradeBroker broker = trading();
    // Points into the agent that trading() has just installed, so it must be taken after that call
    // and lasts as long as session_ keeps this agent.
    const ReadyConnection& kept = *session_.agent->ready_connection();
    const auto ready = [&] {
        // Looks before it sleeps and gives up after 200 waits of 10 ms, about 2 seconds.
        for (int i = 0; i < 200 && !kept.ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return kept.ready();
    };
    auto resting = broker.place_order("AAPL", "BUY", "LIMIT", 1, 1.0, std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(resting) << resting.error().to_string();
    const std::string chain = json::parse(*resting).at("orderChainId").dump();
    const Action cancel = [&](const DxTradeBroker& b) { return b.cancel_order("DU111111", chain); };

    struct Case {
        const char* name;
        bool closed_while_idle;
        Action act;
    } cases[] = {
        {"order", false, buy},
        {"order after the platform closed the kept connection", true, buy},
        {"close", false, close_tsla},
        {"close after the platform closed the kept connection", true,
         [](const DxTradeBroker& b) { return b.close_position("", "NVDA"); }},
        {"cancel after the platform closed the kept connection", true, cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // After an order has used its connection a new one must be opened. Going on without
        // waiting would test an order that had to connect first.
        ASSERT_TRUE(ready());
        ASSERT_TRUE(broker.request_order_history(0, 1));  // other requests go on as before
        if (c.closed_while_idle) {
            // ready() held just before, so at least the kept connection is there to be closed; a
            // count of zero would mean the case tested nothing.
            EXPECT_GE(sim_control(agent_, base_, "POST", "/_sim/close-idle").at("closed").get<int>(), 1);
        }
        EXPECT_TRUE(c.act(broker));
    }
    // One more ordinary request after the last order, to catch an order's connection being used
    // again afterwards.
    ASSERT_TRUE(broker.request_order_history(0, 1));
    // The record was not cleared during this test, so it covers the login, the resting order, the
    // five cases and the requests between them.
    const ConnectionUse use = connection_use(sim_control(agent_, base_, "GET", "/_sim/requests"));
    ASSERT_EQ(use.orders.size(), 6u);  // with the resting order
    // A count of 1 rules out sharing in both directions: no earlier request on the order's
    // connection and no later one.
    for (int connection : use.orders) EXPECT_EQ(use.requests.at(connection), 1) << "connection " << connection;
    EXPECT_EQ(std::set<int>(use.orders.begin(), use.orders.end()).size(), use.orders.size());
}

TEST_F(DxTrading, AnOrderOrCloseWithoutAnAnswerInTimeHasAnUnknownOutcome) {
    // What the trader reads says how long the client waited; by default 30 s.
    EXPECT_EQ(HttpAgent().timing().request_timeout_ms, 30'000);
    // The client waits 1 s while the platform holds its answers for 4 s, so the time limit ends
    // the wait.
    DxTradeBroker broker = trading(HttpTiming{1'000});
    fault({{"stall_orders_ms", 4'000}});
    struct Case {
        const char* name;
        const char* path;
        Action act;
    } cases[] = {
        {"order", "/api/orders/single", buy},
        {"close", "/api/positions/close", close_tsla},
    };
    // "1 s" comes from the 1'000 ms given to trading() above; the two must change together.
    const std::string unknown =
        "Order outcome unknown (no answer in 1 s) \u2014 check the orders table before sending again";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_record();
        auto result = c.act(broker);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "HTTP error: " + unknown);
        // The request did arrive, and running out of time must not send it a second time.
        EXPECT_EQ(received("POST", c.path), 1);
    }

    // Nothing went out when no connection came about: a plain failure.
    sim_->stop();
    // The same actions with the platform stopped. The error equals a plain http error, so the
    // trader is not told to look for an order that cannot exist.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.act(broker);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), BrokerError::http("Couldn't connect to server"));
    }
}

// The route of every order placement in `rec`, "none" for an order without one.
std::vector<std::string> order_routes(const std::vector<Recorded>& rec) {
    // The exact target is compared, so the pre-check, which has a different path, adds no entry.
    // An order without additionalParameters, or without a route in them, yields "none" instead of
    // an exception.
    std::vector<std::string> out;
    for (const Recorded& r : rec) {
        if (r.method != "POST" || r.target != "/api/orders/single") continue;
        const json order = json::parse(r.body);
        const json extra = order.value("additionalParameters", json::object());
        out.push_back(extra.value("DXBRO_ROUTING", "none"));
    }
    return out;
}

// An order carries its account's stock route as the stream last gave it. For
// an account the platform has none for it carries SMART, and the setting is
// saved once, after the order; a save the platform refused is made again.
TEST_F(DxTrading, AnOrderCarriesItsAccountsRouteOrSmartWhoseSettingIsSavedOnce) {
    DxTradeBroker broker = trading();
    // Refuses the first save alone. The second order's save therefore reaches the platform itself
    // and is accepted.
    script("/api/users/settings", 500, {}, R"({"error":"busy"})");
    // Returns a step that replaces the whole table of routes. `given` is captured by value because
    // the temporary it comes from is gone by the time the step runs.
    const auto routes = [&](const StockRoutes::ByAccount& given) {
        return [&, given] { session_.stock_routes->replace(given); };
    };
    struct Step {
        const char* what;
        std::function<void()> before;
        const char* route;
        bool saves;
    };
    // The steps share one broker and run in order. The first save is refused, the second taken,
    // and from then on no order saves again, not even when the account falls back to SMART after
    // ARCA and IEX. A route for options, or for another account, does not count as this account's
    // stock route.
    const Step steps[] = {
        {"none known, and the save is refused", [] {}, "SMART", true},
        {"none known yet", [] {}, "SMART", true},
        {"saved", [] {}, "SMART", false},
        {"the platform gives one", routes({{"DU111111", {{"OPTION", "CBOE"}, {"STOCK", "ARCA"}}}}), "ARCA", false},
        {"and changes it", routes({{"DU111111", {{"STOCK", "IEX"}}}}), "IEX", false},
        {"only another account has one", routes({{"DU222222", {{"STOCK", "ARCA"}}}}), "SMART", false},
        {"none for stocks", routes({{"DU111111", {{"OPTION", "CBOE"}}}}), "SMART", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        // Per step, so that each record shows one order and what followed from it.
        clear_record();
        ASSERT_TRUE(buy(broker));
        const auto rec = record();
        EXPECT_EQ(order_routes(rec), std::vector<std::string>{step.route});
        std::vector<std::string> saves;
        for (const Recorded& r : rec) {
            if (r.method == "PUT" && r.target == "/api/users/settings") saves.push_back(r.body);
        }
        if (!step.saves) {
            EXPECT_TRUE(saves.empty());
            // Without a save there is no order of arrival to compare.
            continue;
        }
        EXPECT_EQ(saves, std::vector<std::string>{R"({"settings":{"DEFAULT_ORDER_ROUTE_DU111111 STOCK":"SMART"}})"});
        // The order did not wait for it.
        const auto at = [&](std::string_view target) {
            return std::find_if(rec.begin(), rec.end(), [&](const Recorded& r) { return r.target == target; });
        };
        // Both iterators point into the same record, so the smaller one arrived first.
        EXPECT_LT(at("/api/orders/single"), at("/api/users/settings"));
    }
    // What the platform holds in the end comes from the second, accepted save; it is stored under
    // the user's name and then under the setting's key.
    const json stored = sim_control(agent_, base_, "GET", "/_sim/settings");
    EXPECT_EQ(stored["demo"]["DEFAULT_ORDER_ROUTE_DU111111 STOCK"], "SMART") << stored.dump();
}

// ---- redirects to another origin --------------------------------------------------

// A second platform on another loopback port: another origin, which records
// whatever reaches it.
class DxRedirects : public DxTrading {
protected:
    // The base class goes first, so base_ and the session exist for the first platform. The second
    // one is started without the tests' password, since no login is meant to reach it.
    void SetUp() override {
        DxTrading::SetUp();
        auto started = SimProcess::start_dxtrade();
        ASSERT_TRUE(started) << "the second kestrel-sim did not start";
        other_.emplace(std::move(*started));
        other_base_ = fmt::format("http://127.0.0.1:{}", other_->port());
    }
    std::optional<SimProcess> other_;
    std::string other_base_;
};

// The calls return results with different value types. Reducing them to an optional error lets one
// case table hold them all; nullopt means that the call succeeded.
template <typename Result>
std::optional<BrokerError> failure_of(const Result& result) {
    if (result) return std::nullopt;
    return result.error();
}

TEST_F(DxRedirects, NoRequestButTheStartPageFollowsOneToAnotherOrigin) {
    DxTradeBroker broker = trading();
    using Call = std::function<std::optional<BrokerError>()>;
    // The statuses vary on purpose: 302, 303, 307 and 308 differ in whether the method and body
    // are kept, and each must be refused.
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        int status;
        Call call;
    } cases[] = {
        {"login", "POST", "/api/auth/login", 307,
         [&] {
             CookieMap jar;
             return failure_of(login(agent_, base_, "demo", kPassword, jar));
         }},
        {"account switch", "POST", "/api/accounts/switch", 308, [&] { return failure_of(broker.switch_account("DU222222")); }},
        {"order", "POST", "/api/orders/single", 307, [&] { return failure_of(buy(broker)); }},
        {"close", "POST", "/api/positions/close", 308, [&] { return failure_of(close_tsla(broker)); }},
        {"cancel", "DELETE", "/api/orders/cancel", 302, [&] { return failure_of(broker.cancel_order("DU111111", "1")); }},
        {"symbol search", "GET", "/api/suggest/multiasset", 303, [&] { return failure_of(broker.search_symbol("AAP")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path on the other platform, so a followed request would be recorded there and
        // not lost on an unknown address.
        script(c.path, c.status, {{"Location", other_base_ + c.path}}, "");
        clear_record();
        const std::optional<BrokerError> error = c.call();
        ASSERT_TRUE(error) << "followed";
        EXPECT_EQ(error->to_string(), "HTTP error: refusing to follow a redirect to " + other_base_);
        // One arrival at the first platform: the request went out, got its redirect and was not
        // tried again. The second platform is never cleared, so the check after the loop covers
        // all cases at once.
        EXPECT_EQ(received(c.method, c.path), 1);
    }
    // Neither the password, the token and cookies nor an order reached the other origin.
    EXPECT_TRUE(record_at(other_base_).empty());
}

TEST_F(DxRedirects, TheStartPageGoesToAnotherOriginWithItsBrowserHeadersAlone) {
    script("/", 302, {{"Location", other_base_ + "/"}, {"Set-Cookie", "first=first-origin-secret"}}, "");
    // A cookie from before the redirect, to show that an existing session is not sent along
    // either.
    CookieMap jar{{"session", "first-origin-session"}};
    auto token = fetch_csrf_token(agent_, base_, jar);
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{16,}"))) << *token;  // the other page's token

    const auto there = record_at(other_base_);
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].method, "GET");
    EXPECT_EQ(there[0].target, "/");
    EXPECT_EQ(there[0].header("Host"), fmt::format("127.0.0.1:{}", other_->port()));
    EXPECT_EQ(there[0].chosen(), header_set(HeaderSet::Page, {.base_url = base_}));
    EXPECT_EQ(there[0].header("Cookie"), std::nullopt);
    // The other origin's cookies are the page's; those of the redirect are not kept.
    EXPECT_FALSE(jar.contains("first"));
    // The "session" cookie is still there, so more than one entry means the other origin's page
    // added its own.
    EXPECT_GT(jar.size(), 1u);

    // Whatever of the session a request so allowed carries stays with the first origin.
    script("/", 307, {{"Location", other_base_ + "/"}}, "");
    // The full API set with recognisable values for the token, the tracking id and the cookie,
    // passed by hand so that stripping is tested apart from the start page's logic.
    const Headers session_set = header_set(HeaderSet::Api, {base_, "csrf-secret", "tracking-secret", "s=cookie-secret"});
    auto sent = agent_.send("GET", base_ + "/", session_set, {}, RequestOptions{.follow_to_other_origins = true});
    ASSERT_TRUE(sent) << sent.error().text;
    // The reply's url is the address that finally answered, which shows that the redirect was
    // followed.
    EXPECT_EQ(sent->url, other_base_ + "/");
    const auto again = record_at(other_base_);
    // The start page request from the first half is still in this record, so the new one is at
    // index 1.
    ASSERT_EQ(again.size(), 2u);
    // Compared with the API set, Content-Type, X-Requested-With, the token, the tracking id,
    // Origin, Referer and Cookie are gone. The rest keeps its order and values, Sec-Fetch-Site
    // included.
    const Headers browser_only = {
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Sec-CH-UA", kChrome},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
    };
    EXPECT_EQ(again[1].chosen(), browser_only);
}

TEST_F(DxPlatform, AStartPageRedirectWithinItsOriginIsFollowedFiveTimesAtMost) {
    const Headers page = header_set(HeaderSet::Page, {.base_url = base_});
    // A relative Location, resolved against the page's own address, so it stays within the origin.
    script("/", 302, {{"Location", "/landing"}}, "");
    script("/landing", 200, {}, R"(<meta name="csrf" content="landed">)");
    clear_record();
    CookieMap jar;
    auto token = fetch_csrf_token(agent_, base_, jar);
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(*token, "landed");
    auto rec = record();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[1].target, "/landing");
    // The followed request repeats the page set unchanged; nothing is stripped within the origin.
    for (const Recorded& r : rec) EXPECT_EQ(r.chosen(), page) << r.target;

    // Six redirects for the first request and the five that may follow it. The sixth answer asks
    // for one more, which is refused, so the platform sees 6 requests. With fewer scripted answers
    // its real page would end the loop early.
    for (int i = 0; i < 6; ++i) script("/", 302, {{"Location", base_ + "/"}}, "");
    clear_record();
    auto looped = fetch_csrf_token(agent_, base_, jar);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().to_string(), "HTTP error: Number of redirects hit maximum amount");
    EXPECT_EQ(record().size(), 6u);
}

}  // namespace
