#pragma once

// The program's picture of the broker account, changed only by apply().
// One owner at a time and no locking: the connecting thread while connecting,
// then the main thread.

#include "broker.h"
#include "model.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrel {

// The program stays connected all day to a peer it does not control, so what
// the peer could grow without end is bounded, far above what a trader meets:
// - prints: the newest kMaxPrints per symbol;
// - books: the first kMaxDepthRows rows of each side, kMaxRowMakers market
//   makers a row;
// - quotes, books and prints each keep the symbols most recently updated.
//   Which symbols are on screen is not known here, but a shown symbol is
//   subscribed and keeps ticking. Past a map's bound its least recently updated
//   symbols go until three quarters of the bound remain; a symbol of a position
//   or an order of the current account never goes.
// The fields are for reading. `instruments` changes through apply() only,
// which keeps an index of it; a symbol map may also lose entries to others.
struct TradingState {
    std::optional<AccountMetrics> metrics;  // figures of the current account
    std::vector<Account> accounts;
    std::vector<Position> positions;      // current account only
    std::vector<Order> orders;            // current account only
    std::vector<Instrument> instruments;  // one per symbol, in order of first arrival
    std::vector<std::string> short_locate_destinations;
    std::vector<ShortLocateRequest> short_locate_requests;  // one per id, first-arrival order
    std::optional<Account> current_account;
    std::map<std::string, PriceQuote> quotes;             // latest merged quote per symbol
    std::map<std::string, AccountMetrics> metrics_cache;  // latest figures per account id
    std::map<std::string, std::map<std::string, std::string>> default_routes;
    std::map<std::string, std::string> user_settings;
    // Lists that arrived before any account was current, per account id.
    std::map<std::string, std::vector<Position>> pending_positions;
    std::map<std::string, std::vector<Order>> pending_orders;
    // Latest whole book per symbol, as the last DepthUpdate gave it.
    std::map<std::string, DepthUpdate> books;
    // The last kMaxPrints trades per symbol, newest first.
    std::map<std::string, std::deque<TimeAndSaleUpdate>> prints;

    static constexpr std::size_t kMaxPrints = 200;
    static constexpr std::size_t kMaxDepthRows = 100;
    static constexpr std::size_t kMaxRowMakers = 64;
    static constexpr std::size_t kMaxQuoteSymbols = 4096;
    static constexpr std::size_t kMaxBookSymbols = 64;
    static constexpr std::size_t kMaxPrintSymbols = 256;

    void apply(BrokerEvent event);

    std::optional<std::string> current_account_id() const;

    // Whether the platform has a default stock order route for the current account.
    bool has_default_stock_route() const;

    // Whether an event's account id belongs on screen: with no current account
    // every id does; otherwise only a non-empty id equal to the current one.
    bool is_for_current_account(const std::string& account_id) const;

private:
    void apply_event(broker_event::Accounts&& e);
    void apply_event(broker_event::AccountSwitched&& e);
    void apply_event(broker_event::AccountMetrics&& e);
    void apply_event(broker_event::Orders&& e);
    void apply_event(broker_event::Positions&& e);
    void apply_event(broker_event::Instruments&& e);
    void apply_event(broker_event::PriceUpdate&& e);
    void apply_event(broker_event::ShortLocateDestinations&& e);
    void apply_event(broker_event::ShortLocateUpdate&& e);
    void apply_event(broker_event::OrderRejection&& e);
    void apply_event(broker_event::DefaultRoutes&& e);
    void apply_event(broker_event::UserSettings&& e);
    void apply_event(broker_event::DepthUpdate&& e);
    void apply_event(broker_event::TimeAndSaleUpdate&& e);
    void apply_event(broker_event::Idle&&) {}
    void apply_event(broker_event::OrderWarning&& e);

    void fill_missing_symbols(std::vector<Position>& list);
    void index_instruments();
    void merge_instrument(Instrument&& instrument);

    // Of one bounded map: the update count at each symbol's last update, and
    // the size that sets off the next trim (0: the bound).
    struct Recency {
        using Stamps = std::unordered_map<std::string, std::uint64_t>;
        Stamps stamps;
        std::size_t trim_at = 0;
    };
    template <typename Map>
    void note_update(Map& map, Recency& recency, const std::string& symbol, std::size_t bound);

    std::uint64_t updates_ = 0;
    Recency quote_recency_;
    Recency book_recency_;
    Recency print_recency_;
    // Where each symbol's instrument sits in `instruments`, and the places of
    // each instrument id in list order.
    std::unordered_map<std::optional<std::string>, std::size_t> instrument_at_;
    std::set<std::pair<std::string, std::size_t>> instrument_ids_;
};

}  // namespace kestrel
