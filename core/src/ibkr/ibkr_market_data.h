#pragma once

// IBKR market data: quotes (at most the account's market data lines, the
// one used longest ago cancelled first), SMART depth books and tick-by-tick prints, kept
// per request id and turned into PriceUpdate, DepthUpdate and
// TimeAndSaleUpdate events by one reader thread.

#include "broker.h"

#include "tws/client.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kestrel {

inline constexpr int kIbkrDepthRows = 10;
// How long a new quote request waits for the gateway's first word on it, to
// tell an unknown symbol apart; silence is taken as a subscription.
inline constexpr std::chrono::milliseconds kIbkrFirstAnswerWait{1500};

// One TWS depth operation on a book: insert shifts the rows below down (a row
// pushed past `max_rows` is dropped), update replaces, delete removes and
// shifts up; a position the side does not have is ignored.
void apply_depth_row(DepthUpdate& book, const tws::DepthRow& row, std::size_t max_rows);

// The quote after one price tick (bid 1/66, ask 2/67, last 4/68, close 9/75; a price <= 0
// means none), or nullopt when the tick changes nothing shown.
std::optional<PriceQuote> quote_after_tick(PriceQuote quote, const tws::TickPrice& tick);

class IbkrMarketData {
public:
    // Each returns an error only for what the trader must see ("No market data
    // for {}"); the gateway's notices about these requests go to the debug log.
    BrokerResult<void> subscribe_quotes(tws::Client& client, const std::vector<std::string>& symbols);
    void unsubscribe_quotes(tws::Client& client, const std::vector<std::string>& symbols);
    // The market data lines quotes may take at once (the configuration's market_data_lines).
    void set_quote_lines(std::size_t lines);
    BrokerResult<void> subscribe_depth(tws::Client& client, const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove);
    BrokerResult<void> subscribe_time_and_sales(tws::Client& client, const std::vector<std::string>& add,
                                                const std::vector<std::string>& remove);

    // The reader: until the stream ends or the receiver is gone.
    void run(tws::Subscription<tws::MarketData> stream, EventSender tx);

private:
    enum class Kind { Quotes, Depth, Prints };
    struct Line {
        Kind kind = Kind::Quotes;
        std::string symbol;
        std::uint64_t used = 0;  // quotes: when last subscribed
        PriceQuote quote;        // quotes
        DepthUpdate book;        // depth
    };

    void ensure_market_data_type(tws::Client& client);  // needs mu_
    void forget(int req_id);                              // needs mu_
    std::optional<int> find(Kind kind, const std::string& symbol) const;  // needs mu_
    void cancel(tws::Client& client, Kind kind, const std::vector<std::string>& symbols);  // needs mu_
    using Request = std::function<std::expected<int, tws::Error>(const tws::Contract&)>;
    // Depth and prints: cancel `remove`, request each of `add` not yet followed.
    void follow(tws::Client& client, Kind kind, const std::vector<std::string>& add,
                const std::vector<std::string>& remove, const Request& request);
    // The event a message makes, if any; needs mu_.
    std::optional<BrokerEvent> take(tws::MarketData& message);
    std::optional<BrokerEvent> take_notice(const tws::Notice& notice);

    std::mutex mu_;
    std::condition_variable answered_;
    bool type_requested_ = false;
    std::size_t quote_lines_ = 100;
    std::uint64_t clock_ = 0;
    std::map<int, Line> lines_;
    std::set<int> awaiting_first_answer_;
    std::map<int, std::string> not_found_;  // quote requests answered with "no security definition"
};

}  // namespace kestrel
