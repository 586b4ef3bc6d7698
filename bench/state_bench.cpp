// Applying broker events on the main thread: whole order lists and quote ticks.
#include "state.h"

#include <benchmark/benchmark.h>

namespace {

// The one account is both the whole list and the current one; apart from its id it keeps default
// values.
kestrel::TradingState state_on(const std::string& id) {
    kestrel::TradingState s;
    kestrel::Account a;
    a.id = id;
    s.apply(kestrel::broker_event::Accounts{{a}, a});
    return s;
}

// The state outlives the iterations, so after the first one each apply delivers a list equal to
// the one before it. Copying `orders` into the event is part of the measured time.
void BM_ApplyOrdersList(benchmark::State& state) {
    kestrel::TradingState s = state_on("A");
    std::vector<kestrel::Order> orders(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < orders.size(); ++i) {
        orders[i].order_id = std::to_string(i);
        orders[i].instrument = "AAPL";
        orders[i].status = "WORKING";
        orders[i].quantity = 100;
    }
    for (auto _ : state) {
        // The event carries its own copy, as it does when it comes off the channel.
        s.apply(kestrel::broker_event::Orders{"A", orders});
    }
    // Items are orders, not events: with Arg(500) one iteration counts 500, which makes the rates
    // of the two sizes comparable.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyOrdersList)->Arg(10)->Arg(500);

void BM_ApplyPriceUpdate(benchmark::State& state) {
    kestrel::TradingState s = state_on("A");
    const std::vector<std::string> symbols = {"AAPL", "MSFT", "NVDA", "TSLA", "AMZN", "META", "GOOG", "SPY"};
    std::size_t i = 0;
    for (auto _ : state) {
        kestrel::PriceQuote q;
        q.symbol = symbols[i++ % symbols.size()];
        // `i` has already moved on, so the first quote is AAPL at 101.0. With 8 symbols and 7
        // prices, AAPL comes back at i = 9 with 102.0: a symbol's bid differs from its previous
        // one every time.
        q.bid = 100.0 + static_cast<double>(i % 7);
        s.apply(kestrel::broker_event::PriceUpdate{std::move(q)});
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyPriceUpdate);

// A burst of 100 000 quotes for a handful of symbols, applied in arrival order.
void BM_Apply100kPriceUpdates(benchmark::State& state) {
    const std::vector<std::string> symbols = {"AAPL", "MSFT", "NVDA", "TSLA", "AMZN", "META", "GOOG", "SPY"};
    std::vector<kestrel::PriceQuote> quotes(100000);
    for (std::size_t i = 0; i < quotes.size(); ++i) {
        quotes[i].symbol = symbols[i % symbols.size()];
        quotes[i].bid = 100.0 + static_cast<double>(i % 7);
        // Indexes 0, 3, 6 and so on get an ask, the others keep the default. As 3 and 8 share no
        // factor, each symbol gets quotes of both kinds.
        if (i % 3 == 0) quotes[i].ask = 100.5 + static_cast<double>(i % 5);
    }
    for (auto _ : state) {
        // The loop below moves the quotes out, so each iteration needs a new copy, made with the
        // clock stopped along with the new state. Both are destroyed at the end of the body, after
        // timing has resumed, so their destruction is counted.
        state.PauseTiming();
        kestrel::TradingState s = state_on("A");
        std::vector<kestrel::PriceQuote> burst = quotes;
        state.ResumeTiming();
        for (kestrel::PriceQuote& q : burst) s.apply(kestrel::broker_event::PriceUpdate{std::move(q)});
        benchmark::DoNotOptimize(s.quotes);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(quotes.size()));
}
BENCHMARK(BM_Apply100kPriceUpdates)->Unit(benchmark::kMillisecond);

}  // namespace
