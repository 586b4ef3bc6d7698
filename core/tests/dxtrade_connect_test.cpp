// The DXtrade connect sequence against kestrel-sim, with the login in a real
// Secret Service (run through scripts/with-keyring).

#include "credentials.h"
#include "dxtrade/connect.h"
#include "dxtrade/dxtrade_broker.h"
#include "dxtrade/http_session.h"

#include "../../tws/tests/sim_process.h"
#include "dx_sim_control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

using namespace kestrel;
using namespace kestrel::dxtrade;
using kestrel::testing::SimProcess;
using kestrel::testing::sim_control;
using kestrel::testing::strip_stamps;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const ConnectTiming kQuick{{5000ms, 300ms}, 800ms};

// A test starts the simulator with start(), adjusts it through control(), runs connect(), and then
// compares the outcome with what the simulator recorded and what was logged. Calls that reach the
// simulator depend on start() having set base_.
class DxConnect : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KESTREL_KEYRING_TEST")) GTEST_SKIP() << "needs scripts/with-keyring";
        set_credential_store(std::make_shared<SecretServiceStore>());
        // No store is passed here, so the login goes to the one installed on the line before,
        // where the connect will look for it.
        ASSERT_TRUE(save_credentials("demo", "demo"));
    }

    // The arguments go to the simulator process. Calling this again replaces the simulator and its
    // address, but leaves the account settings in config_ as they are.
    void start(std::vector<std::string> args = {}) {
        auto started = SimProcess::start_dxtrade(std::move(args));
        ASSERT_TRUE(started) << "kestrel-sim did not start";
        sim_.emplace(std::move(*started));
        base_ = fmt::format("http://127.0.0.1:{}", sim_->port());
        config_.broker.broker_type = BrokerType::Dxtrade;
        // The surplus slashes are deliberate: the session must end up with base_ alone, as the
        // first test checks.
        config_.broker.base_url = base_ + "//";
    }

    json control(const std::string& method, const std::string& path, const json& body = nullptr) {
        return sim_control(agent_, base_, method, path, body);
    }

    // Runs the connect with standard error captured.
    ConnectOutcome connect() {
        ::testing::internal::CaptureStderr();
        ConnectOutcome outcome = dxtrade_connect_with_timing(config_, kQuick);
        // With the stamps gone, whole log lines can be compared. The text is replaced on each
        // call, so err_ describes the latest connect only.
        err_ = strip_stamps(::testing::internal::GetCapturedStderr());
        return outcome;
    }

    // "METHOD path" of every request the platform got, in order.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const json& r : control("GET", "/_sim/requests")) {
            const std::string target = r["target"];
            // The query string is cut off, so "/client/connector?a=b" would be listed as
            // "/client/connector". When there is no question mark, find returns npos and substr
            // keeps the whole target.
            out.push_back(fmt::format("{} {}", r["method"].get<std::string>(), target.substr(0, target.find('?'))));
        }
        return out;
    }
    // Texts the client sent on all streams.
    std::vector<std::string> sent_texts() {
        std::vector<std::string> out;
        // The answer needs a name: looping straight over a member of the temporary would, before
        // C++23, leave the loop with a destroyed object.
        const json streams = control("GET", "/_sim/streams");
        for (const json& s : streams["streams"]) {
            for (const json& t : s["received"]) out.push_back(t);
        }
        return out;
    }
    // The added line feed ties the match to the end of a line, but text in front of it is
    // tolerated.
    bool logged(const std::string& line) const { return err_.find(line + "\n") != std::string::npos; }

    // Optional because the process exists only after start(), and a test may drop it to begin
    // again with a fresh one.
    std::optional<SimProcess> sim_;
    std::string base_;
    Config config_;
    HttpAgent agent_;
    std::string err_;
};

// The cast is to a reference, so a broker of another type throws std::bad_cast. The result is
// valid only as long as the connection that owns the broker.
const DxTradeBroker& dx(const Connection& c) { return dynamic_cast<const DxTradeBroker&>(*c.broker); }

