#pragma once

// What a simulator wrote, per stream (a symbol, a request id): the value a
// frame will show and when it went out, until a frame shows it. Shared by
// the latency drivers; every call may come from another thread.

#include <time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::bench {

// CLOCK_MONOTONIC, the same clock in every process of a run.
inline std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A TWS tickPrice of the bid (message 1, tick type 1): its request id and price.
struct TwsBid {
    std::string_view request;
    double price = 0;
};
inline std::optional<TwsBid> tws_bid(std::string_view payload) {
    std::string_view f[5];  // message id, version, request id, tick type, price
    for (auto& field : f) {
        const auto at = payload.find('\0');
        if (at == std::string_view::npos) return std::nullopt;
        field = payload.substr(0, at);
        payload.remove_prefix(at + 1);
    }
    double price = 0;
    if (f[0] != "1" || f[3] != "1" || std::from_chars(f[4].data(), f[4].data() + f[4].size(), price).ec != std::errc{})
        return std::nullopt;
    return TwsBid{f[2], price};
}

class SendLog {
public:
    // Sends are recorded only once armed.
    void arm(bool on = true) { armed_ = on; }
    bool armed() const { return armed_; }

    // Call just before the write: the time is taken last.
    void record(const std::string& stream, double value) {
        if (!armed_) return;
        std::lock_guard lock(mu_);
        auto& list = streams_[stream];
        // A repeat changes nothing on screen, so no frame could be told to show it.
        if (!list.sent.empty() && list.sent.back().value == value) return;
        list.sent.push_back({value, now_ns()});
    }

    // Adds to `out` the latencies of the sends a frame ending at `at` shows
    // with `value` (a later send shown also shows those it replaced);
    // `stream` narrows the search.
    void shown(double value, std::int64_t at, const std::optional<std::string>& stream,
               std::vector<std::int64_t>& out) {
        std::lock_guard lock(mu_);
        for (auto& [name, list] : streams_) {
            if (stream && name != *stream) continue;
            for (std::size_t i = list.sent.size(); i-- > list.next;) {
                if (list.sent[i].value != value) continue;
                for (; list.next <= i; ++list.next) out.push_back(at - list.sent[list.next].at);
                break;
            }
            // Shown sends are of no further use: keep the log small.
            if (list.next > 4096) {
                list.sent.erase(list.sent.begin(), list.sent.begin() + static_cast<std::ptrdiff_t>(list.next));
                list.next = 0;
            }
        }
    }

private:
    struct Sent {
        double value;
        std::int64_t at;
    };
    struct Stream {
        std::vector<Sent> sent;
        std::size_t next = 0;  // first send not shown yet
    };
    std::atomic<bool> armed_{false};
    std::mutex mu_;
    std::map<std::string, Stream> streams_;
};

}  // namespace kestrel::bench
