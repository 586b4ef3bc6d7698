#pragma once

// Faults the simulator can put on its connections, to rehearse a broker that
// misbehaves. A stream fault hits a set number of connections (TWS sessions,
// DXtrade streams), each once, and the simulator behaves again after that.
// Order faults slow or fail the answers to order placement and cancels.

#include <atomic>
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

    void stall() const;
    // Takes one failure when any are left.
    bool take_failure();
    bool take_fill_before_cancel();
};

}  // namespace kestrel::sim