TEST_F(DxConnect, WithoutConfiguredAccountTheSnapshotsAccountIsConfirmed) {
    start();
    auto outcome = connect();
    ASSERT_TRUE(outcome) << outcome.error().to_string() << err_;
    // A single connector request means a single stream. The switch is still posted although the
    // account is already current, so the platform confirms it. The list also shows that the
    // simulator leaves its own control requests out.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /", "POST /api/auth/login", "GET /client/connector",
                                                    "POST /api/accounts/switch"}));
    EXPECT_TRUE(logged(R"([connect] Account switch: target=DU111111, current=Some("DU111111"), needs_new_ws=false)"))
        << err_;
    // Saving the locates belongs to the opening of a second stream, which must not happen here.
    EXPECT_EQ(err_.find("before new WS"), std::string::npos);
    // No route for the account: the platform is told SMART, and so is the broker.
    EXPECT_EQ(sent_texts(), (std::vector<std::string>{
                                R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_DU111111 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})"}));
    EXPECT_EQ(dx(*outcome).session().default_stock_route, "SMART");
    EXPECT_EQ(dx(*outcome).session().current_account->get(), "DU111111");
    EXPECT_EQ(dx(*outcome).session().base_url, base_);
    EXPECT_EQ(outcome->state.current_account_id(), "DU111111");
    // The pattern allows nothing but quoted names between the brackets, so a cookie value in the
    // log would fail the test.
    EXPECT_TRUE(std::regex_search(err_, std::regex(R"(\[connect\] Final cookie keys: \[("[A-Z_]+"(, )?)+\]\n)"))) << err_;

    // The stream handed over lives on in the stream thread.
    auto rx = outcome->start_events();
    ASSERT_TRUE(rx);
    // The stream can be handed over once; a second call yields nothing.
    EXPECT_FALSE(outcome->start_events());
}

TEST_F(DxConnect, AnotherConfiguredAccountGetsASecondStreamAndKeepsTheLocates) {
    start();
    // The second stream will deliver no locates, so any found in the final state must have been
    // carried over from the first.
    control("POST", "/_sim/stream", {{"locates_on_first_stream_only", true}});
    config_.account.id = "DU222222";
    auto outcome = connect();
    ASSERT_TRUE(outcome) << outcome.error().to_string() << err_;
    // The two connector requests stand on either side of the switch: the first stream shows which
    // account is current, the second is opened for the configured one.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /", "POST /api/auth/login", "GET /client/connector",
                                                    "POST /api/accounts/switch", "GET /client/connector"}));
    EXPECT_TRUE(logged(R"([connect] Account switch: target=DU222222, current=Some("DU111111"), needs_new_ws=true)"))
        << err_;
    EXPECT_TRUE(logged("[wire/ws-tx] opcode=Close len=0 local_initiated reason=account_switch")) << err_;
    EXPECT_TRUE(std::regex_search(err_, std::regex(R"(\[connect\] Saved [1-9]\d* destinations and \d+ locates before new WS\n)")))
        << err_;
    EXPECT_TRUE(logged("[connect] New WS handshake: 0 destinations, 0 requests")) << err_;
    // Together with the "0 destinations" line above, this shows that the saved entries were put
    // back after the new handshake.
    EXPECT_FALSE(outcome->state.short_locate_destinations.empty());
    EXPECT_EQ(outcome->state.current_account_id(), "DU222222");
    // The account has a stock route of its own.
    EXPECT_EQ(dx(*outcome).session().default_stock_route, "ARCA");
    EXPECT_EQ(dx(*outcome).session().current_account->get(), "DU222222");
}

// A platform 40 ms away whose stream confirms a switch well after its
// answer: the connect waits for the word, not for a fixed time, and ends on
// the configured account; a refused switch still ends it; a stream that
// never confirms leaves the bound to pass, as the fixed waits did.
TEST_F(DxConnect, ASlowPlatformsConfirmationDecidesTheAccount) {
    struct Case {
        const char* name;
        const char* configured;
        std::vector<std::string> sim_args;
        bool quiet = false;        // the stream sends nothing but its snapshots
        int refused = 0;           // the switch's answer, when not 200
        bool confirmed = true;
    };
    const Case cases[] = {
        {"another account, confirmed 1.5 s after the answer", "DU222222",
         {"--dx-latency-ms", "40", "--dx-switch-delay-ms", "1500"}},
        {"the stream's own account, confirmed 1.5 s after the answer", "DU111111",
         {"--dx-latency-ms", "40", "--dx-switch-delay-ms", "1500"}},
        {"refused", "DU222222", {"--dx-latency-ms", "40"}, false, 403},
        {"never confirmed, another account", "DU222222", {"--dx-latency-ms", "40"}, true, 0, false},
        {"never confirmed, the stream's own account", "DU111111", {"--dx-latency-ms", "40"}, true, 0, false},
    };
    // The bound as in use: the confirmation 1.5 s late must still be waited for.
    const ConnectTiming timing{{5000ms, 3000ms}, 4000ms};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.sim_args);
        if (c.quiet) control("POST", "/_sim/stream", {{"quiet", true}});
        if (c.refused) {
            control("POST", "/_sim/next", {{"path", "/api/accounts/switch"}, {"status", c.refused}, {"body", "no"}});
        }
        config_.account.id = c.configured;
        ::testing::internal::CaptureStderr();
        ConnectOutcome outcome = dxtrade_connect_with_timing(config_, timing);
        err_ = strip_stamps(::testing::internal::GetCapturedStderr());
        if (c.refused) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), BrokerError::http("Account switch refused: HTTP 403 no"));
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().to_string() << err_;
        EXPECT_EQ(outcome->state.current_account_id(), c.configured);
        EXPECT_EQ(dx(*outcome).session().current_account->get(), c.configured);
        EXPECT_EQ(logged(fmt::format("[connect] Account switch to {} not confirmed within 4000 ms", c.configured)),
                  !c.confirmed)
            << err_;
        // Every snapshot part of the account is in, whatever the stream it came on.
        EXPECT_TRUE(outcome->state.metrics);
        EXPECT_FALSE(outcome->state.positions.empty());
    }
}

TEST_F(DxConnect, SettingsAlreadyPresentSendNothing) {
    start();
    // This is the same key and value that the connect would otherwise send, so there is nothing
    // left to save.
    control("POST", "/_sim/settings", {{"user", "demo"}, {"settings", {{"DEFAULT_ORDER_ROUTE_DU111111 STOCK", "SMART"}}}});
    auto outcome = connect();
    ASSERT_TRUE(outcome) << outcome.error().to_string() << err_;
    EXPECT_TRUE(sent_texts().empty());
    // The broker's route comes from the platform's default routes alone: none here.
    EXPECT_EQ(dx(*outcome).session().default_stock_route, std::nullopt);
}

TEST_F(DxConnect, AFailedSettingsSendFallsBackToRest) {
    start();
    control("POST", "/_sim/stream", {{"close_on_switch", true}});
    control("DELETE", "/_sim/requests");
    auto outcome = connect();
    ASSERT_TRUE(outcome) << outcome.error().to_string() << err_;
    // It goes aside, so the connect does not wait for it.
    json rec;
    for (int i = 0; i < 100 && rec.size() < 5; ++i) {
        std::this_thread::sleep_for(50ms);
        rec = control("GET", "/_sim/requests");
    }
    ASSERT_EQ(rec.size(), 5u) << rec.dump();
    EXPECT_EQ(rec[4]["method"], "PUT");
    EXPECT_EQ(rec[4]["target"], "/api/users/settings");
    EXPECT_EQ(rec[4]["body"], R"({"settings":{"DEFAULT_ORDER_ROUTE_DU111111 STOCK":"SMART"}})");
    std::vector<std::string> names;
    for (const json& h : rec[4]["headers"]) names.push_back(h[0]);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "X-CSRF-Token", "Cookie",
                                               "Content-Length"}));
    EXPECT_EQ(dx(*outcome).session().default_stock_route, "SMART");
}

TEST_F(DxConnect, ALiveAccountIsRefusedByTheGuard) {
    start({"--live"});
    auto outcome = connect();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), BrokerError::live_account_guard("U1234567", false));

    // Nothing but the permission changes, and the same simulator is used again, so the second
    // outcome depends on allow_live alone.
    config_.account.allow_live = true;
    outcome = connect();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
}

TEST_F(DxConnect, LoginErrorsEndTheSequence) {
    // The keyring holds the password "demo", so a simulator expecting another one turns the login
    // down.
    start({"--dx-password", "other"});
    auto outcome = connect();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, BrokerError::Kind::Login);
    // The list ends at the login: no stream is opened and no account is switched after the
    // refusal.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /", "POST /api/auth/login"}));
}

// The accountId of every order placement the platform received.
std::vector<std::string> order_accounts(const json& requests) {
    std::vector<std::string> out;
    for (const json& r : requests) {
        if (r["method"] != "POST" || r["target"] != "/api/orders/single") continue;
        out.push_back(json::parse(r["body"].get<std::string>())["accountId"]);
    }
    return out;
}

