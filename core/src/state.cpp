/*
 * Folds broker events, one at a time, into the fields of TradingState. apply() hands each event to
 * the apply_event overload for its type, which moves or merges the payload into place. The account
 * events decide whose metrics, positions and orders are shown; lists that name an account before
 * one is current wait in the pending maps until an Accounts event makes that account current.
 * Instruments are stored through an index that also supplies symbols for positions lacking one.
 * Quotes, books and prints each end in note_update(), which bounds their maps and spares symbols
 * found in positions and orders.
 */
#include "state.h"

#include "debug_form.h"
#include "debug_log.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace kestrel {

namespace {

// "[state]" lines are neither formatted nor written unless KESTREL_DEBUG is set,
// so each line is built by a callable that runs only when it is wanted.
template <typename MakeLine>
void state_log(MakeLine&& make_line) {
    if (state_debug_enabled()) stderr_line(make_line());
}

// Returns null for an unknown id. The pointer leads into the cache, so callers copy the figures
// instead of keeping it.
const AccountMetrics* cached(const std::map<std::string, AccountMetrics>& cache, const std::string& id) {
    auto it = cache.find(id);
    return it == cache.end() ? nullptr : &it->second;
}

template <typename T>
void keep_first(std::vector<T>& list, std::size_t n) {
    if (list.size() > n) list.erase(list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
}

}  // namespace

// Stamps the symbol as the newest and, once the map is past its bound, drops
// the least recently updated symbols that no position or order holds, never
// the one just updated. Dropping a quarter of the bound at a time, and waiting
// as long again when held symbols fill the map, keeps the cost per update
// constant.
template <typename Map>
void TradingState::note_update(Map& map, Recency& recency, const std::string& symbol, std::size_t bound) {
    auto& stamps = recency.stamps;
    // The counter goes up before it is used, so real stamps start at 1.
    stamps.insert_or_assign(symbol, ++updates_);
    // A trim_at of 0 gives way to the bound. A larger value, left by a trim that held symbols kept
    // short, puts off the next attempt.
    const std::size_t trim_at = std::max(bound, recency.trim_at);
    // Stamps also pile up for symbols erased by others (a book left behind).
    if (map.size() <= trim_at && stamps.size() <= map.size() + bound) return;

    if (map.size() > trim_at) {
        // The views point into the strings of positions and orders, which stay unchanged while
        // this set is in use.
        std::unordered_set<std::string_view> held;
        for (const auto& p : positions) {
            if (p.symbol) held.insert(*p.symbol);
        }
        for (const auto& o : orders) {
            if (o.instrument) held.insert(*o.instrument);
        }
        // Erasing from a std::map leaves iterators to its other entries valid, so they can be
        // collected first and erased later.
        std::vector<std::pair<std::uint64_t, typename Map::iterator>> droppable;
        for (auto it = map.begin(); it != map.end(); ++it) {
            // The callers pass the map's own key as `symbol`; erasing that entry would lose the
            // update that led here and leave the reference dangling.
            if (held.contains(it->first) || it->first == symbol) continue;
            auto stamp = stamps.find(it->first);
            // An entry without a stamp counts as older than any stamped one.
            droppable.emplace_back(stamp == stamps.end() ? 0 : stamp->second, it);
        }
        // The size is above the bound here, so the subtraction cannot wrap. With a bound of 4096
        // and 4097 symbols, none held, 4097 - 3072 = 1025 go and 3072 stay. If 4000 are held and
        // the updated symbol is not one of them, only 96 can go and 4001 stay.
        const std::size_t drop = std::min(map.size() - (bound - bound / 4), droppable.size());
        const auto nth = droppable.begin() + static_cast<std::ptrdiff_t>(drop);
        // Only the split matters: the `drop` oldest entries end up before nth, in no set order,
        // without the cost of a full sort.
        std::nth_element(droppable.begin(), nth, droppable.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto it = droppable.begin(); it != nth; ++it) map.erase(it->second);
        // In the two cases above this gives 3072 + 1024 = 4096 and 4001 + 1024 = 5025, so 1024
        // more symbols fit before the next trim.
        recency.trim_at = map.size() + bound / 4;
    }

    // Rebuilding from the map's keys forgets the stamps of symbols no longer in it, so afterwards
    // there are no more stamps than entries.
    Recency::Stamps kept;
    kept.reserve(map.size());
    for (const auto& entry : map) {
        auto stamp = stamps.find(entry.first);
        if (stamp != stamps.end()) kept.emplace(entry.first, stamp->second);
    }
    stamps = std::move(kept);
}

// Returns a copy, so an id taken before an account change does not follow the change.
std::optional<std::string> TradingState::current_account_id() const {
    if (!current_account) return std::nullopt;
    return current_account->id;
}

bool TradingState::is_for_current_account(const std::string& account_id) const {
    if (!current_account) return true;
    return !account_id.empty() && account_id == current_account->id;
}

bool TradingState::has_default_stock_route() const {
    if (!current_account) return false;
    // Only the presence of the key counts, not its value. For account id U1 the key is
    // "DEFAULT_ORDER_ROUTE_U1 STOCK".
    return user_settings.contains(fmt::format("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK"));
}

void TradingState::apply(BrokerEvent event) {
    if (event.valueless_by_exception()) return;  // a failed assignment left nothing to apply
    // std::visit throws on a valueless variant, hence the check before it. The alternative is
    // passed on as an rvalue, so handlers can move its lists and strings out; an alternative
    // without an overload does not compile.
    std::visit([this](auto&& e) { apply_event(std::move(e)); }, std::move(event));
}

void TradingState::index_instruments() {
    instrument_at_.clear();
    instrument_ids_.clear();
    for (std::size_t i = 0; i < instruments.size(); ++i) {
        // try_emplace keeps the first place of a repeated symbol. The id index holds (id, place)
        // pairs, so several instruments can share an id.
        instrument_at_.try_emplace(instruments[i].symbol, i);
        if (instruments[i].id) instrument_ids_.emplace(*instruments[i].id, i);
    }
}

void TradingState::fill_missing_symbols(std::vector<Position>& list) {
    // The index has one entry per instrument; a different size shows that it does not match the
    // list and must be rebuilt before its places are used.
    if (instrument_at_.size() != instruments.size()) index_instruments();
    for (auto& position : list) {
        if (position.symbol || !position.position_key || !position.position_key->instrument_id) continue;
        const auto& wanted = *position.position_key->instrument_id;
        // Place 0 sorts before all others of the same id, so this finds the earliest instrument
        // with it: of {"A", 2} and {"A", 5}, the first. An unknown id lands on another id or the
        // end, and the symbol stays unset.
        auto first = instrument_ids_.lower_bound({wanted, 0});
        if (first != instrument_ids_.end() && first->first == wanted) {
            position.symbol = instruments[first->second].symbol;
        }
    }
}

void TradingState::merge_instrument(Instrument&& instrument) {
    // The place offered is the one push_back() below will fill, so the index must already match
    // the list. For a known symbol nothing is inserted and `at` gives its existing place.
    auto [at, added] = instrument_at_.try_emplace(instrument.symbol, instruments.size());
    const std::size_t i = at->second;
    if (added) {
        if (instrument.id) instrument_ids_.emplace(*instrument.id, i);
        instruments.push_back(std::move(instrument));
        return;
    }
    Instrument& stored = instruments[i];
    // The old pair can be found only while `stored` still has its old id, so the index changes
    // before the assignment. If the instrument at place 3 goes from id "A" to "B", {"A", 3} leaves
    // and {"B", 3} enters.
    if (stored.id != instrument.id) {
        if (stored.id) instrument_ids_.erase({*stored.id, i});
        if (instrument.id) instrument_ids_.emplace(*instrument.id, i);
    }
    stored = std::move(instrument);
}

void TradingState::apply_event(broker_event::Accounts&& e) {
    auto old_id = current_account_id();
    std::optional<std::string> new_id;
    if (e.current) new_id = e.current->id;
    state_log([&] {
        return fmt::format("[state] ACCOUNTS: old_current={} new_current={} available={}", debug_form(old_id),
                           debug_form(new_id), e.accounts.size());
    });

    // Another account, or none, must not show the previous one's figures and lists. An event that
    // repeats the current id leaves them alone.
    if (old_id != new_id) {
        const AccountMetrics* m = new_id ? cached(metrics_cache, *new_id) : nullptr;
        metrics = m ? std::optional(*m) : std::nullopt;
        positions.clear();
        orders.clear();
        state_log(
            [&] { return fmt::format("[state] Account changed — metrics_cached={}", metrics.has_value()); });
    }

    current_account = std::move(e.current);
    accounts = std::move(e.accounts);

    if (!current_account) return;
    const std::string& id = current_account->id;
    // extract() takes the list out of the buffer, so it is applied once. Buffered positions were
    // stored as they came, and their symbols are looked up only now, with the instruments known so
    // far.
    if (auto node = pending_positions.extract(id)) {
        fill_missing_symbols(node.mapped());
        state_log([&] {
            return fmt::format("[state] Applying {} buffered positions for account {}", node.mapped().size(),
                               id);
        });
        positions = std::move(node.mapped());
    }
    if (auto node = pending_orders.extract(id)) {
        state_log([&] {
            return fmt::format("[state] Applying {} buffered orders for account {}", node.mapped().size(),
                               id);
        });
        orders = std::move(node.mapped());
    }
}

void TradingState::apply_event(broker_event::AccountSwitched&& e) {
    auto old_id = current_account_id();
    state_log([&] {
        return fmt::format("[state] ACCOUNT_SWITCHED: old={} new={}", debug_form(old_id), e.account_id);
    });

    // Only an account from the latest Accounts event can become current; an unknown id changes
    // nothing.
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const Account& a) { return a.id == e.account_id; });
    if (it == accounts.end()) {
        state_log([&] {
            return fmt::format("[state] ACCOUNT_SWITCHED: account {} not found in accounts list",
                               e.account_id);
        });
        return;
    }
    // An empty old_id equals no string, so a switch from no account counts as a change.
    bool same = old_id == e.account_id;
    current_account = *it;
    const AccountMetrics* m = cached(metrics_cache, e.account_id);
    metrics = m ? std::optional(*m) : std::nullopt;
    if (!same) {
        positions.clear();
        orders.clear();
    }
    state_log([&] {
        return fmt::format("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id, same,
                           metrics.has_value());
    });
}

