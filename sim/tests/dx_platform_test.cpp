/*
 * Drives a DxPlatform over loopback sockets and checks its HTTP answers, its stream messages and
 * the book behind it. The fixture builds a new SimBook and a platform on top of it for each of its
 * tests; Browser makes blocking HTTP requests with a cookie jar and token, and StreamClient opens
 * a WebSocket with that browser's cookies. Tests act in three ways: as a logged-in browser,
 * through the /_sim control paths on a separate connection, or directly on the book and platform
 * objects. The effect is then read from the answer, the book or the next stream text. Stream tests
 * first read up to SHORT_LOCATE_ORDER, so that a later wait does not match a message of the
 * opening snapshot. Many tables run their rows in order against one platform, so a row can depend
 * on the rows before it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "book.h"
#include "dx_platform.h"
#include "dx_stream_messages.h"

namespace kestrel::sim {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Json = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The recording test expects this exact text back and a Content-Length of 37, its length in bytes,
// so a change here has to be made there too.
constexpr const char* kRightLogin = R"({"password":"demo","username":"demo"})";
// The stream test compares the recorded request target with this text byte for byte, so the
// percent-encoding has to stay as written.
constexpr const char* kConnector =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
    "&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
    "&sessionState=dx-new&guest-mode=false";
// Sent as a stream text, then compared whole with the platform's log of received texts, so spacing
// and key order count.
constexpr const char* kSaveRoute = R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_DU111111 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})";

// Inflates a complete gzip body. Input that is cut short or damaged ends the loop with a code
// other than Z_STREAM_END, which fails the check after the loop, and what was inflated up to then
// is still returned.
std::string gunzip(const std::string& data) {
    z_stream zs{};
    // 31 is the largest window, 15 bits, plus 16, which makes zlib accept a gzip wrapper only; a
    // bare zlib or deflate stream would be an error.
    EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
    // zlib's input pointer is not const by default, hence the cast; inflate only reads through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[4096];
    int rc = Z_OK;
    // Z_OK means there is more to do, so each round gets the whole chunk as output space again.
    // The loop ends at the end of the stream or at the first error, including the one zlib gives
    // when it can make no progress.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        // avail_out is what inflate left unused: with 96 of the 4096 bytes left over, 4000 are
        // appended.
        out.append(chunk, sizeof chunk - zs.avail_out);
    }
    inflateEnd(&zs);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

// One HTTP response, copied out of the parser so that it outlives the request that fetched it.
// Headers stay a list, in order and with repeats, because there can be several Set-Cookie lines
// and one test compares the whole list.
struct Answer {
    int status = 0;
    Fields headers;
    std::string body;  // inflated when it came gzip-compressed

    // Names are compared with their case, so a caller has to spell a header as the platform sends
    // it.
    std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers)
            if (n == name) out.push_back(v);
        return out;
    }
    // Gives the first value, or an empty string when there is none, so a missing header and an
    // empty one look the same here.
    std::string header(std::string_view name) const {
        auto values = all(name);
        return values.empty() ? "" : values.front();
    }
    // The Set-Cookie value of that cookie, empty when none came.
    std::string cookie(std::string_view name) const {
        // For "JSESSIONID=AB; Path=/" the name has 10 characters and the semicolon is at 13, so 13
        // - 10 - 1 = 2 characters, "AB", are taken. The "=" in the prefix keeps a longer cookie
        // name from matching. Without a semicolon the length is huge and substr stops at the end
        // of the text.
        for (const auto& v : all("Set-Cookie"))
            if (v.starts_with(std::string(name) + "=")) return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
        return "";
    }
    // Throws when the body is not JSON, an empty body included, so tests that expect an empty body
    // compare the text instead.
    Json json() const { return Json::parse(body); }
};

// One keep-alive connection with a browser's cookie jar and CSRF token.
class Browser {
public:
    // Connects at once and throws if that fails. The order in which browsers are created matters
    // to the test that checks connection numbers.
    Browser(net::io_context& ioc, int port) : socket_(ioc) {
        socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    }

    // One blocking request and its answer on the kept connection. It throws
    // boost::system::system_error when the peer hangs up before answering, which the outage and
    // lost-answer tests count on; the object's connection is then of no further use.
    Answer send(const std::string& method, const std::string& target, const Fields& headers = {}, const std::string& body = "") {
        http::request<http::string_body> req{http::string_to_verb(method), target, 11};
        // Host goes first, then the caller's headers, Cookie and the length. The recording test
        // checks that order, so these steps can't be swapped freely.
        req.set(http::field::host, "127.0.0.1");
        // insert keeps repeated names and the caller's spelling, such as a lower-case
        // "content-type"; set would replace an earlier field of the same name.
        for (const auto& [n, v] : headers) req.insert(n, v);
        // An empty jar sends no Cookie header at all, as on a browser's first visit.
        if (!jar.empty()) {
            std::string cookies;
            for (const auto& [n, v] : jar) cookies += (cookies.empty() ? "" : "; ") + n + "=" + v;
            req.set(http::field::cookie, cookies);
        }
        req.body() = body;
        // Works out Content-Length from the body, so it has to come after the body is set. A POST
        // or PUT with an empty body gets a length of 0, a GET with none gets no length header.
        req.prepare_payload();
        http::write(socket_, req);
        http::response_parser<http::string_body> parser;
        // Bodies over 4,194,304 bytes (1 << 22) end the read with an error.
        parser.body_limit(1 << 22);
        // The read may take in more than this response; the surplus stays in the member buffer for
        // the next call, which is why the buffer is not a local.
        http::read(socket_, buffer_, parser);
        const auto& res = parser.get();
        Answer a;
        a.status = static_cast<int>(res.result_int());
        for (const auto& f : res) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        a.body = a.header("Content-Encoding") == "gzip" ? gunzip(res.body()) : res.body();
        // Only name and value reach the jar: "a=b; Path=/" becomes a -> b, and path, expiry and
        // other attributes are ignored. The first "=" splits, so a value may hold more of them,
        // and an item without one is skipped.
        for (const auto& v : a.all("Set-Cookie")) {
            const auto item = v.substr(0, v.find(';'));
            if (const auto eq = item.find('='); eq != std::string::npos) jar[item.substr(0, eq)] = item.substr(eq + 1);
        }
        return a;
    }

    // Loads the start page and takes the token out of its meta tag; the cookies reach the jar
    // through send(). If the page has no such tag, the earlier token stays in place.
    Answer open() {
        Answer a = send("GET", "/");
        std::smatch m;
        if (std::regex_search(a.body, m, std::regex(R"re(<meta name="csrf" content="([0-9a-f]+)">)re"))) csrf = m[1];
        return a;
    }

    // Posts the credentials without a CSRF token. New cookies from a successful login replace the
    // old ones in the jar, while csrf keeps the value from the last page load. The status does not
    // tell success from failure; the body's loginInfoTO does.
    Answer login(const std::string& body = kRightLogin) {
        return send("POST", "/api/auth/login", {{"Content-Type", "application/json; charset=UTF-8"}}, body);
    }

    // A request of the web client's API: JSON body and the CSRF token.
    Answer api(const std::string& method, const std::string& target, const std::string& body = "") {
        // The token goes out even when it is empty or stale, so a test can provoke a refusal by
        // changing csrf alone.
        return send(method, target, {{"Content-Type", "application/json; charset=UTF-8"}, {"X-CSRF-Token", csrf}}, body);
    }

    // The same text send() would use, for the stream's handshake. The jar is a sorted map, so
    // cookies come in name order, whatever order they were set in.
    std::string cookie_header() const {
        std::string cookies;
        for (const auto& [n, v] : jar) cookies += (cookies.empty() ? "" : "; ") + n + "=" + v;
        return cookies;
    }

    // Public together with csrf so that a test can put back old cookies, or carry a session over
    // to a new connection by copying both.
    std::map<std::string, std::string> jar;
    std::string csrf;

private:
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// The messages of one stream text, each checked against its length prefix,
// which counts UTF-16 code units.
std::vector<std::string> framed_messages(const std::string& text) {
    // Splits texts such as "2|{}1|x": the digits before the bar give 2, two units are walked over,
    // "{}" is taken, and the next prefix starts right after it with nothing in between.
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto bar = text.find('|', at);
        const std::string digits = text.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
        // A missing bar, an empty prefix and one with anything but digits all fail here, before
        // stoul could throw on them.
        if (bar == std::string::npos || digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
            ADD_FAILURE() << "no length prefix at " << at << " in " << text;
            break;
        }
        const std::size_t wanted = std::stoul(digits);
        // The prefix counts UTF-16 units but the text is UTF-8, so the end has to be found
        // character by character; adding the prefix to the position would stop too early after any
        // character outside ASCII.
        std::size_t end = bar + 1, units = 0;
        while (end < text.size() && units < wanted) {
            const auto lead = static_cast<unsigned char>(text[end]);
            // The lead byte gives the length, assuming well-formed UTF-8. "Ó" starts with 0xC3, so
            // it is 2 bytes and 1 unit; "🦅" starts with 0xF0, so it is 4 bytes and 2 units, a
            // surrogate pair.
            const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            units += bytes == 4 ? 2 : 1;
            end += bytes;
        }
        // Differs when the text ends before the prefix is used up, or when the prefix would cut a
        // four-byte character in half and the walk ends one unit over.
        EXPECT_EQ(units, wanted) << text;
        out.push_back(text.substr(bar + 1, end - bar - 1));
        // The end lies at least one past the bar, so each round moves forward, even for a prefix
        // of 0.
        at = end;
    }
    return out;
}

// One stream of the web client, opened with a browser's cookies.
class StreamClient {
public:
    // Connects and does the WebSocket handshake straight away. A refused upgrade does not throw:
    // the caller looks at status() and error.
    StreamClient(net::io_context& ioc, int port, const Browser& browser) : ws_(ioc) {
        auto& socket = ws_.next_layer();
        socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
        // A message that never comes fails the test instead of hanging it.
        const timeval limit{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Copied into the decorator by value, so nothing in it refers to the browser, which may be
        // a temporary.
        const std::string cookie = browser.cookie_header();
        ws_.set_option(websocket::stream_base::decorator([cookie](websocket::request_type& req) { req.set(http::field::cookie, cookie); }));
        // Runs only while a read is in progress, so pings show up in the list after a later next()
        // or until(). It captures this, so the object must stay where it was built; stream()
        // returns it as a prvalue, which constructs it in place without a move.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
        });
        // This overload reports through error instead of throwing and hands back the HTTP
        // response, so that a refusal such as 401 can be checked.
        ws_.handshake(response_, "127.0.0.1", kConnector, error);
    }

    // 101 when the upgrade was accepted; otherwise the stream can't be read.
    int status() const { return static_cast<int>(response_.result_int()); }

    // The next text, or nothing once the stream is over (`error` and reason() tell how).
    std::optional<std::string> next() {
        beast::flat_buffer buffer;
        // Gives one whole message, however many frames it took. Pings and a Close frame met on the
        // way are answered inside this call.
        ws_.read(buffer, error);
        if (error) return std::nullopt;
        return beast::buffers_to_string(buffer.data());
    }

    // Reads texts until one holds a message of that type; its messages, parsed.
    std::vector<Json> until(const std::string& type, int* texts_before = nullptr) {
        // The limit keeps a feed that goes on without the wanted type from looping for ever. Texts
        // read before the match are dropped, so a test has to wait for messages in the order they
        // arrive.
        for (int i = 0; i < 2000; ++i) {
            auto text = next();
            if (!text) break;
            std::vector<Json> messages;
            bool found = false;
            for (const auto& m : framed_messages(*text)) {
                if (!m.starts_with("{")) continue;  // the tracking id
                messages.push_back(Json::parse(m));
                // The loop goes on after a match, because callers also check what else was packed
                // into the same text.
                found = found || messages.back()["type"] == type;
            }
            if (found) return messages;
            if (texts_before) ++*texts_before;
        }
        // Records the failure and returns an empty list, so message_of() then gives null; callers
        // assert on that or on the list before using it where the test could go on.
        ADD_FAILURE() << "no " << type << " message came: " << error.message();
        return {};
    }

    // Sends one text message, the stream's default kind, and throws if the write fails.
    void send(const std::string& text) { ws_.write(net::buffer(text)); }
    // Only meaningful once a read has ended with websocket::error::closed.
    websocket::close_reason reason() const { return ws_.reason(); }

    // Outcome of the handshake or of the latest read, overwritten by each of them.
    beast::error_code error;
    // Payloads of the pings received, oldest first.
    std::vector<std::string> pings;

private:
    websocket::stream<tcp::socket> ws_;
    websocket::response_type response_;
};

// The value at a JSON pointer, null when there is none.
Json member_at(const Json& json, const std::string& pointer) {
    const Json::json_pointer p(pointer);
    // Checking contains() first avoids the exception at() throws for a missing path. A missing
    // member and a JSON null come out the same, so a test that has to tell them apart asks
    // contains() itself.
    return json.contains(p) ? json.at(p) : Json();
}

// Returns the first match as a pointer into the caller's list, so it holds only until that list is
// reassigned or destroyed; null when no message has the type.
const Json* message_of(const std::vector<Json>& messages, const std::string& type) {
    for (const auto& m : messages)
        if (m["type"] == type) return &m;
    return nullptr;
}

// Builds the body of a single-leg day order. Prices that are not given are left out rather than
// sent as null, and the quantity's sign is passed through: a sale needs a negative one. So
// ("SELL", "STOP", -2, "MSFT", {}, 300.0) carries a stopPrice of 300 and no limitPrice.
std::string order(const std::string& side, const std::string& type, double quantity, const std::string& symbol,
                  std::optional<double> limit = {}, std::optional<double> stop = {}) {
    Json j;
    // Left empty, the order goes to the session's current account, which the account switch test
    // relies on.
    j["accountId"] = "";
    j["legs"] = Json::array({{{"positionEffect", "OPENING"}, {"ratioQuantity", 1}, {"symbol", symbol}}});
    if (limit) j["limitPrice"] = *limit;
    j["orderSide"] = side;
    j["orderType"] = type;
    j["quantity"] = quantity;
    // Fixed, because tests look for this value again as the answer's requestId, the book's
    // order_ref and the orderKey of a refusal.
    j["requestId"] = "gwt-uid-4242-test";
    if (stop) j["stopPrice"] = *stop;
    j["timeInForce"] = "DAY";
    return j.dump();
}

// Gives each test its own book, platform and port, so seeded positions and order ids start the
// same every time. The sockets are used with blocking calls only, so the io_context is never run.
class DxPlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto bound = platform.start();
        // The fatal assertion keeps the test body from running against a port of 0 when the
        // platform did not start.
        ASSERT_TRUE(bound) << bound.error();
        port = *bound;
    }

    // Each call opens another connection with an empty jar, which means another session.
    Browser browser() { return Browser(ioc, port); }
    StreamClient stream(const Browser& b) { return StreamClient(ioc, port, b); }
    // A connection of its own for every call, without cookies or token. Control requests therefore
    // don't touch the state of the browser under test, and they still work when that browser's
    // connection is blocked or cut.
    Answer control(const std::string& method, const std::string& path, const std::string& body = "") {
        return browser().send(method, path, {}, body);
    }
    Browser logged_in() {
        Browser b = browser();
        b.open();
        // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
        EXPECT_EQ(b.login().json()["loginInfoTO"]["successful"], true);
        return b;
    }
    // Empty when the book has no row for the pair. A position closed to zero is still found, with
    // a quantity of 0.
    std::optional<SimPosition> position(const std::string& account, const std::string& symbol) {
        for (const auto& p : book.positions())
            if (p.account == account && p.symbol == symbol) return p;
        return std::nullopt;
    }

    // Declared before the platform because members are built in this order and destroyed in
    // reverse: the platform is made on an existing book and goes away before it.
    SimBook book{BookOptions{{"DU111111", "DU222222"}, 1, 1001}};
    DxPlatform platform{book, DxPlatformOptions{0, "demo", "demo"}};
    net::io_context ioc;
    int port = 0;
};

TEST_F(DxPlatformTest, StartPageStartsASessionWithAFreshToken) {
    struct Case {
        const char* accept_encoding;
        bool gzip;
    };
    // The last row names gzip but rules it out with q=0, so looking for the word alone would give
    // the wrong answer.
    const Case cases[] = {
        {nullptr, false},
        {"gzip, deflate, br, zstd", true},
        {"br;q=1.0, gzip;q=0", false},
    };
    std::set<std::string> tokens;
    for (const auto& c : cases) {
        // The first row's pointer is null, which can't be printed as text, hence the replacement.
        SCOPED_TRACE(c.accept_encoding ? c.accept_encoding : "no Accept-Encoding");
        Browser b = browser();
        Fields headers;
        if (c.accept_encoding) headers.emplace_back("Accept-Encoding", c.accept_encoding);
        Answer a = b.send("GET", "/", headers);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Encoding"), c.gzip ? "gzip" : "");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(a.body, m, std::regex(R"re(<meta name="csrf" content="([0-9a-f]{32})">)re")));
        tokens.insert(m[1]);
        // Fatal, as the next two lines index into the list.
        ASSERT_EQ(a.all("Set-Cookie").size(), 2u);
        EXPECT_TRUE(std::regex_match(a.all("Set-Cookie")[0], std::regex("JSESSIONID=[0-9A-F]{32}; Path=/; HttpOnly")));
        EXPECT_TRUE(a.all("Set-Cookie")[1].starts_with("DXT_SESSION="));

        // A reload in the same session: a new token, the same cookies.
        Answer again = b.open();
        tokens.insert(b.csrf);
        // No new cookies on the second load shows that the platform recognised the session from
        // the jar.
        EXPECT_TRUE(again.all("Set-Cookie").empty());
    }
    // A set drops repeats, so 3 cases with 2 page loads each must leave 6 different tokens.
    EXPECT_EQ(tokens.size(), 2 * std::size(cases));
}

// Every login answers 200, and only the body says whether it worked. A lookup that needs a login
// therefore shows, for each row, whether the session really got in.
TEST_F(DxPlatformTest, LoginAcceptsOnlyTheRightCredentialsOfAKnownSession) {
    struct Case {
        const char* name;
        bool page_first;
        std::string body;
        bool successful;
    };
    const Case cases[] = {
        {"right", true, kRightLogin, true},
        {"wrong password", true, R"({"password":"demo2","username":"demo"})", false},
        {"wrong user", true, R"({"password":"demo","username":"root"})", false},
        {"not JSON", true, "username=demo&password=demo", false},
        {"no session", false, kRightLogin, false},
    };
    const std::string lookup = "/api/instruments/info?symbol=AAPL";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Browser b = browser();
        if (c.page_first) b.open();
        // Kept to compare and to replay later. It is empty in the row that loads no page, but its
        // entries are read only after a successful login, which has loaded one.
        const auto before = b.jar;
        Answer a = b.login(c.body);
        EXPECT_EQ(a.status, 200);
        const Json info = a.json()["loginInfoTO"];
        EXPECT_EQ(info["successful"], c.successful);
        EXPECT_EQ(b.send("GET", lookup).status, c.successful ? 200 : 401);
        if (!c.successful) {
            EXPECT_EQ(info["errorMessage"], "Invalid username or password");
            // A failed login neither renews the cookies nor starts a session for a client that had
            // none.
            EXPECT_TRUE(a.all("Set-Cookie").empty());
            continue;
        }
        EXPECT_EQ(info["userLogin"], "demo");
        // Both cookies change, and the session id from before the login is dead.
        EXPECT_NE(a.cookie("JSESSIONID"), "");
        EXPECT_NE(a.cookie("JSESSIONID"), before.at("JSESSIONID"));
        EXPECT_NE(a.cookie("DXT_SESSION"), before.at("DXT_SESSION"));
        // Going back to the old cookies must give 401: the login may not leave the earlier id
        // usable beside the new one.
        b.jar = before;
        EXPECT_EQ(b.send("GET", lookup).status, 401);
    }
}

TEST_F(DxPlatformTest, AccountSwitchNeedsALoginTheTokenAndAKnownAccount) {
    struct Case {
        const char* name;
        bool login;
        bool right_token;
        const char* account;  // as written in the query
        int status;
        const char* account_after;
    };
    // %32 is the character 2, so "DU%32%32%32222" decodes to DU222222 and must match the account
    // after decoding. The last row has no account to check, because no order can be placed without
    // a login.
    const Case cases[] = {
        {"known", true, true, "DU222222", 200, "DU222222"},
        {"percent-encoded", true, true, "DU%32%32%32222", 200, "DU222222"},
        {"unknown", true, true, "DU999999", 403, "DU111111"},
        {"wrong token", true, false, "DU222222", 403, "DU111111"},
        {"not logged in", false, true, "DU222222", 401, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Browser b = browser();
        b.open();
        if (c.login) b.login();
        const auto before = b.jar;
        // Has the shape of a token, 32 hex digits, so it is refused for its value and not for its
        // form.
        if (!c.right_token) b.csrf = "0123456789abcdef0123456789abcdef";
        Answer a = b.api("POST", std::string("/api/accounts/switch?accountId=") + c.account);
        EXPECT_EQ(a.status, c.status);
        if (c.status != 200) {
            EXPECT_TRUE(a.json().contains("error"));
        }
        // The state cookie changes with the account; the session id does not.
        EXPECT_EQ(a.cookie("JSESSIONID"), "");
        // A state cookie comes exactly when the switch worked.
        EXPECT_EQ(a.cookie("DXT_SESSION").empty(), c.status != 200);
        if (c.status == 200) {
            EXPECT_NE(a.cookie("DXT_SESSION"), before.at("DXT_SESSION"));
        }
        if (!c.account_after) continue;

        // An order without an account goes to the session's current one.
        b.open();  // a fresh, right token
        // A limit of 100 is far under AAPL's price, so the order rests; only the account it was
        // booked to matters.
        Answer placed = b.api("POST", "/api/orders/single", order("BUY", "LIMIT", 1, "AAPL", 100.0));
        ASSERT_EQ(placed.status, 200) << placed.body;
        EXPECT_EQ(book.order(placed.json()["orderId"].get<int>())->account, c.account_after);
    }
}

TEST_F(DxPlatformTest, OrdersGoThroughTheBook) {
    struct Case {
        const char* name;
        std::string payload;
        int status;
        const char* book_status;  // on success
        const char* message;      // part of the refusal
    };
    // Sales carry negative quantities, and a positive one is refused as contradicting orderSide.
    // The two MSFT orders rest in different states: the limit is Submitted, while the untriggered
    // stop is PreSubmitted. All rows share one book, and the totals after the loop depend on every
    // filled one.
    const Case cases[] = {
        {"market buy", order("BUY", "MARKET", 10, "AAPL"), 200, "Filled", nullptr},
        {"marketable limit sell", order("SELL", "LIMIT", -5, "NVDA", 50.0), 200, "Filled", nullptr},
        {"resting limit", order("BUY", "LIMIT", 3, "MSFT", 300.0), 200, "Submitted", nullptr},
        {"resting stop", order("SELL", "STOP", -2, "MSFT", {}, 300.0), 200, "PreSubmitted", nullptr},
        {"triggered stop", order("SELL", "STOP", -5, "NVDA", {}, 200.0), 200, "Filled", nullptr},
        {"stop without a stop price", order("SELL", "STOP", -1, "AAPL", 140.0), 422, nullptr, "stop price"},
        {"stop limit without a limit price", order("SELL", "STOP_LIMIT", -1, "AAPL", {}, 140.0), 422, nullptr, "limit price"},
        {"stop price as text", R"({"legs":[{"symbol":"AAPL"}],"orderSide":"BUY","orderType":"STOP","quantity":1,"stopPrice":"160",
            "timeInForce":"DAY"})", 422, nullptr, "stopPrice"},
        {"zero quantity", order("BUY", "MARKET", 0, "AAPL"), 422, nullptr, "quantity"},
        {"unknown symbol", order("BUY", "MARKET", 1, "ZZZZ"), 422, nullptr, "Unknown instrument ZZZZ"},
        {"sale with a positive quantity", order("SELL", "MARKET", 5, "AAPL"), 422, nullptr, "orderSide"},
        {"limit without a price", order("BUY", "LIMIT", 1, "AAPL"), 422, nullptr, "limit price"},
        {"no legs", R"({"orderSide":"BUY","orderType":"MARKET","quantity":1,"timeInForce":"DAY"})", 422, nullptr, "legs"},
        {"not JSON", "{", 422, nullptr, "JSON"},
    };
    Browser b = logged_in();
    int resting = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = b.api("POST", "/api/orders/single", c.payload);
        ASSERT_EQ(a.status, c.status) << a.body;
        const Json j = a.json();
        if (c.status != 200) {
            EXPECT_TRUE(j["error"].is_string());
            EXPECT_NE(j["message"].get<std::string>().find(c.message), std::string::npos) << j["message"];
            continue;
        }
        EXPECT_EQ(j["requestId"], "gwt-uid-4242-test");
        const auto placed = book.order(j["orderId"].get<int>());
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed->status, c.book_status);
        EXPECT_EQ(placed->account, "DU111111");
        EXPECT_EQ(placed->order_ref, "gwt-uid-4242-test");
        // Only the MSFT buy limit ends as "Submitted", so this is the order cancelled below; the
        // waiting stop has another status and is passed over.
        if (placed->status == "Submitted") resting = placed->order_id;
    }
    // From 100 AAPL the market buy makes 110, and from 200 NVDA the two sales of 5 make 190. A
    // refused row that had reached the book would show up here.
    EXPECT_EQ(position("DU111111", "AAPL")->quantity, 110);
    EXPECT_EQ(position("DU111111", "NVDA")->quantity, 190);

    const std::string cancel = "/api/orders/cancel?accountId=DU111111&orderChainId=";
    EXPECT_EQ(b.api("DELETE", cancel + std::to_string(resting)).status, 200);
    EXPECT_EQ(book.order(resting)->status, "Cancelled");
    EXPECT_EQ(b.api("DELETE", cancel + "424242").status, 404);
    // Order 11 exists but belongs to DU111111; asked for under the other account it counts as
    // unknown.
    EXPECT_EQ(b.api("DELETE", "/api/orders/cancel?accountId=DU222222&orderChainId=11").status, 404);

    // The body names the position but no quantity; the platform has to take that from the book,
    // and the TSLA position must end at 0.
    auto close_body = [](const std::string& symbol) {
        return Json{{"positionKey", {{"accountId", "DU111111"}, {"positionCode", "c"}, {"symbol", symbol}}}, {"requestId", "r-1"}}.dump();
    };
    EXPECT_EQ(b.api("POST", "/api/positions/close", close_body("TSLA")).status, 200);
    EXPECT_EQ(position("DU111111", "TSLA")->quantity, 0);
    EXPECT_EQ(b.api("POST", "/api/positions/close", close_body("MSFT")).status, 422);
}

// The rows share one platform and one login. The short locate rows follow a single locate through
// its states, so they have to stay in this order.
TEST_F(DxPlatformTest, EndpointsAnswerInTheirShapes) {
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        bool tick_first;  // let the platform move on before the request
        int status;
        const char* pointer;
        // An empty string here means the body itself must be empty. ordered_json compares objects
        // member by member in order, so an expected object has to list its members as the platform
        // sends them.
        Json expected;
    };
    const std::string issue = "/api/shortlocate/issue?accountId=DU111111&symbol=";
    const std::string accept = "/api/shortlocate/accept?accountId=DU111111&shortLocateOrderId=";
    // The first locate gets id 5001 and is PENDING, so accepting it is a "bad state"; after a tick
    // it is quoted and can be accepted, and from then on it can't be declined. %41 is "A", so
    // "%41APL" must find AAPL. Buying 10 at a limit of 100 has an estimated effect of -10 * 100 =
    // -1000.
    const Case cases[] = {
        {"GET", "/api/suggest/multiasset?text=sp&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE", "", false, 200,
         "/root/suggests/0", Json{{"id", 756733}, {"name", "SPY"}, {"description", "SPDR S&P 500 ETF TRUST"}, {"type", "ETF"},
                                  {"exchange", "ARCA"}, {"currency", "USD"}, {"tickSize", 0.01}}},
        {"GET", "/api/suggest/multiasset?text=spy&instrumentTypes=STOCK&groupBy=NONE", "", false, 200, "/root/suggests", Json::array()},
        {"GET", "/api/instruments/info?symbol=TEF&timezoneOffset=-300&withExDividends=true", "", false, 200, "/precision", 4},
        {"GET", "/api/instruments/info?symbol=%41APL&timezoneOffset=-300&withExDividends=true", "", false, 200, "/tradingHours", "09:30-16:00"},
        {"GET", "/api/instruments/info?symbol=ZZZZ&timezoneOffset=-300&withExDividends=true", "", false, 404, "/error", "NOT_FOUND"},
        {"POST", "/api/prospectiveMetrics/orders/single", order("BUY", "LIMIT", 10, "AAPL", 100.0), false, 200, "/estimatedBPEffect", -1000.0},
        {"PUT", "/api/marketdata", R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})", false, 200, "", ""},
        {"PUT", "/api/marketdepth", R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"}],"symbolsToRemove":[]})", false, 200, "", ""},
        {"PUT", "/api/timeandsale", R"({"symbolsToAdd":"AAPL"})", false, 400, "/error", "BAD_REQUEST"},
        {"PUT", "/api/users/settings", R"({"settings":{"DEFAULT_ORDER_ROUTE_DU111111 STOCK":"SMART"}})", false, 200,
         "/settings/DEFAULT_ORDER_ROUTE_DU111111 STOCK", "SMART"},
        {"POST", "/api/orders/historyToOrders?from=1700000000000&to=1700086400000", "", false, 200, "", ""},
        {"POST", issue + "TSLA&quantity=100", "", false, 200, "", Json{{"status", "PENDING"}, {"locateId", 5001}}},
        {"POST", accept + "5001", "", false, 422, "/error", "bad state"},  // not quoted yet
        {"POST", accept + "5001", "", true, 200, "/status", "ACCEPTED"},
        {"POST", "/api/shortlocate/decline?accountId=DU111111&locateId=5001", "", false, 422, "/error", "bad state"},
        {"POST", accept + "77", "", false, 422, "", Json{{"message", ""}, {"error", "bad id"}}},
        {"POST", issue + "TSLA&quantity=1000000", "", false, 200, "", Json{{"status", "FAILED"}, {"message", "no shares available"}}},
        {"POST", issue + "ZZZZ&quantity=10", "", false, 200, "/status", "FAILED"},
        {"GET", "/client/connector", "", false, 400, "/error", "BAD_REQUEST"},  // not an upgrade
        {"GET", "/api/nowhere", "", false, 404, "/error", "NOT_FOUND"},
        {"GET", "/nowhere", "", false, 404, "/error", "NOT_FOUND"},
    };
    Browser b = logged_in();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // Moves the pending locate on to quoted, between two otherwise equal requests.
        if (c.tick_first) platform.tick();
        Answer a = b.api(c.method, c.target, c.body);
        ASSERT_EQ(a.status, c.status) << a.body;
        // Has to come before the parse below, which would throw on an empty body.
        if (c.expected == "") {
            EXPECT_EQ(a.body, "");
            continue;
        }
        // An empty pointer stands for the whole document, so those rows compare the complete
        // answer.
        EXPECT_EQ(a.json()[Json::json_pointer(c.pointer)], c.expected) << a.body;
    }
}

TEST_F(DxPlatformTest, RecordsRequestsAndServesQueuedAnswers) {
    // Created before the other browser on purpose, which makes the recorded request come from
    // connection 2.
    Browser control = browser();
    Browser b = browser();
    // The mixed spelling is deliberate: the record has to keep header names and their order as
    // they were sent.
    const Fields headers = {{"content-type", "application/json"}, {"X-Requested-With", "XMLHttpRequest"}, {"Accept", "*/*"}};
    b.send("POST", "/api/auth/login?lang=en", headers, kRightLogin);

    // There is no Cookie entry, since this browser has loaded no page and its jar is empty.
    const Json expected = Json::parse(R"([{"method":"POST","target":"/api/auth/login?lang=en",
        "headers":[["Host","127.0.0.1"],["content-type","application/json"],["X-Requested-With","XMLHttpRequest"],
                   ["Accept","*/*"],["Content-Length","37"]],
        "body":"{\"password\":\"demo\",\"username\":\"demo\"}","connection":2}])");
    // The control browser's connection came first.
    EXPECT_EQ(control.send("GET", "/_sim/requests").json(), expected);
    EXPECT_EQ(control.send("DELETE", "/_sim/requests").status, 200);
    // Empty although two control requests came since: /_sim requests are not recorded themselves.
    EXPECT_EQ(control.send("GET", "/_sim/requests").json(), Json::array());

    // Two answers for the same path are handed out one per request, in the order they were queued.
    // The third, without a path, is refused and must not join the queue.
    const char* first = R"({"path":"/api/auth/login","status":401,"headers":[["Set-Cookie","a=b; Path=/"],["X-Trace","1"]],"body":"nope"})";
    const char* second = R"({"path":"/api/auth/login","status":500,"body":"<html>boom</html>","gzip":true})";
    EXPECT_EQ(control.send("POST", "/_sim/next", {}, first).status, 200);
    EXPECT_EQ(control.send("POST", "/_sim/next", {}, second).status, 200);
    EXPECT_EQ(control.send("POST", "/_sim/next", {}, R"({"status":401})").status, 400);

    // Loading the page uses up neither queued answer, because both are meant for the login path.
    b.open();
    Answer a = b.login();
    EXPECT_EQ(a.status, 401);
    // The complete list is compared: a queued answer goes out with its own headers plus a
    // Content-Length, and nothing else is added.
    EXPECT_EQ(a.headers, (Fields{{"Set-Cookie", "a=b; Path=/"}, {"X-Trace", "1"}, {"Content-Length", "4"}}));
    EXPECT_EQ(a.body, "nope");
    a = b.login();
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.header("Content-Encoding"), "gzip");
    // The body was queued as plain text, compressed by the platform and inflated again in send().
    EXPECT_EQ(a.body, "<html>boom</html>");
    // Neither answer logged the session in; the queue is empty now.
    EXPECT_EQ(b.send("GET", "/api/instruments/info?symbol=AAPL").status, 401);
    EXPECT_EQ(b.login().json()["loginInfoTO"]["successful"], true);

    std::vector<std::string> targets;
    // Covers the time since the record was cleared. Requests that got a queued answer are recorded
    // like the others.
    for (const auto& r : control.send("GET", "/_sim/requests").json()) targets.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    EXPECT_EQ(targets, (std::vector<std::string>{"GET /", "POST /api/auth/login", "POST /api/auth/login",
                                                 "GET /api/instruments/info?symbol=AAPL", "POST /api/auth/login"}));
}

