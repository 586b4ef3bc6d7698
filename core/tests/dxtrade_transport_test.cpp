// The DXtrade stream transport against kestrel-sim over real sockets: the
// handshake on the wire, the snapshot wait, and the stream thread's pings,
// idles, closes and exits.

#include "dxtrade/auth.h"
#include "dxtrade/http_session.h"
#include "dxtrade/stream.h"

#include "../../tws/tests/sim_process.h"
#include "dx_sim_control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

using namespace kestrel;
using namespace kestrel::dxtrade;
using kestrel::testing::SimProcess;
using kestrel::testing::sim_control;
using kestrel::testing::strip_stamps;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The stream URL is the base address with https turned into wss and http into ws, followed by a
// fixed path and query. A path in the base address, here /app, stays in front of
// /client/connector.
TEST(StreamUrl, SchemeHostPortAndPathKept) {
    const std::string tail =
        "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
        "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
        "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";
    EXPECT_EQ(stream_url("https://trade.example.com:8443/app"), "wss://trade.example.com:8443/app" + tail);
    EXPECT_EQ(stream_url("http://127.0.0.1:9000"), "ws://127.0.0.1:9000" + tail);
    // The authority is the host with its port, without scheme or path. An IPv6 host keeps its
    // brackets, since its own colons could not be told from the one before the port.
    EXPECT_EQ(url_authority("https://trade.example.com:8443/app"), "trade.example.com:8443");
    EXPECT_EQ(url_authority("http://[::1]:9000"), "[::1]:9000");
}

TEST(StreamUrl, CookiesNeverGoOutOverPlainWsToAnotherHost) {
    // The host is not loopback and the scheme is plain http, so open() has to refuse. The name
    // under .invalid cannot resolve, so a mere connection failure would also give an error; the
    // word https in the message tells the refusal apart.
    auto opened = StreamConnection::open("http://dxtrade.invalid", "s=secret");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, BrokerError::Kind::WebSocket);
    EXPECT_NE(opened.error().message.find("https"), std::string::npos) << opened.error().message;
}

class DxStream : public ::testing::Test {
protected:
    // The steps depend on each other: the port makes the base address, and the token is fetched
    // before the login, with both calls sharing one cookie map. A failed ASSERT here makes gtest
    // skip the test body, so the tests use sim_ without checking it.
    void SetUp() override {
        auto started = SimProcess::start_dxtrade();
        ASSERT_TRUE(started) << "kestrel-sim did not start";
        sim_.emplace(std::move(*started));
        base_ = fmt::format("http://127.0.0.1:{}", sim_->port());
        auto token = fetch_csrf_token(agent_, base_, cookies_);
        ASSERT_TRUE(token);
        token_ = *token;
        ASSERT_TRUE(login(agent_, base_, "demo", "demo", cookies_));
    }

    json control(const std::string& method, const std::string& path, const json& body = nullptr) {
        return sim_control(agent_, base_, method, path, body);
    }
    // Gives -1 when the reply is no object or lacks the count, so that a failed request cannot
    // pass for "no open streams" in a test that waits for 0.
    int open_streams() {
        const json streams = control("GET", "/_sim/streams");
        return streams.is_object() ? streams.value("open", -1) : -1;
    }
    // Waits up to `limit` for `done`.
    template <typename F>
    bool eventually(F done, std::chrono::milliseconds limit = 5s) {
        // done() is asked before the clock, so a condition that came true during the last sleep
        // still counts, and even a zero limit gets one check. The wait can run over by one sleep
        // and the time done() itself takes.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::unique_ptr<StreamConnection> connect() {
        // ASSERT cannot be used in a function that returns a value, so a failed open is recorded
        // with EXPECT and handed back as null; the caller has to test the pointer.
        auto opened = StreamConnection::open(base_, cookie_header(cookies_));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().to_string());
        return opened ? std::move(*opened) : nullptr;
    }

    // Declared first and therefore destroyed last, after the agent that talks to it.
    std::optional<SimProcess> sim_;
    std::string base_;
    HttpAgent agent_;
    CookieMap cookies_;
    std::string token_;
};

