#include "views/screen.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace kestrel {
namespace {

// A busy session: 10 000 orders seen (half of them closing fills against the
// other half's opening fills, over 50 symbols) and 500 positions.
App busy_app() {
    App app{Config{}};
    app.state.current_account = Account{.id = "1001", .account_code = "ACC1", .paper_money = true};
    app.state.accounts = {*app.state.current_account};
    app.state.metrics = AccountMetrics{.open_pl = -12.5, .equity = 100000, .initial_margin = 2500,
                                       .stock_buying_power = 400000, .day_closed_pl = 150};
    app.active_symbol = "SYM7";
    app.state.quotes["SYM7"] = PriceQuote{.symbol = "SYM7", .bid = 10.5, .ask = 10.55, .last = 10.52};
    for (int i = 0; i < 500; ++i) {
        Position p;
        p.symbol = fmt::format("SYM{}", i);
        p.quantity = (i % 2 ? -1 : 1) * (10.0 + i);
        p.cost = 100.0 * i;
        p.cost_basis = 10.0 + i % 7;
        app.state.positions.push_back(std::move(p));
    }
    for (int i = 0; i < 10000; ++i) {
        const bool closing = i % 2 == 1;
        Order o;
        o.order_id = fmt::format("ord-{:05}", i);
        o.order_chain_id = o.order_id;
        o.instrument = fmt::format("SYM{}", (i / 2) % 50);
        o.side = closing ? "SELL" : "BUY";
        o.order_type = "LIMIT";
        o.status = "FILLED";
        o.quantity = 10;
        o.filled_quantity = 10;
        o.limit_price = 10.0 + i % 13;
        o.average_price = 10.0 + i % 13;
        o.transaction_time = fmt::format("2024-05-01T{:02}:{:02}:{:02}.000Z", 9 + i / 3600, i / 60 % 60, i % 60);
        o.legs = std::vector<OrderLeg>{OrderLeg{.position_effect = closing ? "CLOSING" : "OPENING"}};
        app.orders_seen[*o.order_id] = std::move(o);
    }
    app.focus = Focus::Orders;
    app.orders_table.selected = 5000;
    app.positions_table.selected = 250;
    return app;
}

void BM_DrawBusyScreen(benchmark::State& state) {
    App app = busy_app();
    ui::Buffer buf(ui::Rect{0, 0, 200, 60});
    for (auto _ : state) {
        buf.reset();
        draw(buf, app);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_DrawBusyScreen)->Unit(benchmark::kMillisecond);

// The same screen when one order changes before every frame (a fill in a
// busy session), so the orders table's list and P&L are worked out again.
void BM_DrawBusyScreenOrderChanging(benchmark::State& state) {
    App app = busy_app();
    ui::Buffer buf(ui::Rect{0, 0, 200, 60});
    Order changing = app.orders_seen.begin()->second;
    const std::string key = *changing.order_id;
    for (auto _ : state) {
        changing.version = changing.version.value_or(0) + 1;
        app.orders_seen.insert_or_assign(key, changing);
        buf.reset();
        draw(buf, app);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_DrawBusyScreenOrderChanging)->Unit(benchmark::kMillisecond);

// The orders table's list on its own, as it is sorted afresh after a change.
void BM_VisibleOrders(benchmark::State& state) {
    App app = busy_app();
    for (auto _ : state) {
        auto list = newest_first(app.orders_seen);
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_VisibleOrders)->Unit(benchmark::kMillisecond);

// The realised P&L on its own, given that list.
void BM_RealisedPnl(benchmark::State& state) {
    App app = busy_app();
    const std::vector<const Order*> list = newest_first(app.orders_seen);
    for (auto _ : state) {
        auto pnl = realised_pnl(list);
        benchmark::DoNotOptimize(pnl);
    }
}
BENCHMARK(BM_RealisedPnl)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel
