// Decoding speed of the TWS client: open-order messages through the frame
// splitter and the message decoder, as the reader thread does it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "../tws/tests/wire_samples.h"
#include "tws/decode.h"
#include "tws/wire.h"

namespace {

using namespace kestrel::tws;

constexpr int kMessages = 100000;

const std::string& open_order_stream() {
    static const std::string stream = [] {
        const std::string one = frame(samples::nul(samples::kOpenOrder));
        std::string all;
        all.reserve(one.size() * kMessages);
        for (int i = 0; i < kMessages; ++i) all += one;
        return all;
    }();
    return stream;
}

// bench/tws-decode-compare.sh feeds these very bytes to another client, so
// the run can write them out before it measures.
[[maybe_unused]] const bool stream_written = [] {
    const char* path = std::getenv("KESTREL_TWS_DECODE_STREAM");
    if (path == nullptr) return false;
    std::ofstream(path, std::ios::binary) << open_order_stream();
    return true;
}();

void BM_DecodeOpenOrders(benchmark::State& state) {
    const std::string& stream = open_order_stream();
    constexpr std::size_t kRead = 64 * 1024;  // what one socket read delivers
    for (auto _ : state) {
        FrameReader reader;
        int decoded = 0;
        for (std::size_t at = 0; at < stream.size(); at += kRead) {
            reader.feed(std::string_view(stream).substr(at, kRead));
            while (auto payload = reader.next()) {
                Message m = decode_message(*payload);
                decoded += std::holds_alternative<OpenOrder>(m);
            }
        }
        if (decoded != kMessages) state.SkipWithError("not every open order decoded");
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeOpenOrders)->Unit(benchmark::kMillisecond);

void BM_DecodeOneOpenOrderPayload(benchmark::State& state) {
    const std::string payload = samples::nul(samples::kOpenOrder);
    for (auto _ : state) benchmark::DoNotOptimize(decode_message(payload));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOneOpenOrderPayload);

}  // namespace