// The account orders go to is the one the platform confirmed: a refused
// switch ends the connect, and never leaves orders carrying an account the
// header does not show. The live account comes first, as the stream's
// current one, so a switch that did not happen would be judged on it.
TEST_F(DxConnect, ARefusedSwitchEndsTheConnectAndOrdersCarryTheAccountShown) {
    struct Case {
        const char* configured;
        int status;  // of the switch's answer
    };
    // Status 200 stands for the simulator's ordinary answer; the other two are prepared in the
    // loop.
    const Case cases[] = {{"DU222222", 200}, {"DU222222", 403}, {"DU222222", 503},
                          {"U1234567", 200}, {"U1234567", 403}, {"U1234567", 503}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} answered {}", c.configured, c.status));
        start({"--live"});
        if (c.status != 200) {
            control("POST", "/_sim/next",
                    {{"path", "/api/accounts/switch"}, {"status", c.status}, {"body", R"({"error":"NO"})"}});
        }
        config_.account.id = c.configured;
        auto outcome = connect();
        // The refusal is checked before the kind of account: for U1234567 with status 403 the HTTP
        // error is expected, not the guard, because a switch that failed leaves nothing for the
        // guard to judge.
        if (c.status != 200) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), BrokerError::http(fmt::format(R"(Account switch refused: HTTP {} {{"error":"NO"}})",
                                                                     c.status)));
        } else if (c.configured[0] == 'U') {
            // The platform accepted this switch, and the connect still ends, since allow_live is
            // off.
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind, BrokerError::Kind::LiveAccountGuard);
        } else {
            ASSERT_TRUE(outcome) << outcome.error().to_string() << err_;
            EXPECT_EQ(outcome->state.current_account_id(), c.configured);
            ASSERT_TRUE(outcome->broker->place_order("AAPL", "BUY", "LIMIT", 1, 1.0, std::nullopt, "DAY",
                                                     std::nullopt, std::nullopt));
            // The expected list has exactly one element, so a missing or repeated order fails as
            // well as one with the wrong account.
            EXPECT_EQ(order_accounts(control("GET", "/_sim/requests")), std::vector<std::string>{c.configured});
        }
        // Dropping the simulator gives the next case an empty request record and no prepared
        // answer left over from this one.
        sim_.reset();
    }
}

// At run time too: a refused switch is an error and orders stay with the
// account on screen; an accepted one moves them once the stream confirms it.
TEST_F(DxConnect, OrdersFollowTheSwitchTheStreamConfirms) {
    start();
    auto outcome = connect();
    ASSERT_TRUE(outcome) << outcome.error().to_string() << err_;
    // The events must be running before the switch below, because its confirmation arrives through
    // them.
    auto rx = outcome->start_events();
    ASSERT_TRUE(rx);
    const auto& broker = *outcome->broker;
    const auto place = [&] {
        // A failing ASSERT inside a lambda leaves only the lambda. The test would go on, but the
        // order would then be missing from the final list.
        ASSERT_TRUE(broker.place_order("AAPL", "BUY", "LIMIT", 1, 1.0, std::nullopt, "DAY", std::nullopt, std::nullopt));
    };

    // The prepared answer serves one request only, so the second switch below is accepted without
    // any reset.
    control("POST", "/_sim/next", {{"path", "/api/accounts/switch"}, {"status", 403}, {"body", "forbidden"}});
    auto refused = broker.switch_account("DU222222");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), BrokerError::http("Account switch refused: HTTP 403 forbidden"));
    // Placed after the refused switch, this order must still carry DU111111.
    place();

    ASSERT_TRUE(broker.switch_account("DU222222"));
    bool confirmed = false;
    // Acceptance of the request is not yet the confirmation. The loop takes up to 100 turns of at
    // most 100 ms, about ten seconds in all; a timeout or an unrelated event uses up a turn and is
    // passed over.
    for (int i = 0; i < 100 && !confirmed; ++i) {
        auto event = rx->recv_for(100ms);
        confirmed = event && std::holds_alternative<broker_event::AccountSwitched>(*event);
    }
    ASSERT_TRUE(confirmed) << "the stream never confirmed the switch";
    place();
    EXPECT_EQ(order_accounts(control("GET", "/_sim/requests")), (std::vector<std::string>{"DU111111", "DU222222"}));
}

