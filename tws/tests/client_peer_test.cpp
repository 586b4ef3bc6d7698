// Our client against a scripted peer that sends what a healthy gateway never
// would: malformed frames, a corrupt length, a wrong version, silence.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "loopback_listener.h"
#include "tws/client.h"
#include "tws/wire.h"
#include "wire_samples.h"

namespace kestrel::tws {
namespace {

using namespace std::chrono_literals;
using samples::nul;

// One reply of the peer: when a frame with `on_id` arrives, send `bytes`
// (raw, so a test can send broken framing) and maybe hang up.
struct Step {
    // Message id, the first field of what the client sends. These are request ids, a separate
    // numbering from the gateway's: 9 is contract details here but the next valid order id in
    // `kReady`.
    int on_id;
    // Sent once. Empty means already used, or nothing to send, and `serve` passes over such a
    // step.
    std::string bytes;
    bool hang_up = false;
};

// Gives each payload its own length prefix and joins them, so several messages go out in one
// write.
std::string frames(std::initializer_list<std::string_view> payloads) {
    std::string out;
    for (auto p : payloads) out += frame(nul(p));
    return out;
}

// The smallest start that lets `connect` succeed: accounts (15) and next order id 1001 (9), plus
// an informational notice. Without the accounts the handshake times out, as a case in
// `HandshakeRefusals` shows.
const std::string kReady = frames({"15|1|DU111111|", "9|1|1001|", "4|2|-1|2104|Market data farm connection is OK:usfarm||"});

// Serves a single connection from its own thread. Steps are matched by message id, and steps
// sharing an id are used up in the order given, so a second request of the same kind gets the
// second step.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<Step> steps, std::string hello = "176|20250323 22:21:01 GMT|")
        : steps_(std::move(steps)), hello_(nul(hello)) {
        const auto listener = kestrel::tws::testing::listen_on_loopback();
        listen_ = listener.fd;
        port_ = listener.port;
        // Started last, once the socket is listening and the members `serve` reads are set.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        ::shutdown(listen_, SHUT_RDWR);
        // Shutdown wakes a thread blocked in `recv`, which then sees the end of the stream and
        // returns; the join below relies on that.
        if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        // The descriptors are closed after the join, so their numbers cannot be reused while the
        // thread still works with them.
        thread_.join();
        ::close(listen_);
        if (conn_ >= 0) ::close(conn_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        conn_ = ::accept(listen_, nullptr, nullptr);
        if (conn_ < 0) return;
        char prefix[4];
        // The client opens with four unframed bytes, "API\0". They must be taken off first, or
        // `FrameReader` would read them as a length. The version range behind them is framed and
        // arrives as the first payload.
        if (::recv(conn_, prefix, 4, MSG_WAITALL) != 4) return;
        FrameReader reader;
        bool greeted = false;
        char buf[4096];
        for (;;) {
            // One `recv` may bring several frames or part of one, so whole payloads are drained
            // before reading more; a partial one stays in the reader.
            while (auto payload = reader.next()) {
                if (!greeted) {
                    greeted = true;
                    send(frame(hello_));
                    continue;
                }
                FieldReader r(*payload);
                const int id = r.int32("id");
                for (auto& step : steps_) {
                    if (step.on_id != id || step.bytes.empty()) continue;
                    // The exchange leaves the step's bytes empty, which marks it as used.
                    send(std::exchange(step.bytes, {}));
                    if (step.hang_up) {
                        ::shutdown(conn_, SHUT_RDWR);
                        return;
                    }
                    // One request uses one step; without the break it would also set off later
                    // steps with the same id.
                    break;
                }
            }
            ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
            if (n <= 0) return;
            reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }
    // The client may already have hung up, for instance after a corrupt length. MSG_NOSIGNAL turns
    // the SIGPIPE that would kill the test process into an error, which is ignored.
    void send(const std::string& bytes) { (void)!::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    std::vector<Step> steps_;
    std::string hello_;
    int listen_ = -1;
    int conn_ = -1;
    int port_ = 0;
    std::thread thread_;
};

ClientOptions short_timeouts() {
    ClientOptions o;
    o.connect_timeout = 2s;
    // Tests that expect silence wait this long, so it is kept short.
    o.request_timeout = 400ms;
    return o;
}

TEST(ClientPeer, MalformedFramesAreSkippedAndTheSessionGoesOn) {
    // The frame is intact, with a correct length for its 120 bytes; it is the fields inside that
    // run out.
    std::string truncated_open_order = nul(samples::kOpenOrder).substr(0, 120);
    ScriptedPeer peer({
        {71, kReady + frame(truncated_open_order) + frames({"abc|1|", "5|1|2|3|"})},
        {61, frames({"61|3|DU111111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|100|150.25|",
                     "61|3|DU111111|oops|AAPL|", "62|1|"})},
    });
    auto client = Client::connect(peer.address(), 1, short_timeouts());
    ASSERT_TRUE(client) << client.error().message;
    auto sub = (*client)->positions();
    ASSERT_TRUE(sub);
    std::vector<std::string> symbols;
    while (auto p = sub->next()) symbols.push_back(p->contract.symbol);
    EXPECT_EQ(sub->error(), std::nullopt);
    EXPECT_EQ(symbols, std::vector<std::string>{"AAPL"});
    // The cut-off open order, the unreadable id "abc", the short "5" message and the position with
    // "oops" as contract id.
    EXPECT_EQ((*client)->skipped_messages(), 4u);
    EXPECT_TRUE((*client)->is_connected());
}

TEST(ClientPeer, CorruptFrameLengthEndsTheSessionCleanly) {
    // The length reads as 0x7FFFFFFF, far above kMaxFrameLength (0xFFFFFF). The 11 bytes are the 4
    // of the prefix and the 7 of "garbage".
    ScriptedPeer peer({{71, kReady}, {61, std::string("\x7f\xff\xff\xff" "garbage", 11)}});
    auto client = Client::connect(peer.address(), 1, short_timeouts());
    ASSERT_TRUE(client) << client.error().message;
    auto sub = (*client)->positions();
    ASSERT_TRUE(sub);
    EXPECT_FALSE(sub->next());
    ASSERT_TRUE(sub->error());
    EXPECT_EQ(sub->error()->kind, Error::Kind::Closed);
    EXPECT_NE(sub->error()->message.find("corrupt"), std::string::npos) << sub->error()->message;
    EXPECT_FALSE((*client)->is_connected());
}

TEST(ClientPeer, HandshakeRefusals) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string hello;
        std::string expected;
    };
    const Case cases[] = {
        {"older server version", {}, "170|20250323 22:21:01 GMT|", "server version 170 is not supported (176 required)"},
        {"unreadable hello", {}, "x|y|", "unreadable server hello"},
        {"client id in use",
         {{71, frames({"4|2|-1|326|Unable to connect as the client id is already in use. Retry with a unique client id.||"}), true}},
         "176|t|",
         "connection reset by TWS/Gateway: Unable to connect as the client id is already in use"},
        {"no accounts before the time-out", {{71, frames({"9|1|1|"})}}, "176|t|", "handshake timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.steps, c.hello);
        ClientOptions options = short_timeouts();
        // The last case waits this time-out out in full, since its peer sends an order id but
        // never the accounts.
        options.connect_timeout = 500ms;
        auto client = Client::connect(peer.address(), 7, options);
        ASSERT_FALSE(client);
        EXPECT_NE(client.error().message.find(c.expected), std::string::npos) << client.error().message;
    }
}

TEST(ClientPeer, RequestErrorsAndSilenceEndTheRequest) {
    // The error must name the id the client gave its request. Ids count up from 1073741824 (2^30),
    // well away from order ids such as 1001, and contract details is the first request here to
    // take one.
    ScriptedPeer peer({
        {71, kReady},
        {9, frames({"4|2|1073741824|321|Error validating request||"})},
        {61, frames({"61|3|DU111111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|100|150.25|"})},  // no end marker
    });
    auto client = Client::connect(peer.address(), 1, short_timeouts());
    ASSERT_TRUE(client) << client.error().message;

    auto details = (*client)->contract_details(Contract::stock("AAPL"));
    ASSERT_FALSE(details);
    EXPECT_EQ(details.error().kind, Error::Kind::Gateway);
    EXPECT_EQ(details.error().code, 321);
    EXPECT_NE(details.error().message.find("TWS error 321"), std::string::npos);

    auto positions = (*client)->positions();
    ASSERT_TRUE(positions);
    EXPECT_TRUE(positions->next());
    const auto waited_from = Clock::now();
    EXPECT_FALSE(positions->next());
    // The idle time-out is 400 ms, counted afresh for each `next`; 2 s leaves room for a slow
    // machine.
    EXPECT_LT(Clock::now() - waited_from, 2s);
    ASSERT_TRUE(positions->error());
    EXPECT_EQ(positions->error()->kind, Error::Kind::Timeout);

    // A cancel nobody answers ends by the same time-out.
    auto replies = (*client)->cancel_order(1001);
    ASSERT_TRUE(replies);
    EXPECT_FALSE(replies->next());
    ASSERT_TRUE(replies->error());
    EXPECT_EQ(replies->error()->kind, Error::Kind::Timeout);
}

// An executions request gets the rows carrying its id, not a fill told as it
// happens meanwhile (id -1); an error for its id ends it.
TEST(ClientPeer, ExecutionsAreTheRowsOfTheirRequest) {
    const auto with_id = [](std::string_view id) {
        std::string row(samples::kExecDetails);
        // Overwrites the four characters from offset 3, where the sample row has its request id,
        // so it depends on the sample's layout.
        return row.replace(3, 4, id);
    };
    ScriptedPeer peer({
        {71, kReady},
        {7, frames({with_id("-1"), with_id("1073741824"), "55|1|1073741824|"})},
        {7, frames({"4|2|1073741825|321|Error validating request||"})},
    });
    auto client = Client::connect(peer.address(), 2001, short_timeouts());
    ASSERT_TRUE(client) << client.error().message;

    auto rows = (*client)->executions(ExecutionFilter::of_client(2001, "DU111111"));
    ASSERT_TRUE(rows) << rows.error().message;
    // Three messages came back: the fill with id -1 is left out, and the end marker (55) closes
    // the list.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].req_id, 1073741824);
    EXPECT_EQ((*rows)[0].exec_id, "0000e0d5.67e1a2b3.01.01");
    EXPECT_EQ((*rows)[0].cum_quantity, 10);

    auto refused = (*client)->executions();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Gateway);
    EXPECT_EQ(refused.error().code, 321);
    // The fill with id -1 was not part of the answer, yet it does not count as skipped.
    EXPECT_EQ((*client)->skipped_messages(), 0u);
}

// A modification's replies end at the open order that shows it taken, at a
// refusal, or at a final status; warnings and another client's order with the
// same id do not end them. Every reply still reaches the update stream.
TEST(ClientPeer, ModifyRepliesEndAtTheGatewaysWordOnTheOrder) {
    const std::string open_order(samples::kOpenOrder);
    std::string others_open_order = open_order;
    // The search text is 16 characters long. Only the client id changes, 2001 to 7; order id and
    // permanent id stay, so the client id alone tells the two orders apart.
    others_open_order.replace(others_open_order.find("|2001|880000003|"), 16, "|7|880000003|");
    // Code 2109 lies in the 2100 to 2199 range that `Notice::informational` accepts, as does 399
    // below; 201 does not, so it counts as a refusal.
    const std::string warning = "4|2|1001|2109|Outside Regular Trading Hours attribute ignored||";
    // The order must match the variant's, because `index()` is cast straight to this enum.
    enum Reply { O, S, N };  // OrderUpdate's alternatives: open order, order status, notice
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        std::vector<Reply> expected;
        std::optional<Error::Kind> ended_by;
    };
    // In "taken" the status after the open order is missing from `expected`: the replies have
    // ended by then, and only the update stream sees it.
    const Case cases[] = {
        {"taken", {warning, open_order, "3|1001|Submitted|0|10|0|880000003|0|0|2001||0|"}, {N, O}, std::nullopt},
        {"refused", {"4|2|1001|201|Order rejected - reason:Price too far||"}, {N}, std::nullopt},
        {"filled first", {"4|2|1001|399|Order warning||", "3|1001|Filled|10|0|150.25|880000003|0|150.25|2001||0|"},
         {N, S}, std::nullopt},
        {"another client's order, then silence",
         {others_open_order, "3|1001|Filled|10|0|150.25|880000009|0|150.25|7||0|"}, {}, Error::Kind::Timeout},
    };
    std::vector<Step> steps = {{71, kReady}};
    for (const auto& c : cases) {
        std::string bytes;
        for (const auto& r : c.replies) bytes += frame(nul(r));
        // Every case answers message 3, so the cases must run in the order their steps were added.
        steps.push_back({3, bytes});
    }
    ScriptedPeer peer(steps);
    auto client = Client::connect(peer.address(), 2001, short_timeouts());
    ASSERT_TRUE(client) << client.error().message;
    // Opened before the first modification so that it sees the replies of every case.
    auto updates = (*client)->order_update_stream();
    ASSERT_TRUE(updates);
    Order order;
    order.action = "BUY";
    order.total_quantity = 10;
    order.order_type = "LMT";
    order.limit_price = 150.25;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto replies = (*client)->modify_order(1001, Contract::stock("AAPL"), order);
        ASSERT_TRUE(replies) << replies.error().message;
        std::vector<Reply> seen;
        while (auto r = replies->next()) seen.push_back(static_cast<Reply>(r->index()));
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(replies->error() ? std::optional(replies->error()->kind) : std::nullopt, c.ended_by);
        // Counts all replies of the case, including those the modification left out, and so
        // empties the stream before the next case.
        for (std::size_t i = 0; i < c.replies.size(); ++i) EXPECT_TRUE(updates->next_for(2s)) << "update " << i;
    }
    EXPECT_EQ((*client)->next_order_id(), 1001);  // a modification takes no id
    // An order with no action, quantity or type is turned down by the call itself, not through its
    // replies.
    EXPECT_FALSE((*client)->modify_order(1001, Contract::stock("AAPL"), Order{}));
}

}  // namespace
}  // namespace kestrel::tws