void TradingState::apply_event(broker_event::AccountMetrics&& e) {
    bool matches = is_for_current_account(e.account_id);
    state_log([&] {
        return fmt::format("[state] ACCOUNT_METRICS accountId={} current={} matches={}", e.account_id,
                           debug_form(current_account_id()), matches);
    });
    // Figures are cached for accounts that are not current too, so a later switch can show them at
    // once. The cache takes a copy because the figures may be moved into `metrics` below.
    if (!e.account_id.empty()) metrics_cache.insert_or_assign(e.account_id, e.metrics);
    if (matches) {
        state_log([&] {
            return fmt::format("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                               debug_form(e.metrics.equity), debug_form(e.metrics.stock_buying_power),
                               debug_form(e.metrics.open_pl), debug_form(e.metrics.day_closed_pl));
        });
        metrics = std::move(e.metrics);
    }
}

void TradingState::apply_event(broker_event::Orders&& e) {
    // With no current account, a list that names one is buffered, replacing an earlier list for
    // the same id, and a list without an id is shown directly. Otherwise a list for another
    // account is dropped.
    if (!current_account && !e.account_id.empty()) {
        pending_orders.insert_or_assign(std::move(e.account_id), std::move(e.orders));
    } else if (is_for_current_account(e.account_id)) {
        orders = std::move(e.orders);
    }
}