// The route of every order placement the platform received, "none" for one without.
std::vector<std::string> order_routes(const json& requests) {
    std::vector<std::string> out;
    for (const json& r : requests) {
        if (r["method"] != "POST" || r["target"] != "/api/orders/single") continue;
        const json order = json::parse(r["body"].get<std::string>());
        const json extra = order.value("additionalParameters", json::object());
        out.push_back(extra.value("DXBRO_ROUTING", "none"));
    }
    return out;
}

// Bodies of the route settings saved over REST.
std::vector<std::string> saved_settings(const json& requests) {
    std::vector<std::string> out;
    for (const json& r : requests) {
        if (r["method"] == "PUT" && r["target"] == "/api/users/settings") out.push_back(r["body"]);
    }
    return out;
}

// Reads events until one `wanted` takes; false when none came in ten seconds.
template <typename Wanted>
bool await_event(EventReceiver& rx, Wanted wanted) {
    for (int i = 0; i < 100; ++i) {
        if (auto event = rx.recv_for(100ms); event && wanted(*event)) return true;
    }
    return false;
}

// An order carries the stock route of the account it goes to, through
// switches both ways and a route the platform changes while connected.
TEST_F(DxConnect, OrdersCarryTheStockRouteOfTheirAccount) {
    start();
    auto outcome = connect();
    ASSERT_TRUE(outcome) << outcome.error().to_string() << err_;
    auto rx = outcome->start_events();
    ASSERT_TRUE(rx);
    const auto& broker = *outcome->broker;
    const auto switched_to = [&](const char* account) {
        EXPECT_TRUE(broker.switch_account(account));
        EXPECT_EQ(broker.order_account(), account);
        return await_event(*rx, [&](const BrokerEvent& e) {
            auto* s = std::get_if<broker_event::AccountSwitched>(&e);
            return s && s->account_id == account;
        });
    };
    const auto route_changed = [&](const char* account, const char* route) {
        control("POST", "/_sim/routes", {{"account", account}, {"routes", {{"STOCK", route}}}});
        return await_event(*rx, [&](const BrokerEvent& e) {
            auto* d = std::get_if<broker_event::DefaultRoutes>(&e);
            return d && d->routes.contains(account) &&
                   d->routes.at(account) == std::map<std::string, std::string>{{"STOCK", route}};
        });
    };

    struct Step {
        const char* what;
        std::function<bool()> act;  // false when the stream never said it happened
        const char* account;
        const char* route;
    };
    const Step steps[] = {
        {"connected", [] { return true; }, "DU111111", "SMART"},
        {"switched", [&] { return switched_to("DU222222"); }, "DU222222", "ARCA"},
        {"switched back", [&] { return switched_to("DU111111"); }, "DU111111", "SMART"},
        {"the platform routes this account", [&] { return route_changed("DU111111", "IEX"); }, "DU111111", "IEX"},
        {"the platform changes another's", [&] { return route_changed("DU222222", "EDGX"); }, "DU111111", "IEX"},
        {"switched to it", [&] { return switched_to("DU222222"); }, "DU222222", "EDGX"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.act());
        control("DELETE", "/_sim/requests");
        ASSERT_TRUE(
            broker.place_order("AAPL", "BUY", "LIMIT", 1, 1.0, std::nullopt, "DAY", std::nullopt, std::nullopt));
        const json rec = control("GET", "/_sim/requests");
        EXPECT_EQ(order_accounts(rec), std::vector<std::string>{step.account});
        EXPECT_EQ(order_routes(rec), std::vector<std::string>{step.route});
        // The connect saved DU111111's setting on the stream, and DU222222 has its own route.
        EXPECT_EQ(saved_settings(rec), std::vector<std::string>{});
    }
}