TEST_F(DxStream, HandshakeCarriesTheSevenHeadersInOrder) {
    // Forgets the requests of the login, so that the record read below holds the handshake alone
    // and its size can be checked as 1.
    control("DELETE", "/_sim/requests");
    ::testing::internal::CaptureStderr();
    auto conn = connect();
    // The capture ends before the first ASSERT, so a failed connect does not leave standard error
    // redirected for later tests.
    const std::string err = strip_stamps(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(conn);
    const json rec = control("GET", "/_sim/requests");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["method"], "GET");
    EXPECT_EQ(rec[0]["target"], stream_url(base_).substr(fmt::format("ws://127.0.0.1:{}", sim_->port()).size()));
    // A list of pairs and not a map, because a map would sort the names and merge repeated
    // headers, hiding what the test is after.
    std::vector<std::pair<std::string, std::string>> headers = rec[0]["headers"];
    ASSERT_EQ(headers.size(), 7u) << rec[0]["headers"].dump();
    const std::vector<std::string> names = {"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                            "Sec-WebSocket-Version", "Sec-WebSocket-Key"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(headers[i].first, names[i]);
    EXPECT_EQ(headers[0].second, fmt::format("127.0.0.1:{}", sim_->port()));
    EXPECT_EQ(headers[1].second, cookie_header(cookies_));
    EXPECT_EQ(headers[2].second, base_);
    EXPECT_EQ(headers[3].second, "Upgrade");
    EXPECT_EQ(headers[4].second, "websocket");
    EXPECT_EQ(headers[5].second, "13");
    // The key is 16 random bytes in Base64: 22 characters and two padding signs.
    EXPECT_TRUE(std::regex_match(headers[6].second, std::regex("[A-Za-z0-9+/]{22}==")));

    const std::string handshake_line = fmt::format(
        "[wire/ws-handshake-tx] url={} headers=[Host=127.0.0.1:{}, Cookie=***, Origin={}, Connection=Upgrade, "
        "Upgrade=websocket, Sec-WebSocket-Version=13, Sec-WebSocket-Key={}]\n",
        stream_url(base_), sim_->port(), base_, headers[6].second);
    EXPECT_NE(err.find(handshake_line), std::string::npos) << err;
    EXPECT_NE(err.find("[wire/ws-handshake] status=101 headers=["), std::string::npos) << err;
    // Looks through the whole capture and not just the handshake line, so a cookie value that
    // leaks into any other log line fails too.
    for (const auto& [name, value] : cookies_) EXPECT_EQ(err.find(value), std::string::npos);
}

TEST_F(DxStream, OpenStreamWaitsForTheSnapshot) {
    auto opened = open_stream(base_, cookie_header(cookies_), {12s, 300ms});
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_TRUE(std::regex_match(opened->tracking_id, std::regex("[0-9a-f-]{36}"))) << opened->tracking_id;
    const TradingState& state = opened->state;
    ASSERT_TRUE(state.current_account);
    EXPECT_FALSE(state.accounts.empty());
    EXPECT_TRUE(state.metrics);
    EXPECT_FALSE(state.instruments.empty());
}

TEST_F(DxStream, ASilentServerGivesIdlesAndTheGoneReceiverClosesTheStream) {
    control("POST", "/_sim/stream", {{"quiet", true}});
    auto opened = open_stream(base_, cookie_header(cookies_), {12s, 100ms});
    ASSERT_TRUE(opened);
    ::testing::internal::CaptureStderr();
    auto started = start_stream(std::move(opened->connection), {300ms, 30s});
    ASSERT_TRUE(started);
    std::optional<EventReceiver> rx = std::move(*started);
    for (int idles = 0; idles < 2;) {
        auto event = rx->recv();
        ASSERT_TRUE(event);
        if (std::holds_alternative<broker_event::Idle>(*event)) ++idles;
    }
    ASSERT_EQ(open_streams(), 1);
    rx.reset();
    const bool closed = eventually([&] { return open_streams() == 0; });
    const std::string err = strip_stamps(::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(std::regex_search(
        err, std::regex(R"(\[ws/diag\] CHANNEL_DISCONNECTED_ON_TIMEOUT session_age=\d+s last_recv_age=-?\d+s )")))
        << err;
    EXPECT_NE(err.find("[wire/ws-tx] opcode=Close len=0 local_initiated reason=channel_disconnected_on_timeout\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("stream EXIT"), std::string::npos);
}

TEST_F(DxStream, PingsAreAnsweredWithTheirPayloadAndCounted) {
    control("POST", "/_sim/stream", {{"quiet", true}});
    auto opened = open_stream(base_, cookie_header(cookies_), {12s, 100ms});
    ASSERT_TRUE(opened);
    ::testing::internal::CaptureStderr();
    auto started = start_stream(std::move(opened->connection), {200ms, 600ms});
    ASSERT_TRUE(started);
    EventReceiver& rx = *started;
    control("POST", "/_sim/ping", {{"payload", "hello-42"}});
    const bool answered = eventually([&] {
        const json s = control("GET", "/_sim/streams");
        return s.dump().find("hello-42") != std::string::npos;
    });
    std::this_thread::sleep_for(1500ms);  // past the next periodic line
    control("POST", "/_sim/close-streams", json::object());
    while (rx.recv()) {
    }
    const std::string err = strip_stamps(::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(answered);
    EXPECT_NE(err.find("[wire/ws-rx] opcode=Ping len=8 text=hello-42\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[wire/ws-tx] opcode=Pong len=8 text=hello-42\n"), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[ws/diag\] WS_PING received ping#1 session_age=\d+s pong_sent=true\n)")))
        << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[ws/diag\] PERIODIC session_age=\d+s .* pings=1 X_sent=0 X_fail=0 )")))
        << err;
    // A close without payload.
    EXPECT_NE(err.find("[wire/ws-rx] opcode=Close len=0 text=\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[ws/diag] DISCONNECT_CAUSE=server_close_frame (no frame)\n"), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[ws/diag\] DISCONNECT_SERVER_CLOSE session_age=)"))) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[ws/diag\] stream EXIT reason=server_close_frame session_age=\d+s\n)")))
        << err;
    EXPECT_NE(err.find("[wire/ws-tx] opcode=Close len=0 local_initiated reason=stream_exit/server_close_frame\n"),
              std::string::npos)
        << err;
}

TEST_F(DxStream, EventsFlowAndACloseWithStatusIsNamed) {
    auto opened = open_stream(base_, cookie_header(cookies_), {12s, 100ms});
    ASSERT_TRUE(opened);
    ::testing::internal::CaptureStderr();
    auto started = start_stream(std::move(opened->connection), {200ms, 30s});
    ASSERT_TRUE(started);
    EventReceiver& rx = *started;
    // A quote subscription makes the platform push quotes of that symbol.
    CookieJar jar;
    jar.cookies = cookies_;
    auto reply = api_request({&agent_, base_, token_, opened->tracking_id, &jar}, "PUT", base_ + "/api/marketdata",
                             R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
    ASSERT_TRUE(reply);
    ASSERT_LT(reply->status, 300) << reply->body;
    bool quoted = false;
    for (int i = 0; i < 200 && !quoted; ++i) {
        auto event = rx.recv_for(100ms);
        if (!event) continue;
        if (auto* price = std::get_if<broker_event::PriceUpdate>(&*event)) quoted = price->quote.symbol == "AAPL";
    }
    control("POST", "/_sim/close-streams", {{"code", 1001}, {"reason", "bye"}});
    while (rx.recv()) {
    }
    const std::string err = strip_stamps(::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(quoted);
    EXPECT_NE(err.find("[wire/ws-rx] opcode=Close len=20 text=code=Away reason=bye\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[ws/diag] DISCONNECT_CAUSE=server_close_frame code=Away reason=bye\n"), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(top_types=\[[^\]]*Quotes=\d+)"))) << err;
}

}  // namespace
