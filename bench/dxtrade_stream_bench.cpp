// A DXtrade stream text of 500 orders decoded into its events, next to a bare
// DOM parse of the same message: the decode should cost at most twice the parse.
#include "dxtrade/stream_messages.h"
#include "model_json.h"

#include "order_samples.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using kestrel::bench::order_list_text;

// The JSON message of an ORDERS push.
std::string orders_message(int n) {
    return fmt::format(R"({{"type":"ORDERS","accountId":1001,"body":{}}})", order_list_text(n));
}

// The whole WebSocket text: the message behind its length prefix (ASCII, so bytes).
std::string stream_text(const std::string& message) { return fmt::format("{}|{}", message.size(), message); }

constexpr int kOrders = 500;

void BM_StreamOrdersBareParse(benchmark::State& state) {
    const std::string text = stream_text(orders_message(kOrders));
    const std::string_view json = std::string_view(text).substr(text.find('|') + 1);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element doc;
        auto error = parser.parse(json.data(), json.size()).get(doc);
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StreamOrdersBareParse);

void BM_StreamOrdersDecode(benchmark::State& state) {
    const std::string text = stream_text(orders_message(kOrders));
    for (auto _ : state) {
        auto decoded = kestrel::dxtrade::decode_stream_text(text);
        std::size_t events = 0;
        for (auto& message : decoded.messages) {
            auto out = kestrel::dxtrade::to_broker_events(std::move(message));
            events += out.size();
            benchmark::DoNotOptimize(out);
        }
        if (events != 1) state.SkipWithError("expected one Orders event");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StreamOrdersDecode);

// The same, with the events freed outside the timing, as their consumer frees
// them (the state store drops the list it replaces).
void BM_StreamOrdersDecodeKept(benchmark::State& state) {
    const std::string text = stream_text(orders_message(kOrders));
    std::vector<kestrel::BrokerEvent> events;
    for (auto _ : state) {
        state.PauseTiming();
        events.clear();
        state.ResumeTiming();
        auto decoded = kestrel::dxtrade::decode_stream_text(text);
        for (auto& message : decoded.messages) {
            for (auto& e : kestrel::dxtrade::to_broker_events(std::move(message))) events.push_back(std::move(e));
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StreamOrdersDecodeKept);

// The orders of the same message decoded from a DOM parsed once, and freed:
// the decode's own share, without the parse.
void BM_StreamOrdersDecodeParsed(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string message = orders_message(static_cast<int>(n));
    simdjson::dom::parser parser;
    simdjson::dom::element body = parser.parse(message)["body"].value();
    for (auto _ : state) {
        auto orders = kestrel::decode_order_list(body);
        if (!orders || orders->size() != n) state.SkipWithError("expected the orders");
        benchmark::DoNotOptimize(orders);
    }
}
BENCHMARK(BM_StreamOrdersDecodeParsed)->Arg(kOrders);

}  // namespace