// An account the platform knows no stock route for gets SMART: after a
// reconnect (the setting is there from the first connect, so the connect
// leaves it), or when the platform drops the route while connected.
TEST_F(DxConnect, AnAccountWithoutAStockRouteGetsSmartAndItsSettingSavedOnce) {
    const std::string smart_setting = R"({"settings":{"DEFAULT_ORDER_ROUTE_DU111111 STOCK":"SMART"}})";
    struct Case {
        const char* what;
        bool reconnect;
        const char* dropped;  // the account whose route the platform drops while connected, if any
        const char* configured;
        std::vector<std::string> saves;  // over the orders
    };
    const Case cases[] = {
        {"after a reconnect", true, nullptr, nullptr, {smart_setting}},
        // The connect saved its setting on the stream already.
        {"a dropped route", false, "DU222222", "DU222222", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        if (c.configured) config_.account.id = c.configured;
        auto outcome = connect();
        ASSERT_TRUE(outcome) << outcome.error().to_string() << err_;
        if (c.reconnect) {
            // The first connect's setting went on the stream; the platform may take a moment to store it.
            for (int i = 0; i < 100 && !control("GET", "/_sim/settings")["demo"].contains(
                                           "DEFAULT_ORDER_ROUTE_DU111111 STOCK");
                 ++i) {
                std::this_thread::sleep_for(50ms);
            }
            outcome = connect();
            ASSERT_TRUE(outcome) << outcome.error().to_string() << err_;
            EXPECT_EQ(dx(*outcome).session().default_stock_route, std::nullopt);
        }
        auto rx = outcome->start_events();
        ASSERT_TRUE(rx);
        if (c.dropped) {
            control("POST", "/_sim/routes", {{"account", c.dropped}, {"routes", json::object()}});
            ASSERT_TRUE(await_event(*rx, [&](const BrokerEvent& e) {
                auto* d = std::get_if<broker_event::DefaultRoutes>(&e);
                return d && !d->routes.contains(c.dropped);
            }));
        }
        control("DELETE", "/_sim/requests");
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(outcome->broker->place_order("AAPL", "BUY", "LIMIT", 1, 1.0, std::nullopt, "DAY", std::nullopt,
                                                     std::nullopt));
        }
        const json rec = control("GET", "/_sim/requests");
        EXPECT_EQ(order_routes(rec), (std::vector<std::string>{"SMART", "SMART", "SMART"}));
        EXPECT_EQ(saved_settings(rec), c.saves);
        sim_.reset();
        config_.account.id.reset();
    }
}

TEST(DxConfirmedAccount, FollowsTheStreamOnlyForListedAccounts) {
    auto confirmed = std::make_shared<CurrentAccount>("A");
    auto follow = confirmed_account_follower(confirmed, {"A", "B"}, std::make_shared<StockRoutes>());
    follow(broker_event::AccountSwitched{"B"});
    EXPECT_EQ(confirmed->get(), "B");
    follow(broker_event::AccountSwitched{"Z"});  // not listed: the screen does not take it either
    EXPECT_EQ(confirmed->get(), "B");
    broker_event::Accounts accounts;
    accounts.accounts = {Account{.id = "Z"}};
    accounts.current = accounts.accounts[0];
    follow(accounts);
    EXPECT_EQ(confirmed->get(), "Z");
    follow(broker_event::Accounts{});
    EXPECT_EQ(confirmed->get(), std::nullopt);
}

// Every default-routes message replaces what was known: an account it leaves
// out has no stock route any more.
TEST(DxConfirmedAccount, KeepsTheStockRoutesOfTheLatestDefaultRoutes) {
    auto routes = std::make_shared<StockRoutes>();
    auto follow = confirmed_account_follower(std::make_shared<CurrentAccount>("A"), {"A", "B"}, routes);
    follow(broker_event::DefaultRoutes{{{"A", {{"OPTION", "CBOE"}, {"STOCK", "ARCA"}}}, {"B", {{"OPTION", "CBOE"}}}}});
    EXPECT_EQ(routes->get("A"), "ARCA");
    EXPECT_EQ(routes->get("B"), std::nullopt);
    follow(broker_event::DefaultRoutes{{{"B", {{"STOCK", "IEX"}}}}});
    EXPECT_EQ(routes->get("A"), std::nullopt);
    EXPECT_EQ(routes->get("B"), "IEX");
}

TEST(DxConnectWithoutKeyring, SaysWhatIsMissingAndHowToGetIt) {
    if (std::getenv("KESTREL_KEYRING_TEST")) GTEST_SKIP() << "a bus is present here";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrel-bus", 1);
    unsetenv("DISPLAY");
    Config config;
    config.broker.base_url = "http://127.0.0.1:9";
    auto outcome = dxtrade_connect(config);
    ASSERT_FALSE(outcome);
    const std::string text = outcome.error().to_string();
    // The keyring advice has to survive the way through the connect, so that the user reads it and
    // not a bare connection error.
    EXPECT_NE(text.find("No keyring backend available"), std::string::npos) << text;
    EXPECT_NE(text.find("dbus-run-session"), std::string::npos) << text;
}

}  // namespace
