#include "dxtrade/connect.h"

#include "credentials.h"
#include "debug_form.h"
#include "debug_log.h"
#include "detached_thread.h"
#include "dxtrade/auth.h"
#include "dxtrade/dxtrade_broker.h"
#include "dxtrade/stream.h"
#include "dxtrade/stream_messages.h"
#include "model_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <malloc.h>

namespace kestrel::dxtrade {

namespace {

using ojson = nlohmann::ordered_json;

// The platform's route for the account's stocks, if the snapshot holds one.
std::optional<std::string> stock_route(const TradingState& state, const std::string& account_id) {
    // The lookup has two levels, account first and then "STOCK"; a gap at either level gives no
    // route, and the caller picks the fallback.
    const auto account = state.default_routes.find(account_id);
    if (account == state.default_routes.end()) return std::nullopt;
    const auto route = account->second.find("STOCK");
    if (route == account->second.end()) return std::nullopt;
    return route->second;
}

void log_locates(std::string_view when, const TradingState& state) {
    eprintln("[connect] {} short locate: {} destinations, {} requests", when, state.short_locate_destinations.size(),
             state.short_locate_requests.size());
}

// The REST way, on a thread of its own so the connect does not wait for
// it; a failure leaves the setting to the first order of the account.
void save_setting_aside(const DxSession& session, const CookieMap& cookies, const std::string& account,
                        const std::string& key, const std::string& route) {
    DxSession copy{.base_url = session.base_url, .csrf_token = session.csrf_token, .agent = session.agent,
                   .stock_routes = session.stock_routes};
    auto refused = spawn_detached([copy = std::move(copy), cookies, account, key, route] {
        if (!put_settings(copy, cookies, "connect", key, route)) copy.stock_routes->unmark_saved(account);
    });
    if (refused) session.stock_routes->unmark_saved(account);
}

}  // namespace

EventObserver confirmed_account_follower(std::shared_ptr<CurrentAccount> confirmed, std::set<std::string> known,
                                         std::shared_ptr<StockRoutes> routes) {
    // As the trading state does: a switch to an account not listed changes nothing.
    return [confirmed = std::move(confirmed), known = std::move(known),
            routes = std::move(routes)](const BrokerEvent& event) mutable {
        if (auto* default_routes = std::get_if<broker_event::DefaultRoutes>(&event)) {
            routes->replace(default_routes->routes);
        } else if (auto* accounts = std::get_if<broker_event::Accounts>(&event)) {
            known.clear();
            for (const Account& a : accounts->accounts) known.insert(a.id);
            confirmed->set(accounts->current ? std::optional(accounts->current->id) : std::nullopt);
        } else if (auto* switched = std::get_if<broker_event::AccountSwitched>(&event);
                   switched && known.contains(switched->account_id)) {
            confirmed->set(switched->account_id);
        }
    };
}

std::string settings_message(std::string_view key, std::string_view route) {
    ojson message;
    message["body"]["settings"][std::string(key)] = route;
    message["type"] = "SAVE_USER_SETTINGS";
    return compact_json(message);
}

ConnectOutcome dxtrade_connect(const Config& config) { return dxtrade_connect_with_timing(config, ConnectTiming{}); }

ConnectOutcome dxtrade_connect_with_timing(const Config& config, const ConnectTiming& timing) {
    DxSession session;
    session.base_url = trim_base_url(config.broker.base_url);
    const std::string& base = session.base_url;

    auto credentials = load_credentials();
    if (!credentials) return std::unexpected(credentials.error());

    // The working jar is this thread's alone until the broker is built.
    CookieMap cookies;
    auto token = fetch_csrf_token(*session.agent, base, cookies);
    if (!token) return std::unexpected(token.error());
    session.csrf_token = std::move(*token);
    if (auto logged_in = login(*session.agent, base, credentials->username, credentials->password, cookies); !logged_in) {
        return std::unexpected(logged_in.error());
    }

    // Opened now, it stands ready for the first order by the end of the connect.
    session.agent->keep_ready(base);

    auto opened = open_stream(base, cookie_header(cookies), timing.snapshot);
    if (!opened) return std::unexpected(opened.error());
    std::unique_ptr<StreamConnection> connection = std::move(opened->connection);
    TradingState state = std::move(opened->state);
    session.tracking_id = std::move(opened->tracking_id);

    const std::optional<std::string> target = config.account.id ? config.account.id : state.current_account_id();
    if (target) {
        const std::optional<std::string> current = state.current_account_id();
        const bool needs_new_ws = !current || *current != *target;
        eprintln("[connect] Account switch: target={}, current={}, needs_new_ws={}", *target, debug_form(current),
                 needs_new_ws);
        log_locates("Pre-drain", state);
        // Made even when the target is already current: the platform then
        // confirms the account on the stream.
        if (auto switched = switch_account(*session.agent, base, session.csrf_token, *target, cookies); !switched) {
            return std::unexpected(switched.error());
        }
        // The platform's word, not a fixed wait; without it (a platform that
        // never says) the whole bound passes, as the fixed waits did. The
        // guard below judges whatever account the stream then shows.
        const SwitchWait heard = await_switch(*connection, state, *target, timing.switch_confirmation,
                                              needs_new_ws ? std::chrono::milliseconds(0) : timing.snapshot.quiet_gap);
        if (heard == SwitchWait::Unconfirmed) {
            eprintln("[connect] Account switch to {} not confirmed within {} ms", *target,
                     timing.switch_confirmation.count());
        }
        log_locates("Post-drain", state);
        if (needs_new_ws) {
            auto destinations = state.short_locate_destinations;
            auto requests = state.short_locate_requests;
            eprintln("[connect] Saved {} destinations and {} locates before new WS", destinations.size(),
                     requests.size());
            connection->close("account_switch");
            connection.reset();
            auto reopened = open_stream(base, cookie_header(cookies), timing.snapshot);
            if (!reopened) return std::unexpected(reopened.error());
            connection = std::move(reopened->connection);
            state = std::move(reopened->state);
            session.tracking_id = std::move(reopened->tracking_id);
            eprintln("[connect] New WS handshake: {} destinations, {} requests", state.short_locate_destinations.size(),
                     state.short_locate_requests.size());
            // A second stream may start without the locate lists of the first.
            if (state.short_locate_destinations.empty()) state.short_locate_destinations = std::move(destinations);
            if (state.short_locate_requests.empty()) state.short_locate_requests = std::move(requests);
        }
        log_locates("Final", state);
    }

    if (!config.account.allow_live) {
        if (!state.current_account) return std::unexpected(BrokerError::live_account_guard("unknown", std::nullopt));
        if (auto guard = check_live_account_guard(false, *state.current_account); !guard) {
            return std::unexpected(guard.error());
        }
    }

    const std::optional<std::string> current = state.current_account_id();
    if (current) session.default_stock_route = stock_route(state, *current);

    session.stock_routes->replace(state.default_routes);
    if (target && !(current && state.user_settings.contains(default_route_key(*current)))) {
        const std::string route = stock_route(state, *target).value_or(std::string(kFallbackStockRoute));
        const std::string key = default_route_key(*target);
        // Nothing waits for the platform to take it: the stream's own
        // settings message follows, and an order before it carries the route anyway.
        // An order saves it only when this did not.
        session.stock_routes->mark_saved(*target);
        if (!connection->send_text(settings_message(key, route))) {
            save_setting_aside(session, cookies, *target, key, route);
        }
        if (!session.default_stock_route) session.default_stock_route = route;
    }

    diag_log(fmt::format("[connect] Final cookie keys: {}", cookie_names(cookie_header(cookies))));

    session.jar->cookies = std::move(cookies);
    // Orders go to the account the platform confirmed, never to a configured
    // one it did not take; the stream keeps it current.
    session.current_account->set(current);
    std::shared_ptr<CurrentAccount> confirmed = session.current_account;
    std::shared_ptr<StockRoutes> routes = session.stock_routes;
    std::set<std::string> known;
    for (const Account& a : state.accounts) known.insert(a.id);
    auto broker = std::make_shared<DxTradeBroker>(std::move(session));

    // The snapshot is decoded and this thread is done with it: its parser and
    // the pages freed while building the state go back to the system.
    release_stream_parser();
    malloc_trim(0);

    // One-shot: the first call moves the connection into the stream thread.
    auto held = std::make_shared<std::unique_ptr<StreamConnection>>(std::move(connection));
    auto start_events = [held, confirmed, routes, known = std::move(known)]() mutable -> BrokerResult<EventReceiver> {
        if (!*held) return std::unexpected(BrokerError::websocket("DXtrade event stream already started"));
        return start_stream(std::move(*held), StreamTiming{},
                            confirmed_account_follower(confirmed, std::move(known), routes));
    };
    return Connection{std::move(state), std::move(broker), std::move(start_events)};
}

}  // namespace kestrel::dxtrade
