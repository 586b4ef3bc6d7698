/*
 * Each pass compares the form's text with the text last seen, so an edit restarts the wait and
 * only text that has held still for kFieldsSettled is asked about. The question runs on a detached
 * thread with its own copies, and the answer comes back through a channel paired with the text it
 * was asked for.
 */
#include "session/buying_power.h"

#include "desk/desk.h"
#include "detached_thread.h"
#include "input/keys.h"

namespace kestrel {

void follow_buying_power(App& app, std::chrono::steady_clock::time_point now) {
    App::BuyingPowerCheck& check = app.buying_power;
    OrderEntryForm& form = app.order_entry;
    if (app.mode != Mode::OrderEntry || !app.broker || form.modifying) {
        check.seen.reset();
        check.asked.reset();
        return;
    }
    const EntryText text = entry_text_of(form);
    // An answer about other fields than those on screen is stale.
    while (check.answers) {
        auto answer = check.answers->try_recv();
        if (!answer) break;
        if (answer->first == text) form.bp_after = answer->second;
    }
    if (check.seen != text) {
        check.seen = text;
        check.seen_since = now;
        form.bp_after.reset();
        return;
    }
    if (check.asked == text || now - check.seen_since < kFieldsSettled) return;
    // Marked before the ticket is built, so text that makes no ticket is not tried again on each
    // pass until it changes.
    check.asked = text;
    Decision ticket = entry_ticket(app.state, text, std::nullopt);
    if (!ticket) return;
    if (!check.ask) {
        auto [tx, rx] = make_channel<std::pair<EntryText, std::optional<double>>>();
        check.ask.emplace(std::move(tx));
        check.answers.emplace(std::move(rx));
    }
    (void)spawn_detached([broker = app.broker, t = std::move(*ticket), text, tx = *check.ask] {
        (void)tx.send({text, broker->buying_power_after(t.symbol, t.side, t.order_type, t.quantity, t.limit_price,
                                                        t.stop_price, t.tif)});
    });
}

}  // namespace kestrel
