// Decoding a stream body of orders and writing the journal's copy of one order.
#include "model_json.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string order_text(int i) {
    return fmt::format(
        R"({{"account":"ACC1","orderId":{},"orderCode":"C{}","version":3,"clientOrderId":"cl{}",)"
        R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
        R"("finalStatus":false,"side":"BUY","tif":"DAY","issueTime":"2026-01-02T10:00:00.000Z",)"
        R"("transactionTime":"2026-01-02T10:00:01.000Z","orderChainId":{},"quantity":100,)"
        R"("limitPrice":187.25,"averagePrice":null,"filledQuantity":0,"remainingQuantity":100,)"
        R"("legs":[{{"instrument":"AAPL","positionEffect":"OPENING","price":187.25,"legRatio":1,)"
        R"("quantity":100,"filledQuantity":0,"remainingQuantity":100,"averagePrice":null}}],)"
        R"("instruments":[{{"symbol":"AAPL","type":"STOCK"}}],"createdTime":1767348000000}})",
        1000 + i, i, i, 500 + i);
}

std::string order_list_text(int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) {
        if (i) text += ",";
        text += order_text(i);
    }
    return text + "]";
}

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
