#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "book.h"
#include "tws/decode.h"
#include "tws/wire.h"
#include "tws_gateway.h"

namespace kestrel::sim {
namespace {

using Fields = std::vector<std::string>;

// placeOrder for a SMART stock order, 115 fields, '|' for each NUL.
constexpr std::string_view kPlaceOrder =
    "3|1001|0|AAPL|STK||0|||SMART||USD|||||BUY|10|LMT|150.25||DAY||DU111111||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|"
    "0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0|||||||0|||||||||0|0|0||||0||";

Fields split(std::string_view text, char sep) {
    Fields out;
    for (;;) {
        const auto at = text.find(sep);
        out.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

// A TWS API client on a real socket, just enough to place orders and read
// what comes back; field n of a message is at index n - 1.
class ApiClient {
public:
    ApiClient(int port, int client_id) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // A message that never comes fails the test instead of hanging it.
        const timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        write(std::string("API\0", 4) + tws::frame("v176..176"));
        EXPECT_EQ(next().front(), "176");
        send(tws::FieldWriter().integer(71).integer(2).integer(client_id).blank().take());
        next_valid_id = std::stoi(until([](const Fields& f) { return f[0] == "9"; }).at(2));
    }
    ~ApiClient() { ::close(fd_); }

    void send(const std::string& payload) { write(tws::frame(payload)); }
    // All in one write, so they arrive together.
    void send_at_once(const std::vector<std::string>& payloads) {
        std::string bytes;
        for (const auto& p : payloads) bytes += tws::frame(p);
        write(bytes);
    }

    // Sends placeOrder with these fields changed from the template's.
    void place(const std::vector<std::pair<int, std::string>>& changes) {
        Fields f = split(kPlaceOrder, '|');
        f.pop_back();  // after the last NUL
        for (const auto& [field, value] : changes) f.at(static_cast<std::size_t>(field - 1)) = value;
        tws::FieldWriter w;
        for (const auto& v : f) w.text(v);
        send(w.take());
    }

    // The fields of the next message; empty when none comes.
    Fields next() {
        for (;;) {
            if (auto payload = frames_.next()) {
                Fields f = split(*payload, '\0');
                f.pop_back();
                return f;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return {};
            frames_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }

    // The first message `wanted` accepts; when the connection ends first, a
    // failure and 200 empty fields, or no fields when that end was expected.
    Fields until(const std::function<bool(const Fields&)>& wanted, bool must_come = true) {
        for (Fields f = next(); !f.empty(); f = next())
            if (wanted(f)) return f;
        if (!must_come) return {};
        ADD_FAILURE() << "the message never came";
        return Fields(200);
    }

    int next_valid_id = 0;

private:
    void write(const std::string& bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

    int fd_ = -1;
    tws::FrameReader frames_;
};

// The session answers: reqIds brings the next valid id.
void client_still_there(ApiClient& client) {
    client.send(tws::FieldWriter().integer(8).integer(1).integer(1).take());
    EXPECT_EQ(client.until([](const Fields& f) { return f[0] == "9"; }).size(), 3u);
}

// A gateway on a free port over a two-account book with AAPL held at
// `aapl`, and client 7 connected to it.
struct GatewaySession {
    SimBook book{BookOptions{{"DU111111", "DU222222"}, 1, 1001}};
    TwsGateway gateway{book, TwsGatewayOptions{.port = 0}};
    std::optional<ApiClient> client;

    explicit GatewaySession(double aapl) {
        EXPECT_TRUE(book.set_price("AAPL", aapl));
        const auto port = gateway.start();
        EXPECT_TRUE(port) << port.error();
        if (port) client.emplace(*port, 7);
    }
    ~GatewaySession() { gateway.stop(); }
};

// Orders placed over the socket with AAPL held at 150, then the price walked
// by hand: the openOrder of each stop shows its type word and its stop in the
// aux price (field 18) from placement to fill; refusals come as errMsg 201.
TEST(TwsGateway, StopsTravelInTheAuxPriceFromPlacementToFill) {
    GatewaySession session(150.00);
    ASSERT_TRUE(session.client);
    SimBook& book = session.book;
    ApiClient& client = *session.client;
    ASSERT_EQ(client.next_valid_id, 1001);

    struct Placed {
        const char* name;
        const char* action;
        const char* type;
        const char* limit;  // fields 20 and 21 as sent
        const char* aux;
        // openOrder fields 16-18 and 95, or the error code
        const char* shown_limit;
        const char* shown_aux;
        const char* status;
        int error;
    };
    const Placed placed[] = {
        {"stop limit", "SELL", "STP LMT", "148.9", "149", "148.9", "149.0", "PreSubmitted", 0},
        {"stop", "SELL", "STP", "", "147.5", "0.0", "147.5", "PreSubmitted", 0},
        {"limit", "BUY", "LMT", "140", "", "140.0", "0.0", "Submitted", 0},
        {"stop without aux", "SELL", "STP", "", "", nullptr, nullptr, nullptr, 201},
        {"stop with aux 0", "SELL", "STP", "", "0", nullptr, nullptr, nullptr, 201},
        {"stop limit without limit", "SELL", "STP LMT", "", "149", nullptr, nullptr, nullptr, 201},
    };
    int id = client.next_valid_id;
    for (const auto& p : placed) {
        SCOPED_TRACE(p.name);
        const std::string order_id = std::to_string(id++);
        client.place({{2, order_id}, {17, p.action}, {19, p.type}, {20, p.limit}, {21, p.aux}});
        if (p.error) {
            const Fields e = client.until([&](const Fields& f) { return f[0] == "4" && f[2] == order_id; });
            EXPECT_EQ(e[3], std::to_string(p.error));
            EXPECT_FALSE(book.order(std::stoi(order_id)));
            continue;
        }
        const Fields o = client.until([&](const Fields& f) { return f[0] == "5" && f[1] == order_id; });
        EXPECT_EQ(o.size(), 136u);
        EXPECT_EQ(o[15], p.type);
        EXPECT_EQ(o[16], p.shown_limit);
        EXPECT_EQ(o[17], p.shown_aux);
        EXPECT_EQ(o[94], p.status);
    }

    struct Step {
        double last;
        int order_id;  // the order whose openOrder comes
        const char* type;
        const char* aux;
        const char* status;
    };
    const Step walk[] = {
        {148.50, 1001, "STP LMT", "149.0", "Submitted"},  // triggered; the limit is out of reach
        {147.00, 1002, "STP", "147.5", "Filled"},
        {149.20, 1001, "STP LMT", "149.0", "Filled"},
    };
    for (const auto& step : walk) {
        SCOPED_TRACE(testing::Message() << "last " << step.last);
        const auto q = book.set_price("AAPL", step.last);
        ASSERT_TRUE(q);
        const std::string order_id = std::to_string(step.order_id);
        const Fields o = client.until([&](const Fields& f) { return f[0] == "5" && f[1] == order_id && f[94] == step.status; });
        EXPECT_EQ(o[15], step.type);
        EXPECT_EQ(o[17], step.aux);
        client.until([&](const Fields& f) { return f[0] == "3" && f[1] == order_id && f[2] == step.status; });
        if (std::string_view(step.status) == "Filled") {
            EXPECT_EQ(book.order(step.order_id)->avg_fill_price, q->bid);  // the touch, not the stop
        }
    }
}

// A bracket's legs and a trailing stop over the socket: the untransmitted
// legs are answered only once the last one arrives, and each openOrder
// carries the leg's parent id, OCA group and type, or the trail, as the
// client's decoder reads them.
TEST(TwsGateway, ABracketsLegsAndATrailingStopComeBackWithTheirGroupAndTrail) {
    GatewaySession session(152.00);
    ASSERT_TRUE(session.client);
    SimBook& book = session.book;
    ApiClient& client = *session.client;
    const std::vector<std::pair<int, std::string>> exit = {{17, "SELL"}, {18, "100"}, {23, "kestrel-1001"}, {29, "1001"}, {48, "1"}};
    client.place({{2, "1001"}, {17, "BUY"}, {18, "100"}, {19, "LMT"}, {20, "150"}, {28, "0"}});
    auto target = exit;
    target.insert(target.end(), {{2, "1002"}, {19, "LMT"}, {20, "150.5"}, {28, "0"}});
    client.place(target);
    client_still_there(client);
    EXPECT_FALSE(book.open_orders().size() > 3u) << "nothing transmitted yet";
    auto stop = exit;
    stop.insert(stop.end(), {{2, "1003"}, {19, "STP"}, {20, ""}, {21, "149.5"}, {28, "1"}});
    client.place(stop);
    client.place({{2, "1004"}, {17, "SELL"}, {19, "TRAIL"}, {20, ""}, {21, "0.5"}, {22, "GTC"}, {70, "151.5"}});

    struct Want {
        int id;
        const char* status;
        int parent_id;
        const char* oca_group;
        std::optional<double> aux, trail_stop;
    } wants[] = {
        {1001, "Submitted", 0, "", std::nullopt, std::nullopt},
        {1002, "PreSubmitted", 1001, "kestrel-1001", std::nullopt, std::nullopt},
        {1003, "PreSubmitted", 1001, "kestrel-1001", 149.5, std::nullopt},
        {1004, "PreSubmitted", 0, "", 0.5, 151.5},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.id);
        const Fields f = client.until([&](const Fields& m) { return m[0] == "5" && m[1] == std::to_string(w.id); });
        std::string payload;
        for (const auto& field : f) payload += field + '\0';
        const auto decoded = tws::decode_message(payload);
        ASSERT_TRUE(std::holds_alternative<tws::OpenOrder>(decoded));
        const tws::OpenOrder& o = std::get<tws::OpenOrder>(decoded);
        EXPECT_EQ(o.state.status, w.status);
        EXPECT_EQ(o.order.parent_id, w.parent_id);
        EXPECT_EQ(o.order.oca_group, w.oca_group);
        if (*w.oca_group) {
            EXPECT_EQ(o.order.oca_type, 1);
        }
        if (w.aux) {
            EXPECT_EQ(o.order.aux_price, w.aux);
        }
        EXPECT_EQ(o.order.trail_stop_price, w.trail_stop);
        EXPECT_EQ(o.order.trailing_percent, std::nullopt);
    }
}

// Whether a fresh connection gets the server hello: the gateway answers the
// client hello unless it closed the connection first.
bool hello_answered(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string hello = std::string("API\0", 4) + tws::frame("v176..176");
        (void)!::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        char buf[64];
        answered = ::recv(fd, buf, sizeof buf, 0) > 0;
    }
    ::close(fd);
    return answered;
}

// An outage of the TWS side drops every session at once and closes new
// connections right after accept; once it ends, the same client id is
// welcome again. The DXtrade side's state does not touch this side.
TEST(TwsGateway, AnOutageDropsSessionsAndClosesNewConnectionsUntilItEnds) {
    SimBook book(BookOptions{{"DU111111", "DU222222"}, 1, 1001});
    Outage outage;
    TwsGatewayOptions options;
    options.port = 0;
    options.outage = &outage;
    TwsGateway gateway(book, options);
    const auto port = gateway.start();
    ASSERT_TRUE(port) << port.error();
    ApiClient first(*port, 7);
    ApiClient second(*port, 8);

    outage.set(std::nullopt, true);
    client_still_there(first);
    const auto down = outage.set(true, std::nullopt);
    EXPECT_TRUE(down.tws && down.dxtrade);
    // Whatever was already on its way, the connection then ends.
    for (ApiClient* c : {&first, &second}) EXPECT_TRUE(c->until([](const Fields&) { return false; }, false).empty());
    EXPECT_FALSE(hello_answered(*port));
    EXPECT_FALSE(hello_answered(*port));

    outage.set(false, false);
    ApiClient again(*port, 7);
    EXPECT_EQ(again.next_valid_id, 1001);
    client_still_there(again);
    gateway.stop();
}

// A gateway counts every message of a session in a sliding second: with the
// limit at 50 the first 50 of a burst are answered, the 51st gets error 100
// instead and the line closes; with no limit all of them are answered.
TEST(TwsGateway, TheMessageAboveTheRateLimitGetsError100AndTheLineCloses) {
    for (const int max_rate : {50, 0}) {
        SCOPED_TRACE(max_rate);
        SimBook book(BookOptions{{"DU111111", "DU222222"}, 1, 1001});
        TwsGatewayOptions options;
        options.port = 0;
        options.max_rate = max_rate;
        TwsGateway gateway(book, options);
        const auto port = gateway.start();
        ASSERT_TRUE(port) << port.error();
        ApiClient client(*port, 7);
        const std::vector<std::string> burst(60, tws::FieldWriter().integer(8).integer(1).integer(1).take());
        client.send_at_once(burst);

        int answered = 0;
        const Fields last = client.until([&](const Fields& f) {
            answered += f[0] == "9";
            return (f[0] == "4" && f[3] == "100") || answered == 60;
        });
        if (max_rate == 0) {
            EXPECT_EQ(answered, 60);
            client_still_there(client);
        } else {
            EXPECT_EQ(answered, 50);
            EXPECT_EQ((Fields(last.begin(), last.begin() + 5)),
                      (Fields{"4", "2", "-1", "100", "Max rate of messages per second has been exceeded:max=50 rec=51 (1)"}));
            EXPECT_TRUE(client.next().empty()) << "the connection stayed open";
        }
        gateway.stop();
    }
}

}  // namespace
}  // namespace kestrel::sim
