#include "desk/bulk.h"

#include "desk/desk.h"
#include "desk/orders.h"
#include "desk/send.h"
#include "counted.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

struct Tally {
    std::size_t done = 0;
    std::size_t asked = 0;
    std::optional<std::string> first_failure;

    void failed(std::string why) {
        if (!first_failure) first_failure = std::move(why);
    }
    // "3 cancelled" or "2 of 3 cancelled: why"; with a noun, "1 order cancelled".
    std::string text(std::string_view what, std::string_view noun = {}) const {
        const std::string of = noun.empty() ? fmt::format("{}", asked) : counted(asked, noun);
        if (done == asked) return fmt::format("{} {}", of, what);
        return fmt::format("{} of {} {}: {}", done, of, what, first_failure.value_or(""));
    }
};

struct Cancelled {
    Tally tally;
    // What orders whose cancel is not known to have gone through may still
    // buy or sell, by symbol and side ("AAPL SELL").
    std::map<std::string, double> still_working;
    double working(const std::string& symbol, std::string_view side) const {
        auto it = still_working.find(fmt::format("{} {}", symbol, side));
        return it == still_working.end() ? 0.0 : it->second;
    }
};

// A broker that confirms cancels says "Order N cancelled" only once the
// cancel is final; anything else it says is not one.
Cancelled cancel_each(const Broker& broker, const std::string& account, const std::vector<BulkOrder>& orders) {
    Cancelled out;
    out.tally.asked = orders.size();
    for (const BulkOrder& w : orders) {
        auto r = send_ticket(broker, cancel_of(account, w.key, TicketOrigin::Flatten));
        std::optional<std::string> why;
        if (!r) {
            why = error_status("", r.error());
        } else if (broker.confirms_cancels() && *r != fmt::format("Order {} cancelled", w.key)) {
            why = *r;
        }
        // One that filled before its cancel is done, not working: what it
        // bought or sold is in the position the closes are sized from.
        const bool filled = why && why->find("filled before it could be cancelled") != std::string::npos;
        if (why) {
            out.tally.failed(std::move(*why));
            if (!filled) out.still_working[fmt::format("{} {}", w.symbol, w.side)] += w.unfilled;
        } else {
            ++out.tally.done;
        }
    }
    return out;
}

// A broker that closes in one request closes the whole position. Another
// gets a market order for what it holds now, after the cancels (a working
// close may have filled meanwhile), never more than was asked about, and
// nothing when the side has turned: a close must not open a position.
BrokerResult<std::string> close_at_market(const Broker& broker, const std::string& account, const BulkClose& c,
                                          const std::vector<Position>& held_now, double left_to_orders) {
    OrderTicket ticket;
    ticket.origin = TicketOrigin::Flatten;
    ticket.account = account;
    ticket.symbol = c.symbol;
    if (broker.closes_positions()) {
        // The platform closes all of it, and those orders could then turn it.
        if (left_to_orders > 0) {
            return std::unexpected(BrokerError::config(fmt::format(
                "{} not closed: orders that may still close {} of it could not be cancelled", c.symbol, left_to_orders)));
        }
        ticket.action = TicketAction::ClosePosition;
        ticket.target = c.position_code;
        return send_ticket(broker, ticket);
    }
    if (!c.held || !std::isfinite(*c.held)) {
        return std::unexpected(BrokerError::config(fmt::format("No quantity known for {}", c.symbol)));
    }
    double now = 0;
    for (const Position& p : held_now)
        if (p.symbol == c.symbol && p.quantity) now += *p.quantity;
    if (now == 0) return std::string("nothing held");
    if ((now > 0) != (*c.held > 0)) {
        return std::unexpected(BrokerError::config(fmt::format("{} turned from {} to {}: not closed", c.symbol, *c.held, now)));
    }
    // Orders that could not be cancelled close their part themselves.
    const double size = std::min(std::abs(now), std::abs(*c.held)) - left_to_orders;
    if (!(size > 0)) return std::string("left to working orders");
    ticket.side = now > 0 ? "SELL" : "BUY";
    ticket.quantity = size;
    ticket.order_type = "MARKET";
    return send_ticket(broker, ticket);
}

}  // namespace

std::vector<BulkClose> planned_closes(const PrecautionsConfig& precautions, const TradingState& state) {
    std::vector<BulkClose> closes;
    for (const Position& p : state.positions) {
        if (p.quantity && (*p.quantity == 0 || std::isnan(*p.quantity))) continue;
        BulkClose c;
        c.symbol = position_symbol(p);
        c.position_code = position_identifier(p);
        c.held = p.quantity;
        OrderTicket ticket;
        ticket.symbol = c.symbol;
        ticket.side = c.held.value_or(0) > 0 ? "SELL" : "BUY";
        ticket.quantity = p.quantity ? std::abs(*p.quantity) : 0.0;
        ticket.order_type = "MARKET";
        c.refused = precaution_refusal(precautions, state, ticket);
        closes.push_back(std::move(c));
    }
    return closes;
}

BulkOutcome cancel_all(const Broker& broker, const std::string& account, const std::vector<BulkOrder>& orders) {
    const Tally tally = cancel_each(broker, account, orders).tally;
    return {tally.text("cancelled"), tally.done == 0};
}

BulkOutcome flatten(const Broker& broker, const std::string& account, const std::vector<BulkOrder>& orders,
                    const std::vector<BulkClose>& planned) {
    std::vector<BulkClose> closes = planned;
    const Cancelled cancelled = cancel_each(broker, account, orders);
    const Tally& cancels = cancelled.tally;
    Tally closed;
    closed.asked = closes.size();
    std::vector<Position> held_now;
    if (!broker.closes_positions()) {
        auto positions = broker.get_positions();
        if (!positions) {
            closed.failed(error_status("Close error: ", positions.error()));
            closes.clear();
        } else {
            held_now = std::move(*positions);
        }
    }
    for (const BulkClose& c : closes) {
        if (c.refused) {
            closed.failed(*c.refused);
            continue;
        }
        // Closing-side orders still working close their part; the market
        // order takes only the rest, so the two never add up to more than
        // is held.
        const double left = cancelled.working(c.symbol, c.held.value_or(0) > 0 ? "SELL" : "BUY");
        if (auto r = close_at_market(broker, account, c, held_now, left); r) {
            ++closed.done;
        } else {
            closed.failed(error_status("Close error: ", r.error()));
        }
    }
    BulkOutcome out;
    out.failed = closed.done < closed.asked || cancels.done < cancels.asked;
    out.status = out.failed ? fmt::format("Flatten: {}; {}", closed.text("closing", "position"),
                                          cancels.text("cancelled", "order"))
                            : fmt::format("Flatten sent: {} closing, {} cancelled", counted(closed.asked, "position"),
                                          counted(cancels.asked, "order"));
    return out;
}

}  // namespace kestrel
