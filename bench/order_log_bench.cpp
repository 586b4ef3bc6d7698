// Journal throughput: rows per second through the order-logger loop, one
// autocommitted row each, in WAL mode on the temporary directory's disk.
#include "order_log.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

void BM_JournalRows(benchmark::State& state) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const fs::path path = fs::path(tmpl) / "orders.db";
    const auto rows = static_cast<std::size_t>(state.range(0));
    std::vector<kestrel::Order> orders(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        orders[i].order_id = std::to_string(i);
        orders[i].version = 1;
        orders[i].instrument = "AAPL";
        orders[i].status = "WORKING";
        orders[i].quantity = 100;
        orders[i].limit_price = 187.25;
    }
    std::int64_t version = 1;
    for (auto _ : state) {
        for (auto& o : orders) o.version = version;
        ++version;
        auto [tx, rx] = kestrel::make_channel<kestrel::JournalMessage>();
        tx.send(kestrel::JournalBatch{"A", orders});
        tx.send(kestrel::JournalStop{});
        tx.reset();
        auto result = kestrel::run_journal(path, std::move(rx));
        if (!result) state.SkipWithError(result.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    fs::remove_all(tmpl);
}
// Each iteration opens the database once and writes a batch of rows.
BENCHMARK(BM_JournalRows)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
