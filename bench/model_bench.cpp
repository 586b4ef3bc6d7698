// Decoding a stream body of orders and writing the journal's copy of one order.
#include "model_json.h"

#include "order_samples.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using kestrel::bench::order_list_text;
using kestrel::bench::order_text;

// One parse per message, then every order decoded from the DOM.
void BM_DecodeOrderList(benchmark::State& state) {
    const std::string text = order_list_text(static_cast<int>(state.range(0)));
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element doc = parser.parse(text).value();
        auto orders = kestrel::decode_list(doc, kestrel::decode_order);
        benchmark::DoNotOptimize(orders);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeOrderList)->Arg(1)->Arg(100)->Arg(500)->Arg(1000);

void BM_OrderToJsonText(benchmark::State& state) {
    simdjson::dom::parser parser;
    kestrel::Order order = *kestrel::decode_order(parser.parse(order_text(1)).value());
    for (auto _ : state) {
        std::string text = kestrel::order_to_json_text(order);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrderToJsonText);

}  // namespace