void TradingState::apply_event(broker_event::Positions&& e) {
    if (!current_account && !e.account_id.empty()) {
        pending_positions.insert_or_assign(std::move(e.account_id), std::move(e.positions));
    } else if (is_for_current_account(e.account_id)) {
        // Symbols are filled before the list is stored; note_update() recognises a held position
        // by its symbol alone.
        fill_missing_symbols(e.positions);
        positions = std::move(e.positions);
    }
}

void TradingState::apply_event(broker_event::Instruments&& e) {
    if (instrument_at_.size() != instruments.size()) index_instruments();
    // Room for all of them at once: growing by doubling would move the list
    // several times. Still geometric, so a stream of small lists stays linear.
    if (const std::size_t most = instruments.size() + e.instruments.size(); most > instruments.capacity()) {
        // With 1000 instruments filling a capacity of 1000, 10 new ones reserve 2000 places, not
        // 1010.
        instruments.reserve(std::max(most, 2 * instruments.capacity()));
    }
    for (auto& instrument : e.instruments) {
        state_log([&] {
            return fmt::format("[state] INSTRUMENT sym={} additionalFields={}", debug_form(instrument.symbol),
                               debug_form(instrument.additional_fields));
        });
        merge_instrument(std::move(instrument));
    }
}

void TradingState::apply_event(broker_event::PriceUpdate&& e) {
    if (e.line_refused) return;  // no quote: the gateway gave it no line
    const PriceQuote& q = e.quote;
    state_log([&] {
        return fmt::format("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol,
                           debug_form(q.bid), debug_form(q.ask), debug_form(q.last));
    });
    // Moved from only when it is added.
    auto [it, added] = quotes.try_emplace(q.symbol, std::move(e.quote));
    if (!added) {
        // Fields absent from the update keep their stored values: a tick with only a bid leaves
        // ask and last as they were.
        PriceQuote& stored = it->second;
        if (q.bid) stored.bid = q.bid;
        if (q.ask) stored.ask = q.ask;
        if (q.last) stored.last = q.last;
        if (q.timestamp) stored.timestamp = q.timestamp;
        if (q.volume) stored.volume = q.volume;
        if (q.delayed) stored.delayed = q.delayed;
        if (q.close) stored.close = q.close;
    }
    // The key is taken from the map because q.symbol may have been moved from above.
    note_update(quotes, quote_recency_, it->first, kMaxQuoteSymbols);
}