TEST(DxStreamFraming, LengthsCountUtf16CodeUnits) {
    struct Case {
        std::string message;
        std::string framed;
    };
    // The second row has 6 + 10 + 2 = 18 units though it is 19 bytes long; the third has 6 + 2 + 2
    // = 10 in 12 bytes.
    const Case cases[] = {
        {"{}", "2|{}"},
        {R"({"d":"TELEFÓNICA"})", "18|{\"d\":\"TELEFÓNICA\"}"},  // Ó: two bytes, one unit
        {R"({"n":"🦅"})", "10|{\"n\":\"🦅\"}"},                 // four bytes, a surrogate pair
    };
    for (const auto& c : cases) EXPECT_EQ(dx::framed(c.message), c.framed);
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.insert(dx::tracking_id());
        EXPECT_TRUE(std::regex_match(*ids.rbegin(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    }
    EXPECT_EQ(ids.size(), 3u);
}

TEST_F(DxPlatformTest, StreamStartsWithTheTrackingIdAndTheSnapshot) {
    // Only a logged-in session gets a stream; the upgrade is recorded like any request.
    Browser stranger = browser();
    // Loading the page gives this browser a session and cookies, so the 401 is for the missing
    // login and not for a missing session.
    stranger.open();
    EXPECT_EQ(stream(stranger).status(), 401);
    // Control requests are not recorded, so the last entry is the upgrade.
    const Json upgrade = control("GET", "/_sim/requests").json().back();
    EXPECT_EQ(upgrade["target"], kConnector);
    EXPECT_NE(upgrade["headers"].dump().find(R"(["Upgrade","websocket"])"), std::string::npos) << upgrade["headers"];

    // Stored for the user before any login, so it must already be in the first USER_SETTINGS
    // message. The eagle also puts a surrogate pair through the framing.
    ASSERT_EQ(control("POST", "/_sim/settings", R"({"user":"demo","settings":{"note":"🦅 Kestrel"}})").status, 200);
    Browser b = logged_in();
    // Without a pending locate the SHORT_LOCATE_ORDER message would have no entry to check.
    ASSERT_EQ(b.api("POST", "/api/shortlocate/issue?accountId=DU111111&symbol=TSLA&quantity=100").status, 200);

    struct Expect {
        const char* type;
        const char* pointer;
        Json value;
    };
    const Expect expects[] = {
        {"INSTRUMENTS", "/body/9/description", "TELEFÓNICA SA-SPON ADR"},
        {"ACCOUNTS", "/body/currentAccount/id", "DU111111"},
        {"ACCOUNTS", "/body/availableAccounts/1", Json::parse(R"({"id":"DU222222","accountCode":"DU222222","paperMoney":true,
            "cashType":"MARGIN","tradeAssetTypes":["STOCK","ETF"],"currency":"USD"})")},
        {"ACCOUNT_METRICS", "/body/allMetrics/cashWithoutLoan", 100000.0},
        {"POSITIONS", "/body/0/positionKey", Json{{"instrumentId", "265598"}, {"positionCode", "DU111111-265598"}}},
        {"POSITIONS", "/body/0/quantity", 100.0},
        {"ORDERS", "/accountId", "DU111111"},
        {"ORDERS", "/body/1/orderChainId", 12},
        {"ORDERS", "/body/1/quantity", -25.0},  // a sale, and no side
        {"ORDERS", "/body/1/legs/0/instrument", "NVDA"},
        {"ORDERS", "/body/1/status", "WORKING"},
        {"USER_SETTINGS", "/body/settings", Json{{"note", "🦅 Kestrel"}}},
        {"VADO_DEFAULT_BROKERAGE_ROUTING", "/body/defaultRoutes", Json{{"DU222222", {{"STOCK", "ARCA"}}}}},
        {"SHORT_LOCATE_DESTINATIONS", "/body/destinationCodes", Json::array({"KSIM_LOCATE"})},
        {"SHORT_LOCATE_ORDER", "/body/0/state", "PRICE_INQUIRED"},
    };
    // Both modes have to deliver the same snapshot and differ only in how many messages share a
    // text. The mode is set before the stream is opened.
    for (const bool pack : {true, false}) {
        SCOPED_TRACE(pack ? "packed" : "one message a text");
        ASSERT_EQ(control("POST", "/_sim/stream", Json{{"pack", pack}}.dump()).status, 200);
        StreamClient s = stream(b);
        ASSERT_EQ(s.status(), 101) << s.error.message();
        const auto first = s.next();
        ASSERT_TRUE(first);
        std::smatch id;
        // The prefix is 36 because the id has 32 hex digits and 4 hyphens; the fixed 4 and the
        // [89ab] mark a version 4 UUID.
        ASSERT_TRUE(std::regex_match(*first, id, std::regex("36\\|([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")))
            << *first;
        EXPECT_EQ(control("GET", "/_sim/streams").json()["streams"].back()["trackingId"], id[1].str());

        std::map<std::string, Json> by_type;
        // Collects the different message counts seen. The text with the tracking id was read
        // before the loop and does not count.
        std::set<std::size_t> per_text;
        // Stops at the short locate orders, so every other expected type has to arrive before them
        // or in the same text.
        while (!by_type.contains("SHORT_LOCATE_ORDER")) {
            const auto text = s.next();
            ASSERT_TRUE(text) << s.error.message();
            const auto messages = framed_messages(*text);
            per_text.insert(messages.size());
            for (const auto& m : messages) {
                Json j = Json::parse(m);
                by_type[j["type"].get<std::string>()] = j;
            }
        }
        const std::set<std::size_t> expected_sizes = pack ? std::set<std::size_t>{2, 3} : std::set<std::size_t>{1};
        EXPECT_EQ(per_text, expected_sizes);
        for (const auto& e : expects) {
            SCOPED_TRACE(std::string(e.type) + " " + e.pointer);
            ASSERT_TRUE(by_type.contains(e.type));
            EXPECT_EQ(member_at(by_type[e.type], e.pointer), e.value);
        }
    }
}

// The steps run in order on one stream and build on each other: the tick needs the three
// subscriptions before it, and a locate has to be issued before a tick can quote it. Moving a step
// changes what the later ones see.
TEST_F(DxPlatformTest, StreamPushesWhatChanges) {
    Browser b = logged_in();
    StreamClient s = stream(b);
    // The snapshot has ORDERS, POSITIONS and ACCOUNTS too; unread, they would be taken for the
    // answers to the steps.
    s.until("SHORT_LOCATE_ORDER");
    struct Step {
        const char* name;
        std::function<void()> act;
        const char* type;
        const char* pointer;
        Json value;
        std::vector<std::string> with;  // packed into the same text
    };
    const std::string issue = "/api/shortlocate/issue?accountId=DU111111&symbol=TSLA&quantity=100";
    // Orders 11 and 12 come first in the account's list, so the new web order is at index 2 and
    // the one cancelled directly in the book at index 0. That cancel shows that changes from
    // outside the web side are pushed as well.
    const Step steps[] = {
        {"quote subscription", [&] { b.api("PUT", "/api/marketdata", R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})"); },
         "QUOTE", "/body/0/symbol", "AAPL", {}},
        {"depth subscription", [&] { b.api("PUT", "/api/marketdepth", R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"MSFT"}],"symbolsToRemove":[]})"); },
         "LADDER", "/body/0/orderBookSymbol", Json{{"symbol", "MSFT"}, {"modelFilter", "ORDER"}}, {}},
        {"a tick after a time-and-sales subscription",
         [&] {
             b.api("PUT", "/api/timeandsale", R"({"symbolsToAdd":["NVDA"],"symbolsToRemove":[]})");
             platform.tick();
         },
         "TIME_AND_SALE", "/body/0/symbol", "NVDA", {"QUOTE", "LADDER"}},
        {"filled web order", [&] { b.api("POST", "/api/orders/single", order("BUY", "MARKET", 10, "AAPL")); },
         "ORDERS", "/body/2/status", "COMPLETED", {"POSITIONS", "ACCOUNT_METRICS"}},
        {"order cancelled elsewhere", [&] { book.cancel(11); }, "ORDERS", "/body/0/status", "CANCELED", {}},
        {"refused web order", [&] { b.api("POST", "/api/orders/single", order("BUY", "MARKET", 1, "ZZZZ")); },
         "MESSAGE", "/body/0/parametersTO", Json::parse(R"({"orderKey":"gwt-uid-4242-test","symbol":"ZZZZ","orderStatus":"REJECTED",
             "rejectReason":"Unknown instrument ZZZZ"})"), {}},
        {"locate issued", [&] { b.api("POST", issue); }, "SHORT_LOCATE_UPDATE", "/body/status", "PENDING", {}},
        {"locate quoted", [&] { platform.tick(); }, "SHORT_LOCATE_QUOTE", "/body/status", "QUOTED", {}},
        {"settings saved on the stream", [&] { s.send(kSaveRoute); },
         "USER_SETTINGS", "/body/settings/DEFAULT_ORDER_ROUTE_DU111111 STOCK", "SMART", {}},
        {"account switch", [&] { b.api("POST", "/api/accounts/switch?accountId=DU222222"); },
         "ACCOUNT_SWITCHED", "/body/accountId", "DU222222", {"ACCOUNTS", "ACCOUNT_METRICS", "POSITIONS", "ORDERS"}},
    };
    // Declared outside the loop because the text of the last step, the account switch, is examined
    // further after it.
    std::vector<Json> messages;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        messages = s.until(step.type);
        const Json* m = message_of(messages, step.type);
        ASSERT_TRUE(m);
        EXPECT_EQ(member_at(*m, step.pointer), step.value) << m->dump();
        // until() returns the messages of a single text, so finding the others here proves they
        // were packed with it.
        for (const auto& other : step.with) EXPECT_TRUE(message_of(messages, other)) << other;
    }
    ASSERT_TRUE(message_of(messages, "ACCOUNTS"));
    EXPECT_EQ(member_at(*message_of(messages, "ACCOUNTS"), "/body/currentAccount/id"), "DU222222");
    // The list now belongs to DU222222, whose first order is 13; entries of the former account
    // must be gone.
    EXPECT_EQ(member_at(*message_of(messages, "ORDERS"), "/body/0/orderChainId"), 13);
    const Json streams = control("GET", "/_sim/streams").json();
    EXPECT_EQ(streams["open"], 1);
    EXPECT_EQ(streams["streams"].back()["received"], Json::array({kSaveRoute}));

    // Settings are the user's: a new session sees them from the start.
    Browser later = logged_in();
    StreamClient fresh = stream(later);
    const auto first = fresh.until("USER_SETTINGS");
    EXPECT_EQ(member_at(*message_of(first, "USER_SETTINGS"), "/body/settings/DEFAULT_ORDER_ROUTE_DU111111 STOCK"), "SMART");
}

// A busy feed goes in turn over the session's subscriptions, every message
// of a call packed into one text: per quoted symbol a quote (its walk
// stepped, so the bids move), a ladder of each book, a print of each line.
TEST_F(DxPlatformTest, TheBusyFeedGoesInTurnOverEverySubscription) {
    Browser b = logged_in();
    StreamClient s = stream(b);
    s.until("SHORT_LOCATE_ORDER");
    b.api("PUT", "/api/marketdata", R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})");
    b.api("PUT", "/api/marketdepth", R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"}],"symbolsToRemove":[]})");
    b.api("PUT", "/api/timeandsale", R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
    s.until("LADDER");  // the subscriptions' first answers
    std::vector<std::string> kinds;
    std::map<std::string, std::vector<double>> bids;
    // Two quoted symbols, one ladder and one print make a turn of 4, so every call for 4 events
    // covers one full turn and gives each symbol one quote. After 20 calls there are 20 bids for
    // each.
    for (int call = 0; call < 20; ++call) {
        platform.publish_market_events(4);
        const auto messages = s.until("QUOTE");
        // Fatal, because the check by i % 4 below only lines up when each text has exactly four
        // messages.
        ASSERT_EQ(messages.size(), 4u) << "call " << call;
        for (const auto& m : messages) {
            kinds.push_back(m["type"]);
            ASSERT_EQ(m["body"].size(), 1u);
            if (m["type"] == "QUOTE") bids[m["body"][0]["symbol"]].push_back(m["body"][0]["bid"]);
        }
    }
    // Two quotes, a ladder, a print, and again.
    const std::string turn[] = {"QUOTE", "QUOTE", "LADDER", "TIME_AND_SALE"};
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], turn[i % 4]) << i;
    for (const char* symbol : {"AAPL", "MSFT"}) {
        ASSERT_EQ(bids[symbol].size(), 20u) << symbol;
        int moved = 0;
        for (std::size_t i = 1; i < bids[symbol].size(); ++i) moved += bids[symbol][i] != bids[symbol][i - 1];
        // 20 bids give 19 comparisons. More than 10 must differ, which leaves room for steps where
        // the bid stays the same.
        EXPECT_GT(moved, 10) << symbol;
    }
}

// A stop limit walked through its stop by the price control: its record
// keeps the stop's type and prices from placement to fill.
TEST_F(DxPlatformTest, StopOrdersKeepTheirStopPriceOnTheStream) {
    struct Refused {
        const char* body;
        int status;
    };
    // A valid body names a known symbol and either a positive numeric last or release set to true,
    // and not both. An unknown symbol is the one 404, as that body is well formed.
    const Refused refused[] = {
        {R"({"symbol":"AAPL"})", 400},
        {R"({"last":148.5})", 400},
        {R"({"symbol":"AAPL","last":"148.5"})", 400},
        {R"({"symbol":"AAPL","last":-1})", 400},
        {R"({"symbol":"AAPL","last":148.5,"release":true})", 400},
        {R"({"symbol":"AAPL","release":false})", 400},
        {R"({"symbol":"AAPL","last":148.5,"bid":148})", 400},
        {R"({"symbol":"ZZZZ","last":1})", 404},
    };
    for (const auto& r : refused) EXPECT_EQ(control("POST", "/_sim/price", r.body).status, r.status) << r.body;
    EXPECT_EQ(book.quote("AAPL").last, 150.0);  // none of them moved it

    // Setting the price also holds it, so only this test's own price calls move AAPL until the
    // release at the end.
    Answer held = control("POST", "/_sim/price", R"({"symbol":"AAPL","last":150})");
    ASSERT_EQ(held.status, 200) << held.body;
    EXPECT_EQ(held.json(), Json::parse(R"({"symbol":"AAPL","bid":149.99,"ask":150.02,"last":150.0,"held":true})"));

    Browser b = logged_in();
    StreamClient s = stream(b);
    s.until("SHORT_LOCATE_ORDER");
    Answer placed = b.api("POST", "/api/orders/single", order("SELL", "STOP_LIMIT", -10, "AAPL", 148.9, 149.0));
    ASSERT_EQ(placed.status, 200) << placed.body;
    const int id = placed.json()["orderId"].get<int>();
    // The order's record in the next ORDERS push.
    auto record = [&](int order_id) {
        // Takes the next ORDERS push and drops it, so it has to be called exactly once for each
        // change, in step with the loop below.
        const auto messages = s.until("ORDERS");
        for (const auto& o : message_of(messages, "ORDERS")->at("body"))
            if (o["orderId"] == order_id) return o;
        ADD_FAILURE() << "order " << order_id << " is not in the list";
        return Json();
    };
    struct Step {
        const char* price;  // the control's body, none for the placement
        const char* book_status;
        const char* status;
        double remaining;
    };
    // The sale has its stop at 149.0 and its limit at 148.9. At 150 the stop waits; at 148.5 it
    // triggers, but the bid is under the limit, so the order rests; at 149.2 the bid is above the
    // limit and it fills. Remaining is signed like the quantity: -10, then 0.
    const Step steps[] = {
        {nullptr, "PreSubmitted", "WORKING", -10},
        {R"({"symbol":"AAPL","last":148.5})", "Submitted", "WORKING", -10},  // triggered; the limit is out of reach
        {R"({"symbol":"AAPL","last":149.2})", "Filled", "COMPLETED", 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.price ? step.price : "placed");
        // The first step has no price, because the placement above has already caused its push.
        if (step.price) {
            ASSERT_EQ(control("POST", "/_sim/price", step.price).status, 200);
        }
        const Json o = record(id);
        EXPECT_EQ(book.order(id)->status, step.book_status);
        EXPECT_EQ(o["type"], "STOP_LIMIT");
        EXPECT_EQ(o["stopPrice"], 149.0);
        EXPECT_EQ(o["limitPrice"], 148.9);
        EXPECT_EQ(o["status"], step.status);
        EXPECT_EQ(o["remainingQuantity"], step.remaining);
    }
    // A sale fills at the bid, which is better here than its limit of 148.9.
    EXPECT_EQ(book.order(id)->avg_fill_price, book.quote("AAPL").bid);

    // Other orders' records carry the member empty, as limitPrice for a market order.
    placed = b.api("POST", "/api/orders/single", order("BUY", "MARKET", 1, "AAPL"));
    ASSERT_EQ(placed.status, 200) << placed.body;
    const Json market = record(placed.json()["orderId"].get<int>());
    EXPECT_EQ(market["type"], "MARKET");
    // Checked separately, since the member has to be present and null; reading a missing key from
    // a const object is not allowed.
    ASSERT_TRUE(market.contains("stopPrice"));
    EXPECT_TRUE(market["stopPrice"].is_null());
    EXPECT_EQ(control("POST", "/_sim/price", R"({"symbol":"AAPL","release":true})").json()["held"], false);
}

TEST_F(DxPlatformTest, ControlPathsPingAndCloseStreams) {
    Browser b = logged_in();
    {
        StreamClient s = stream(b);
        s.until("SHORT_LOCATE_ORDER");
        // The control answers with the number of streams pinged.
        ASSERT_EQ(control("POST", "/_sim/ping", R"({"payload":"hello"})").json()["streams"], 1);
        // The push comes after the ping, so reading it answers the ping first.
        b.api("PUT", "/api/marketdata", R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
        s.until("QUOTE");
        EXPECT_EQ(s.pings, std::vector<std::string>{"hello"});
        // The pong reached the server before this text, and the answer to it comes after.
        s.send(kSaveRoute);
        s.until("USER_SETTINGS");
        const Json log = control("GET", "/_sim/streams").json()["streams"].back();
        EXPECT_EQ(log["pongs"], Json::array({"hello"}));
        EXPECT_EQ(log["received"], Json::array({kSaveRoute}));

        ASSERT_EQ(control("POST", "/_sim/stream", R"({"ping_ms":1})").status, 200);
        // Pings are only noticed during a read, so each round ticks to cause a quote and then
        // reads up to it. The limit of 1000 rounds ends the loop if "p1" does not come.
        for (int i = 0; i < 1000 && std::find(s.pings.begin(), s.pings.end(), "p1") == s.pings.end(); ++i) {
            platform.tick();
            s.until("QUOTE");
        }
        EXPECT_NE(std::find(s.pings.begin(), s.pings.end(), "p1"), s.pings.end());
        // Turns the automatic pings off again, as the setting belongs to the platform and not to
        // the stream that ends with this block.
        ASSERT_EQ(control("POST", "/_sim/stream", R"({"ping_ms":0})").status, 200);
        // A WebSocket control frame holds at most 125 bytes of payload, so 126 is the smallest
        // size that must be refused.
        EXPECT_EQ(control("POST", "/_sim/ping", R"({"payload":")" + std::string(126, 'x') + R"("})").status, 400);
    }

    struct Case {
        const char* name;
        const char* settings;
        std::function<void()> act;
        websocket::close_code code;
        const char* reason;
    };
    // "quiet" holds back the pushes of the subscription and the tick but not the Close frame, so
    // the first thing read is the close. Rows that send no code or reason must show up as
    // close_code::none and an empty reason.
    const Case cases[] = {
        {"close without payload", "{}", [&] { control("POST", "/_sim/close-streams", "{}"); }, websocket::close_code::none, ""},
        {"close with a code", "{}", [&] { control("POST", "/_sim/close-streams", R"({"code":1000,"reason":"bye"})"); },
         websocket::close_code::normal, "bye"},
        {"close on switch", R"({"close_on_switch":true})", [&] { b.api("POST", "/api/accounts/switch?accountId=DU222222"); },
         websocket::close_code::none, ""},
        {"quiet", R"({"quiet":true})",
         [&] {
             b.api("PUT", "/api/marketdata", R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
             platform.tick();
             control("POST", "/_sim/close-streams", R"({"code":1001,"reason":"away"})");
         },
         websocket::close_code::going_away, "away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the row before switched on, before the new stream opens, because the
        // settings outlast a stream.
        ASSERT_EQ(control("POST", "/_sim/stream", R"({"quiet":false,"close_on_switch":false})").status, 200);
        StreamClient s = stream(b);
        s.until("SHORT_LOCATE_ORDER");
        // Applied only after the snapshot was read, so the setting affects nothing but the action
        // that follows.
        ASSERT_EQ(control("POST", "/_sim/stream", c.settings).status, 200);
        c.act();
        // Nothing comes after the snapshot but the Close frame.
        EXPECT_FALSE(s.next());
        EXPECT_EQ(s.error, websocket::error::closed) << s.error.message();
        EXPECT_EQ(s.reason().code, c.code);
        EXPECT_EQ(std::string(s.reason().reason.data(), s.reason().reason.size()), c.reason);
    }
    EXPECT_EQ(control("POST", "/_sim/close-streams", R"({"reason":"no code"})").status, 400);
    EXPECT_EQ(control("POST", "/_sim/stream", R"({"pack":1})").status, 400);
}

// A late switch confirmation: the answer comes first, the stream tells of
// the switch no sooner than switch_confirm_ms later.
TEST_F(DxPlatformTest, TheStreamCanConfirmASwitchLate) {
    Browser b = logged_in();
    StreamClient s = stream(b);
    s.until("SHORT_LOCATE_ORDER");
    const Answer set = control("POST", "/_sim/stream", R"({"switch_confirm_ms":300})");
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(set.json()["switch_confirm_ms"], 300);
    // Taken before the request goes out, so the measured time can't be shorter than the platform's
    // delay.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(b.api("POST", "/api/accounts/switch?accountId=DU222222").status, 200);
    const auto switched = s.until("ACCOUNT_SWITCHED");
    ASSERT_FALSE(switched.empty());
    // Only a lower bound: a slow machine makes the wait longer, which is no failure.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
    const Json* confirmed = message_of(switched, "ACCOUNT_SWITCHED");
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(member_at(*confirmed, "/body/accountId"), "DU222222");
    EXPECT_EQ(control("POST", "/_sim/stream", R"({"switch_confirm_ms":-1})").status, 400);
}

TEST_F(DxPlatformTest, OrderFaultsLoseAnswersAndStallPreChecks) {
    Browser b = logged_in();
    // A bad setting is refused, and the good ones beside it are not taken either.
    EXPECT_EQ(control("POST", "/_sim/fault", R"({"lose_order_answers":2,"stall_precheck_ms":-5})").status, 400);
    // An empty object changes nothing and returns the current settings, which shows that the valid
    // 2 of the refused request was not kept.
    const Json untouched = control("POST", "/_sim/fault", "{}").json();
    EXPECT_EQ(untouched["lose_order_answers"], 0);
    EXPECT_EQ(untouched["stall_precheck_ms"], 0);
    // Arms one lost answer. The pre-check that follows is delayed but still answered, so the loss
    // is left for the order.
    const Json armed = control("POST", "/_sim/fault", R"({"lose_order_answers":1,"stall_precheck_ms":300})").json();
    EXPECT_EQ(armed["lose_order_answers"], 1);
    EXPECT_EQ(armed["stall_precheck_ms"], 300);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b.api("POST", "/api/prospectiveMetrics/orders/single", order("BUY", "MARKET", 10, "AAPL")).status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    // The order takes effect; its connection closes without an answer.
    EXPECT_THROW(b.api("POST", "/api/orders/single", order("BUY", "MARKET", 10, "AAPL")), boost::system::system_error);
    // 100 + 10: the position has changed although the client saw only a hang-up.
    EXPECT_EQ(position("DU111111", "AAPL")->quantity, 110);
    // The old connection is closed, so the same session goes on over a new one with the cookies
    // and token copied.
    Browser again = browser();
    again.jar = b.jar;
    again.csrf = b.csrf;
    // Only one loss was armed, so this order is answered, and the counter reads 0 afterwards.
    EXPECT_EQ(again.api("POST", "/api/orders/single", order("BUY", "MARKET", 10, "AAPL")).status, 200);
    EXPECT_EQ(position("DU111111", "AAPL")->quantity, 120);
    EXPECT_EQ(control("POST", "/_sim/fault", "{}").json()["lose_order_answers"], 0);
}

// A fill by hand takes a working order at the touch, whatever its limit,
// and the streams hear of it as of any fill.
TEST_F(DxPlatformTest, AFillByHandFillsAWorkingOrderAtTheTouch) {
    Browser b = logged_in();
    StreamClient s = stream(b);
    s.until("SHORT_LOCATE_ORDER");
    const Answer placed = b.api("POST", "/api/orders/single", order("BUY", "LIMIT", 3, "MSFT", 300.0));
    ASSERT_EQ(placed.status, 200) << placed.body;
    const int id = placed.json()["orderId"].get<int>();
    // Read before the fill and without a tick in between, to know the price the order should get.
    const Quote q = book.quote("MSFT");

    const Answer filled = control("POST", "/_sim/fill", Json{{"order_id", id}}.dump());
    ASSERT_EQ(filled.status, 200) << filled.body;
    EXPECT_EQ(filled.json(), (Json{{"order_id", id}, {"filled", true}}));
    EXPECT_EQ(book.order(id)->status, "Filled");
    // The ask is above the order's limit of 300, which is why the order was resting; a fill by
    // hand does not look at the limit.
    EXPECT_EQ(book.order(id)->avg_fill_price, q.ask);
    const auto pushed = s.until("POSITIONS");
    ASSERT_TRUE(message_of(pushed, "ORDERS"));

    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    // 404 is for a well-formed id with no working order behind it, including one too large for a
    // 32-bit integer. 400 is for a malformed body: a wrong type, a missing id or an unknown key.
    const Case cases[] = {
        {"already filled", Json{{"order_id", id}}.dump(), 404},
        {"unknown order", R"({"order_id":424242})", 404},
        {"beyond an order id", R"({"order_id":99999999999})", 404},
        {"id as text", R"({"order_id":"1001"})", 400},
        {"no id", "{}", 400},
        {"another key", R"({"order_id":1001,"price":1})", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = control("POST", "/_sim/fill", c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_TRUE(a.json()["error"].is_string()) << a.body;
    }
}

// The book's record holds every order with its state now and account, the
// positions and the fills, whichever side placed them.
TEST_F(DxPlatformTest, TheBookRecordHoldsEveryOrderPositionAndFill) {
    Browser b = logged_in();
    // The book starts with seeded orders, so the three new ones are found at before, before + 1
    // and before + 2, in the order they were placed.
    const int before = static_cast<int>(book.orders().size());
    const Answer resting = b.api("POST", "/api/orders/single", order("BUY", "LIMIT", 3, "MSFT", 300.0));
    ASSERT_EQ(resting.status, 200) << resting.body;
    ASSERT_EQ(b.api("POST", "/api/orders/single", order("BUY", "MARKET", 10, "AAPL")).status, 200);
    // Goes straight into the book for client 7, with no web request, so the record has to include
    // orders from outside the web side.
    OrderRequest tws{book.next_order_id(), 7, "DU222222", "TSLA", "SELL", "MKT", "DAY", "", 2, {}, {}};
    // place() gives something back only when it refuses an order, so an empty result means it was
    // accepted.
    ASSERT_FALSE(book.place(tws));

    const Json record = control("GET", "/_sim/book").json();
    const Json& orders = record["orders"];
    ASSERT_EQ(orders.size(), static_cast<std::size_t>(before + 3));
    const Json& limit = orders[before];
    EXPECT_EQ(limit["order_id"], resting.json()["orderId"]);
    EXPECT_EQ(limit["account"], "DU111111");
    EXPECT_EQ(limit["status"], "Submitted");
    EXPECT_EQ(limit["limit_price"], 300.0);
    EXPECT_TRUE(limit["stop_price"].is_null());
    EXPECT_EQ(orders[before + 1]["status"], "Filled");
    EXPECT_EQ(orders[before + 1]["filled"], 10.0);
    EXPECT_EQ(orders[before + 2]["account"], "DU222222");
    EXPECT_EQ(orders[before + 2]["client_id"], 7);
    EXPECT_EQ(record["next_order_id"], book.next_order_id());
    EXPECT_EQ(record["quotes"]["AAPL"]["last"], book.quote("AAPL").last);

    // The AAPL buy and the TSLA sale have filled and the MSFT limit rests, so there are at least
    // two fills and the latest belongs to the sale.
    ASSERT_GE(record["executions"].size(), 2u);
    const Json& last = record["executions"].back();
    EXPECT_EQ(last["order_id"], tws.order_id);
    EXPECT_EQ(last["action"], "SELL");
    EXPECT_EQ(last["quantity"], 2.0);
    EXPECT_GT(last["time_ms"].get<long long>(), 0);
    // Stays false when no row matches, so a missing position fails just as a wrong quantity does.
    bool aapl = false;
    for (const auto& p : record["positions"])
        if (p["account"] == "DU111111" && p["symbol"] == "AAPL") aapl = p["quantity"] == position("DU111111", "AAPL")->quantity;
    EXPECT_TRUE(aapl);
}

// Requests of the web side while it is down; a hang-up throws.
bool answered(Browser& b, const std::string& method, const std::string& target, const std::string& body = "") {
    try {
        // Any status counts as an answer, an error too; only a connection that breaks before the
        // response gives false.
        return b.api(method, target, body).status > 0;
    } catch (const boost::system::system_error&) {
        return false;
    }
}

// A DXtrade outage drops the streams without a Close frame and leaves every
// request unanswered, an order whose answer was stalled when it began
// included: that order still takes effect. The control paths keep answering.
TEST_F(DxPlatformTest, AnOutageCutsTheWebSideOffButNotItsControls) {
    Browser b = logged_in();
    StreamClient s = stream(b);
    s.until("SHORT_LOCATE_ORDER");
    // The same session on a new connection, needed because an outage closes the browser's old one.
    const auto again = [&] {
        Browser fresh = browser();
        fresh.jar = b.jar;
        fresh.csrf = b.csrf;
        return fresh;
    };
    EXPECT_EQ(control("POST", "/_sim/outage", R"({"tws":1})").status, 400);
    EXPECT_EQ(control("POST", "/_sim/outage", R"({"web":true})").status, 400);
    // An empty object reads the state without changing it, and shows that neither refused request
    // started an outage.
    EXPECT_EQ(control("POST", "/_sim/outage", "{}").json(), (Json{{"tws", false}, {"dxtrade", false}}));

    EXPECT_EQ(control("POST", "/_sim/outage", R"({"dxtrade":true})").json(), (Json{{"tws", false}, {"dxtrade", true}}));
    EXPECT_FALSE(s.next());
    // A proper close would end the read with error::closed; any other error means the line was
    // simply cut.
    EXPECT_NE(s.error, websocket::error::closed) << "no Close frame";
    EXPECT_FALSE(answered(b, "GET", "/api/instruments/info?symbol=AAPL"));
    // The call before used a connection from before the outage; this one is opened during it, and
    // it has to go unanswered too.
    Browser during = again();
    EXPECT_FALSE(answered(during, "POST", "/api/orders/single", order("BUY", "MARKET", 1, "AAPL")));
    StreamClient refused = stream(again());
    EXPECT_NE(refused.status(), 101);
    EXPECT_EQ(control("GET", "/_sim/streams").json()["open"], 0);
    // Still 100, so the order sent during the outage did not take effect, unlike the stalled one
    // further down.
    EXPECT_EQ(position("DU111111", "AAPL")->quantity, 100);

    // The two outages are independent: one request ends the web side's and starts the other, and
    // the web side has to answer again while tws is still down.
    EXPECT_EQ(control("POST", "/_sim/outage", R"({"dxtrade":false,"tws":true})").json(),
              (Json{{"tws", true}, {"dxtrade", false}}));
    Browser after = again();
    EXPECT_EQ(after.api("GET", "/api/instruments/info?symbol=AAPL").status, 200);

    // An order stalled on its way when the line goes: it takes effect, its
    // answer is lost, even with the line back before the stall ends.
    ASSERT_EQ(control("POST", "/_sim/fault", R"({"stall_orders_ms":1500})").status, 200);
    // Clears the record, so that a size of 1 in the loop below can only mean the stalled order has
    // arrived. The polling itself is not recorded.
    control("DELETE", "/_sim/requests");
    // Starts as true so that only a call that really went unanswered can pass. The thread writes
    // it, and it is read only after the join.
    bool stalled_answered = true;
    // The call blocks for the length of the stall, so it needs a thread of its own while this one
    // switches the outage on and off. Nothing else may use that browser until the join.
    std::thread placing([&] { stalled_answered = answered(after, "POST", "/api/orders/single", order("BUY", "MARKET", 10, "AAPL")); });
    bool arrived = false;
    // The outage must start after the order has arrived, or the order would be cut off instead of
    // stalled. Polling waits for that, for a limited number of rounds.
    for (int i = 0; i < 5000 && !arrived; ++i) {
        arrived = control("GET", "/_sim/requests").json().size() == 1;
        if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Must not be fatal: returning here would destroy a thread that is still joinable, and that
    // ends the whole program.
    EXPECT_TRUE(arrived);
    // Both calls are meant to fall within the 1500 ms stall, so the line is back when the stall
    // ends and the answer must be lost all the same.
    control("POST", "/_sim/outage", R"({"dxtrade":true})");
    control("POST", "/_sim/outage", R"({"dxtrade":false})");
    placing.join();
    EXPECT_FALSE(stalled_answered);
    // 100 + 10: the stalled order took effect although its answer was lost.
    EXPECT_EQ(position("DU111111", "AAPL")->quantity, 110);
    ASSERT_EQ(control("POST", "/_sim/fault", R"({"stall_orders_ms":0})").status, 200);
    // With the stall off, a new connection of the same session trades normally again, which brings
    // the position to 120.
    EXPECT_EQ(again().api("POST", "/api/orders/single", order("BUY", "MARKET", 10, "AAPL")).status, 200);
    EXPECT_EQ(position("DU111111", "AAPL")->quantity, 120);
}

}  // namespace
}  // namespace kestrel::sim
