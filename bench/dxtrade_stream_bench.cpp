// A DXtrade stream text of 500 orders decoded into its events, next to a bare
// DOM parse of the same message: the decode should cost at most twice the parse.
// Also what a peer's largest texts cost: the heap a 16 MiB array takes to
// decode, and 200 000 instruments merged into the trading state.
#include "dxtrade/stream_messages.h"
#include "model_json.h"
#include "state.h"

#include "order_samples.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

// ---- Heap counting -------------------------------------------------------------
// Every operator new of the program goes through here; bytes are counted only
// while a benchmark measures, so the timed ones pay one untaken branch.

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};  // since counting started; frees of older blocks make it negative
std::atomic<std::int64_t> g_peak{0};

void* counted_alloc(std::size_t n) noexcept {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p && g_counting.load(std::memory_order_relaxed)) {
        const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                         static_cast<std::int64_t>(malloc_usable_size(p));
        std::int64_t peak = g_peak.load();
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
        }
    }
    return p;
}

void counted_free(void* p) noexcept {
    if (p && g_counting.load(std::memory_order_relaxed)) {
        g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    }
    std::free(p);
}

void* counted_alloc_or_throw(std::size_t n) {
    void* p = counted_alloc(n);
    if (!p) throw std::bad_alloc();
    return p;
}

// The most heap held at once, above what was held before, while `work` runs.
template <typename Work>
std::int64_t peak_heap_growth(Work&& work) {
    g_live = 0;
    g_peak = 0;
    g_counting = true;
    work();
    g_counting = false;
    return g_peak.load();
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc_or_throw(n); }
void* operator new[](std::size_t n) { return counted_alloc_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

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

// ---- A peer's largest texts -------------------------------------------------------

// The largest text the stream takes: a message whose body is 16 MiB of "1,1,1,…".
std::string ones_text(std::string_view type) {
    constexpr std::size_t kText = 16 * 1024 * 1024;
    std::string message = fmt::format(R"({{"type":"{}","accountId":1,"body":[1)", type);
    const std::size_t ones = (kText - message.size() - 16) / 2;
    message.reserve(kText);
    for (std::size_t i = 0; i < ones; ++i) message += ",1";
    message += "]}";
    return stream_text(message);
}

// Peak heap growth of decoding the text, with the parser's buffers grown
// afresh each time, in bytes and per byte of text; the bare parse alone beside it.
void BM_Stream16MiBArrayPeakHeap(benchmark::State& state, std::string_view type) {
    const std::string text = ones_text(type);
    std::int64_t peak = 0;
    for (auto _ : state) {
        kestrel::dxtrade::release_stream_parser();
        peak = std::max(peak, peak_heap_growth([&] {
                            auto decoded = kestrel::dxtrade::decode_stream_text(text);
                            if (decoded.messages.size() != 1 ||
                                kestrel::dxtrade::kind_name(decoded.messages.front()) != type) {
                                state.SkipWithError("expected the message, undecoded");
                            }
                        }));
    }
    const std::string_view json = std::string_view(text).substr(text.find('|') + 1);
    const std::int64_t parse_only = peak_heap_growth([&] {
        simdjson::dom::parser parser;
        simdjson::dom::element doc;
        if (parser.parse(json.data(), json.size()).get(doc)) state.SkipWithError("the text does not parse");
    });
    const auto bytes = static_cast<double>(text.size());
    state.counters["text_MiB"] = bytes / (1 << 20);
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_per_text_byte"] = static_cast<double>(peak) / bytes;
    state.counters["parse_only_per_text_byte"] = static_cast<double>(parse_only) / bytes;
    kestrel::dxtrade::release_stream_parser();
}
BENCHMARK_CAPTURE(BM_Stream16MiBArrayPeakHeap, orders, "ORDERS")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream16MiBArrayPeakHeap, quotes, "QUOTE")->Unit(benchmark::kMillisecond);

// An INSTRUMENTS message of `n` stocks, the last tenth repeating earlier symbols.
std::string instruments_text(int n) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) {
        const int sym = i < n - n / 10 ? i : i - (n - n / 10);
        if (i) body += ',';
        body += fmt::format(
            R"({{"id":{},"symbol":"X{:06}","description":"Stock {}","type":"STOCK","currency":"USD",)"
            R"("precision":2,"priceIncrement":0.01,"lotSize":1,"open":true}})",
            i, sym, sym);
    }
    body += "]";
    return stream_text(fmt::format(R"({{"type":"INSTRUMENTS","body":{}}})", body));
}

kestrel::broker_event::Instruments instruments_event(const std::string& text) {
    auto decoded = kestrel::dxtrade::decode_stream_text(text);
    auto events = kestrel::dxtrade::to_broker_events(std::move(decoded.messages.at(0)));
    return std::get<kestrel::broker_event::Instruments>(std::move(events.at(0)));
}

// The instruments merged into an empty state: one per symbol, replaced in
// place. Linear: ten times the instruments take about ten times as long.
void BM_StateMergeInstruments(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto event = instruments_event(instruments_text(n));
    const std::size_t symbols = static_cast<std::size_t>(n - n / 10);
    for (auto _ : state) {
        state.PauseTiming();
        kestrel::TradingState s;
        auto copy = event;
        state.ResumeTiming();
        s.apply(std::move(copy));
        if (s.instruments.size() != symbols) state.SkipWithError("expected one instrument per symbol");
        state.PauseTiming();
        s = {};  // freed outside the timing, and given back, so every size starts afresh
        malloc_trim(0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StateMergeInstruments)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace
