/*
 * Keeps one Line per TWS request id and turns the gateway's messages on those requests into broker
 * events. The subscribe methods send a request and store its Line under mu_; run reads the stream
 * on its own thread, and take finds the Line by id under the same mutex, updates it and returns an
 * event, which run sends once the lock is gone. subscribe_quotes also waits on answered_, so the
 * reader must be running for an answer to end that wait early. Messages whose id has no Line are
 * dropped, which covers late ones after a cancel.
 */
#include "ibkr/ibkr_market_data.h"

#include "debug_log.h"
#include "tws/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

// Delayed data where the account has no live subscription; live where it has.
constexpr int kDelayedWhereNotLive = 3;
constexpr int kNoSecurityDefinition = 200;
// TWS sends this when the book must be emptied before further rows are applied.
constexpr int kDepthReset = 317;
constexpr int kMaxTickers = 101;

// Merges lambdas into one visitor for std::visit, which does not compile unless each alternative
// of the variant can be handled.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 16 has no deduction for aggregates

// Ties a live tick type and its delayed twin to the PriceQuote field both of them set, so one loop
// serves both.
struct PriceTick {
    int live;
    int delayed;
    std::optional<double> PriceQuote::*field;
};
constexpr PriceTick kPriceTicks[] = {
    {1, 66, &PriceQuote::bid},
    {2, 67, &PriceQuote::ask},
    {4, 68, &PriceQuote::last},
    {9, 75, &PriceQuote::close},
};

bool delayed_tick(int tick_type) { return tick_type >= 66 && tick_type <= 90; }

}  // namespace

void apply_depth_row(DepthUpdate& book, const tws::DepthRow& row, std::size_t max_rows) {
    auto& side = row.side == tws::DepthRow::Side::Bid ? book.bids : book.asks;
    // Checked before the cast, since -1 as std::size_t would be a huge position.
    if (row.position < 0) return;
    const auto at = static_cast<std::size_t>(row.position);
    DepthLevel level{row.price, static_cast<std::int64_t>(std::llround(row.size)), {}};
    if (!row.market_maker.empty()) level.market_makers.push_back({row.market_maker, level.size});
    switch (row.operation) {
        case tws::DepthRow::Operation::Insert:
            // A position equal to the side's size appends; a larger one would leave a gap and give
            // an iterator past the end.
            if (at > side.size() || at >= max_rows) return;
            side.insert(side.begin() + static_cast<std::ptrdiff_t>(at), std::move(level));
            // With 10 rows and max_rows 10, an insert at 3 makes 11 rows and the last one is cut
            // off.
            if (side.size() > max_rows) side.resize(max_rows);
            return;
        case tws::DepthRow::Operation::Update:
            if (at < side.size()) side[at] = std::move(level);
            return;
        case tws::DepthRow::Operation::Delete:
            if (at < side.size()) side.erase(side.begin() + static_cast<std::ptrdiff_t>(at));
            return;
    }
}

// Works on a copy, so a nullopt result leaves the caller's quote as it was. A tick of type 67 at
// 10.5 sets ask to 10.5 and delayed to true.
std::optional<PriceQuote> quote_after_tick(PriceQuote quote, const tws::TickPrice& tick) {
    for (const auto& t : kPriceTicks) {
        if (tick.tick_type != t.live && tick.tick_type != t.delayed) continue;
        if (tick.price <= 0) return std::nullopt;  // "no price": keep what is shown
        quote.*t.field = tick.price;
        // A live tick does not clear the flag; the MarketDataType message does that in take.
        if (tick.tick_type == t.delayed) quote.delayed = true;
        return quote;
    }
    return std::nullopt;
}

void IbkrMarketData::ensure_market_data_type(tws::Client& client) {
    if (type_requested_) return;
    if (auto sent = client.request_market_data_type(kDelayedWhereNotLive); !sent) {
        eprintln("[ibkr] could not ask for delayed market data: {}", sent.error().message);
        return;
    }
    // Set only after a successful send, so a failed request is tried again at the next quote
    // subscription.
    type_requested_ = true;
}

// Scans the lines because they are keyed by request id. Both subscribing paths call this first,
// which keeps one line per kind and symbol.
std::optional<int> IbkrMarketData::find(Kind kind, const std::string& symbol) const {
    for (const auto& [id, line] : lines_)
        if (line.kind == kind && line.symbol == symbol) return id;
    return std::nullopt;
}

// Drops local state only and sends nothing to TWS. not_found_ is left alone because
// subscribe_quotes reads it after the line is gone.
void IbkrMarketData::forget(int req_id) {
    lines_.erase(req_id);
    awaiting_first_answer_.erase(req_id);
}

void IbkrMarketData::cancel(tws::Client& client, Kind kind, const std::vector<std::string>& symbols) {
    for (const auto& symbol : symbols) {
        auto id = find(kind, symbol);
        if (!id) continue;
        if (auto sent = client.cancel_market_request(*id); !sent) {
            eprintln("[ibkr] cancelling market data {} for {} failed: {}", *id, symbol, sent.error().message);
        }
        // Done even when the cancel failed to send: take then ignores whatever still arrives for
        // this id.
        forget(*id);
    }
}

BrokerResult<void> IbkrMarketData::subscribe_quotes(tws::Client& client, const std::vector<std::string>& symbols) {
    std::unique_lock lock(mu_);
    ensure_market_data_type(client);
    std::vector<int> fresh;
    for (const auto& symbol : symbols) {
        if (auto id = find(Kind::Quotes, symbol)) {
            // clock_ is a counter, not a time; a repeated subscription moves the symbol to the
            // young end of the dropping order.
            lines_[*id].used = ++clock_;
            continue;
        }
        // Pairs compare by `used` first, so the smallest one is the quote subscribed longest ago.
        std::vector<std::pair<std::uint64_t, std::string>> quoted;
        for (const auto& [id, line] : lines_)
            if (line.kind == Kind::Quotes) quoted.emplace_back(line.used, line.symbol);
        // Makes room before the new request goes out. With a limit of 2, subscribing A, B, A, C
        // gives A the count 3, so C drops B (2).
        if (quoted.size() >= quote_lines_) {
            const auto oldest = std::min_element(quoted.begin(), quoted.end())->second;
            eprintln("[ibkr] quote lines full: dropping {}", oldest);
            cancel(client, Kind::Quotes, {oldest});
        }
        PriceQuote quote;
        quote.symbol = symbol;
        auto id = client.request_market_data(tws::Contract::stock(symbol));
        if (!id) {
            eprintln("[ibkr] market data request for {} failed: {}", symbol, id.error().message);
            continue;
        }
        // mu_ has been held since before the request, so the reader cannot handle an answer until
        // this line exists.
        lines_[*id] = Line{Kind::Quotes, symbol, ++clock_, std::move(quote), {}};
        awaiting_first_answer_.insert(*id);
        fresh.push_back(*id);
    }
    // Also true when nothing new was requested, so a call with only known symbols does not wait.
    const auto answered = [&] {
        return std::none_of(fresh.begin(), fresh.end(), [&](int id) { return awaiting_first_answer_.count(id); });
    };
    // Waiting releases mu_, which lets the reader enter take and record the answers.
    answered_.wait_for(lock, kIbkrFirstAnswerWait, answered);
    std::optional<std::string> missing;
    for (int id : fresh) {
        // Ids still silent after the wait are cleared too.
        awaiting_first_answer_.erase(id);
        if (auto it = not_found_.find(id); it != not_found_.end()) {
            // Only the first unknown symbol is named in the error; the other symbols of the call
            // stay subscribed.
            if (!missing) missing = it->second;
            not_found_.erase(it);
        }
    }
    if (missing) return std::unexpected(BrokerError::config(fmt::format("No market data for {}", *missing)));
    return {};
}

void IbkrMarketData::unsubscribe_quotes(tws::Client& client, const std::vector<std::string>& symbols) {
    std::lock_guard lock(mu_);
    cancel(client, Kind::Quotes, symbols);
}

void IbkrMarketData::set_quote_lines(std::size_t lines) {
    std::lock_guard lock(mu_);
    // At least 1: with 0, subscribe_quotes would look for the oldest of an empty list and
    // dereference its end.
    quote_lines_ = std::max<std::size_t>(lines, 1);
}

void IbkrMarketData::follow(tws::Client& client, Kind kind, const std::vector<std::string>& add,
                            const std::vector<std::string>& remove, const Request& request) {
    std::lock_guard lock(mu_);
    // Cancelling comes first, so a symbol in both lists is requested afresh instead of being
    // skipped by find.
    cancel(client, kind, remove);
    for (const auto& symbol : add) {
        if (find(kind, symbol)) continue;
        auto id = request(tws::Contract::stock(symbol));
        if (!id) {
            eprintln("[ibkr] market data request for {} failed: {}", symbol, id.error().message);
            continue;
        }
        // `used` stays 0, as only quotes are dropped by age.
        Line line{kind, symbol, 0, {}, {}};
        // take sends the book itself as the event, so it has to carry its symbol.
        line.book.symbol = symbol;
        lines_[*id] = std::move(line);
    }
}

// Does not wait for the gateway; a request that could not be sent is only logged, and the result
// is still success.
BrokerResult<void> IbkrMarketData::subscribe_depth(tws::Client& client, const std::vector<std::string>& add,
                                                   const std::vector<std::string>& remove) {
    follow(client, Kind::Depth, add, remove,
           [&](const tws::Contract& c) { return client.request_market_depth(c, kIbkrDepthRows); });
    return {};
}

BrokerResult<void> IbkrMarketData::subscribe_time_and_sales(tws::Client& client, const std::vector<std::string>& add,
                                                            const std::vector<std::string>& remove) {
    follow(client, Kind::Prints, add, remove,
           [&](const tws::Contract& c) { return client.request_tick_by_tick(c, "AllLast"); });
    return {};
}

