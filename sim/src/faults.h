#pragma once

// Faults the simulator can put on its connections, to rehearse a broker that
// misbehaves. A stream fault hits a set number of connections (TWS sessions,
// DXtrade streams), each once, and the simulator behaves again after that.
// Order faults slow or fail the answers to order placement and cancels.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::sim {

enum class StreamFaultKind {
    None,
    Drop,      // the connection is closed (no WebSocket Close frame)
    Truncate,  // TWS: a frame shorter than its length, then close; DXtrade: a message cut in the middle
    Garbage,   // TWS: frames of nonsense fields; DXtrade: a text that is not JSON
    Silent,    // nothing more is sent (no pings either), the socket stays open
};

std::optional<StreamFaultKind> stream_fault_kind(std::string_view name);
std::string_view stream_fault_name(StreamFaultKind kind);

// One connection's share of a stream fault: it fires after `after` messages
// that follow the connection's snapshot.
struct StreamFault {
    StreamFaultKind kind = StreamFaultKind::None;
    int after = 0;

    explicit operator bool() const { return kind != StreamFaultKind::None; }
    // Counts one message about to go out; true when the fault fires instead.
    bool due() { return kind != StreamFaultKind::None && after-- <= 0; }
};

struct StreamFaultPlan {
    StreamFaultKind kind = StreamFaultKind::None;
    int after = 0;  // messages after the snapshot
    int times = 1;  // connections it hits
};

// Shared by the connections of one front end; any thread may call it.
class StreamFaults {
public:
    void arm(StreamFaultPlan plan);
    // The fault for a connection that finished its snapshot; none once used up.
    StreamFault claim();
    StreamFaultPlan plan() const;

private:
    mutable std::mutex mu_;
    StreamFaultPlan plan_;
    int left_ = 0;
};

// Applied to every answer to an order placement or cancel.
struct OrderFaults {
    std::atomic<int> stall_ms{0};  // each answer waits this long
    std::atomic<int> fail{0};      // the next this many fail (DXtrade: HTTP 500)
    // TWS: the next this many cancels of a working order find it filled
    // just before they arrive.
    std::atomic<int> fill_before_cancel{0};
    // TWS: the next this many executions requests are refused (errMsg 322).
    std::atomic<int> fail_executions{0};

    void stall() const;
    // Takes one failure when any are left.
    bool take_failure();
    bool take_fill_before_cancel();
    bool take_executions_failure();
};

// Sides of the simulator taken off the line by hand, as when the trader's
// connection to the broker is cut and later comes back. Each front end
// reads it; any thread may change it.
class Outage {
public:
    struct State {
        bool tws = false;
        bool dxtrade = false;
    };
    using Listener = std::function<void(const State&)>;

    State state() const { return State{tws_.load(), dxtrade_.load()}; }
    bool tws_down() const { return tws_.load(); }
    bool dxtrade_down() const { return dxtrade_.load(); }
    // Times the DXtrade side went down: a request that saw this change while
    // it was handled lost its line, even when the side is up again by now.
    long long dxtrade_downs() const { return dxtrade_downs_.load(); }

    // Changes the sides given, logs each change and, when anything changed,
    // calls the listeners with the new state; returns the state now.
    State set(std::optional<bool> tws, std::optional<bool> dxtrade);
    // The listener may be called until forget() returns.
    int listen(Listener listener);
    void forget(int id);

private:
    std::mutex mu_;  // serialises changes with their listeners
    std::atomic<bool> tws_{false};
    std::atomic<bool> dxtrade_{false};
    std::atomic<long long> dxtrade_downs_{0};
    std::map<int, Listener> listeners_;
    int next_listener_ = 1;
};

}  // namespace kestrel::sim