void TradingState::apply_event(broker_event::ShortLocateDestinations&& e) {
    state_log(
        [&] { return fmt::format("[state] SHORT_LOCATE_DESTINATIONS: {}", debug_form(e.destinations)); });
    short_locate_destinations = std::move(e.destinations);
}

void TradingState::apply_event(broker_event::ShortLocateUpdate&& e) {
    const ShortLocateRequest& r = e.request;
    state_log([&] {
        return fmt::format("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
                           r.status);
    });
    // A known id is replaced in place, which keeps the list in first-arrival order.
    auto it = std::find_if(short_locate_requests.begin(), short_locate_requests.end(),
                           [&](const ShortLocateRequest& s) { return s.id == r.id; });
    if (it != short_locate_requests.end()) {
        *it = std::move(e.request);
    } else {
        short_locate_requests.push_back(std::move(e.request));
    }
}

void TradingState::apply_event(broker_event::OrderRejection&& e) {
    state_log([&] {
        return fmt::format("[state] ORDER_REJECTION: code={} symbol={} reason={}", e.order_code, e.symbol,
                           e.reason);
    });
    for (auto& order : orders) {
        // The code may match either identifier of an order. The empty checks keep a rejection
        // without a code or symbol from matching orders that lack one as well.
        bool by_code =
            !e.order_code.empty() && (order.order_code == e.order_code || order.order_id == e.order_code);
        // A symbol alone is weak evidence, so it marks only orders already rejected, not working
        // orders in the same symbol.
        bool by_symbol = !e.symbol.empty() && order.instrument == e.symbol && order.status == "REJECTED";
        if (by_code || by_symbol) order.reject_reason = e.reason;
    }
}

// The warning is the trader's to read; the order's rows come as they would.
void TradingState::apply_event(broker_event::OrderWarning&& e) {
    state_log([&] {
        return fmt::format("[state] ORDER_WARNING: order={} code={} text={}", e.order_id, e.code, e.text);
    });
}

void TradingState::apply_event(broker_event::DefaultRoutes&& e) {
    state_log([&] { return fmt::format("[state] DEFAULT_ROUTES: {}", debug_form(e.routes)); });
    default_routes = std::move(e.routes);
}

void TradingState::apply_event(broker_event::UserSettings&& e) {
    state_log([&] { return fmt::format("[state] USER_SETTINGS: {} keys", e.settings.size()); });
    // The whole map is replaced, so a key absent from the new settings is gone for
    // has_default_stock_route() too.
    user_settings = std::move(e.settings);
}

void TradingState::apply_event(broker_event::DepthUpdate&& e) {
    for (auto* side : {&e.bids, &e.asks}) {
        // Rows are cut first, so the loop below visits only those that stay.
        keep_first(*side, kMaxDepthRows);
        for (auto& row : *side) keep_first(row.market_makers, kMaxRowMakers);
    }
    // The key needs its own copy, since the same call moves the whole update into the map.
    std::string symbol = e.symbol;
    auto it = books.insert_or_assign(std::move(symbol), std::move(e)).first;
    note_update(books, book_recency_, it->first, kMaxBookSymbols);
}

void TradingState::apply_event(broker_event::TimeAndSaleUpdate&& e) {
    auto it = prints.try_emplace(e.symbol).first;
    std::deque<TimeAndSaleUpdate>& list = it->second;
    list.push_front(std::move(e));
    // Each event adds one print, so removing one from the old end is enough to hold the limit.
    if (list.size() > kMaxPrints) list.pop_back();
    note_update(prints, print_recency_, it->first, kMaxPrintSymbols);
}

}  // namespace kestrel