std::optional<BrokerEvent> IbkrMarketData::take_notice(const tws::Notice& n) {
    auto it = lines_.find(n.id);
    if (it == lines_.end()) return std::nullopt;
    Line& line = it->second;
    if (line.kind == Kind::Quotes && n.code == kNoSecurityDefinition) {
        eprintln("[ibkr] No market data for {}", line.symbol);
        // The symbol is copied before forget destroys the Line that `line` refers to.
        // subscribe_quotes picks it up by id and turns it into its error.
        not_found_[n.id] = line.symbol;
        forget(n.id);
        return std::nullopt;
    }
    if (line.kind == Kind::Quotes && n.code == kMaxTickers) {
        eprintln("[ibkr] no market data line for {}: TWS {}: {}", line.symbol, n.code, n.text);
        // Carries only the symbol and the refusal flag, so the receiver learns that no prices will
        // come on this line.
        broker_event::PriceUpdate refused;
        refused.quote.symbol = line.symbol;
        refused.line_refused = true;
        forget(n.id);
        return refused;
    }
    // Subscriptions, delayed data and farm states are the gateway's business,
    // never a failure of the trader's action.
    eprintln("[ibkr] market data for {}: TWS notice {}: {}", line.symbol, n.code, n.text);
    // The line stays, and the emptied book is sent at once so that old rows do not remain on
    // display.
    if (n.code == kDepthReset && line.kind == Kind::Depth) {
        line.book.bids.clear();
        line.book.asks.clear();
        return broker_event::DepthUpdate{line.book};
    }
    // Once the line is forgotten, a later subscribe for the symbol sends a new request instead of
    // finding this one.
    if (!tws::keeps_market_request(n, kDelayedWhereNotLive)) forget(n.id);
    return std::nullopt;
}

std::optional<BrokerEvent> IbkrMarketData::take(tws::MarketData& message) {
    const int id = tws::request_id(message);
    // Whatever comes first counts as the answer, a notice included; run wakes the waiting
    // subscriber afterwards.
    awaiting_first_answer_.erase(id);
    if (auto* notice = std::get_if<tws::Notice>(&message)) return take_notice(*notice);
    auto it = lines_.find(id);
    if (it == lines_.end()) return std::nullopt;
    Line& line = it->second;
    // Notices have already returned above; their empty handler is there because std::visit needs
    // one for each alternative.
    return std::visit(Overloaded{
        [&](tws::TickPrice& t) -> std::optional<BrokerEvent> {
            auto quote = quote_after_tick(line.quote, t);
            if (!quote) return std::nullopt;
            line.quote = *quote;
            return broker_event::PriceUpdate{std::move(*quote)};
        },
        [&](tws::TickSize& t) -> std::optional<BrokerEvent> {
            // Live (8) and delayed (74) volume; other sizes are ignored.
            if ((t.tick_type != 8 && t.tick_type != 74) || !t.size) return std::nullopt;
            line.quote.volume = static_cast<std::int64_t>(std::llround(*t.size));
            return broker_event::PriceUpdate{line.quote};
        },
        [&](tws::TickString& t) -> std::optional<BrokerEvent> {
            if (t.tick_type != 45 && t.tick_type != 88) return std::nullopt;
            auto seconds = tws::parse_integer(t.value);
            if (!seconds || *seconds <= 0) return std::nullopt;
            // TWS gives seconds and the quote holds milliseconds: 1700000000 becomes
            // 1700000000000.
            line.quote.timestamp = *seconds * 1000;
            return broker_event::PriceUpdate{line.quote};
        },
        [&](tws::MarketDataType& t) -> std::optional<BrokerEvent> {
            // TWS types 1 and 2 are live and frozen, 3 and 4 their delayed forms. No event is made
            // here; the flag goes out with the next price update.
            line.quote.delayed = t.type >= 3;
            return std::nullopt;
        },
        [&](tws::DepthRow& row) -> std::optional<BrokerEvent> {
            apply_depth_row(line.book, row, kIbkrDepthRows);
            // Sends a copy of the whole book, not just the changed row.
            return broker_event::DepthUpdate{line.book};
        },
        [&](tws::TickByTickTrade& t) -> std::optional<BrokerEvent> {
            return broker_event::TimeAndSaleUpdate{line.symbol, t.exchange, t.time * 1000, t.price, t.size};
        },
        [&](tws::Notice&) -> std::optional<BrokerEvent> { return std::nullopt; },
    }, message);
}

void IbkrMarketData::run(tws::Subscription<tws::MarketData> stream, EventSender tx) {
    while (auto message = stream.next()) {
        std::optional<BrokerEvent> event;
        {
            // The lock covers take only, so a slow receiver does not hold up the subscribing
            // threads.
            std::lock_guard lock(mu_);
            event = take(*message);
        }
        answered_.notify_all();
        // A failed send means the receiver is gone, and the reader stops.
        if (event && !tx.send(std::move(*event))) break;
    }
    eprintln("[ibkr] market data thread exited");
}

}  // namespace kestrel
