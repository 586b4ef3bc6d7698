/*
 * Decides whether an order goes to the command worker at once, waits for the trader's answer, or
 * stops with a message. send_order packs the sending into a closure and either runs it or parks it
 * in app.order_question with the question's text and the session number. answer_order_question
 * then takes the next key and runs or drops what was parked.
 */
#include "orders/precautions.h"

#include "session/commands.h"
#include "debug_log.h"
#include "desk/desk.h"
#include "desk/instrument_rules.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrel {

namespace {

bool live_account(const App& app) {
    const auto& account = app.state.current_account;
    // Anything but a paper_money of true counts as live. With no current account the answer is
    // false, so the question is skipped.
    return account && account->paper_money != true;
}

// What goes with the order: a bracket's exits, a stop's trail.
std::string attached(const OrderTicket& t) {
    std::vector<std::string> parts;
    if (t.target_price) parts.push_back(fmt::format("target {}", price_text(*t.target_price, t.tick)));
    if (t.stop_loss_price) parts.push_back(fmt::format("stop loss {}", price_text(*t.stop_loss_price, t.tick)));
    if (t.trail_amount) parts.push_back(fmt::format("trail {}", price_text(*t.trail_amount, t.tick)));
    if (t.trail_percent) parts.push_back(fmt::format("trail {}%", *t.trail_percent));
    // The leading space belongs to the result, so an order with nothing attached leaves no double
    // space in the question.
    return parts.empty() ? std::string() : fmt::format(" ({})", fmt::join(parts, ", "));
}


// On the status line, and in the order entry's message line when it is open.
void tell(App& app, const std::string& text) {
    app.set_status(text);
    if (app.mode == Mode::OrderEntry) app.order_entry.message = text;
}

}  // namespace

std::string live_question(const App& app, const OrderTicket& t) {
    const std::optional<double> price = t.own_price();
    // Reads the current account without a check: send_order comes here only after live_account has
    // found one.
    return fmt::format("Send {} {} {} @ {}{} on LIVE account {}? y/n", t.side, quantity_text(t.quantity), t.symbol,
                       price ? price_text(*price, t.tick) : std::string("market"), attached(t),
                       app.state.current_account->id);
}

void send_order(App& app, const OrderTicket& order, std::string in_flight, CommandJob job,
                std::function<void(App&, std::uint64_t)> on_sent) {
    if (auto refusal = precaution_refusal(app.config.precautions, app.state, order)) {
        DebugLog::write("{} {} {}: {}\n", order.side, order.quantity, order.symbol, *refusal);
        tell(app, *refusal);
        return;
    }
    // The closure owns its copies, since it may run on a later key, after this call's arguments
    // are gone.
    auto go = [in_flight = std::move(in_flight), job = std::move(job), on_sent = std::move(on_sent)](App& a) {
        const std::uint64_t id = run_order_command(a, in_flight, job);
        if (on_sent) on_sent(a, id);
    };
    if (app.config.precautions.confirm_live.value_or(false) && live_account(app)) {
        std::string asked = live_question(app, order);
        tell(app, asked);
        app.order_question = App::OrderQuestion{std::move(asked), std::move(go), "Not sent", app.session};
        return;
    }
    go(app);
}

bool answer_order_question(App& app, const KeyEvent& key) {
    if (!app.order_question) return false;
    // Taken out and cleared before anything runs, so a question opened by the send itself is not
    // wiped afterwards.
    App::OrderQuestion asked = std::move(*app.order_question);
    app.order_question.reset();
    if (key.is_char(U'y') && (asked.session != app.session || !app.broker)) {
        // The connection or the account changed since: what was asked is of
        // another session.
        tell(app, "Not sent: the connection or account changed since the question");
    } else if (key.is_char(U'y')) {
        asked.send(app);
    } else {
        tell(app, asked.declined);
    }
    return true;
}

}  // namespace kestrel
