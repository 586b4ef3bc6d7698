// The connection kept ready for orders, over TLS against a small HTTPS
// server of the test's own on loopback, with a certificate made for the run
// and trusted through SSL_CERT_FILE: the handshake is done before the
// request, the request goes once, and a connection the server closed while
// it waited is never written to.

#include "dxtrade/ready_connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace kestrel::dxtrade;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A self-signed certificate for localhost, and its key, as PEM files in `dir`.
void make_certificate(const std::filesystem::path& dir) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    FILE* out = std::fopen((dir / "cert.pem").c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    out = std::fopen((dir / "key.pem").c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// Answers each request with 200 "done" and closes; counts connections and requests.
class HttpsServer {
public:
    explicit HttpsServer(const std::filesystem::path& dir) : tls_(ssl::context::tls_server) {
        tls_.use_certificate_chain_file((dir / "cert.pem").string());
        tls_.use_private_key_file((dir / "key.pem").string(), ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind({net::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~HttpsServer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        accepting_.join();
        close_idle();
        for (auto& t : serving_) t.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    struct Seen {
        int connection;
        std::string target;
    };
    std::vector<Seen> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return accepted_; }
    // Connections through their handshake, waiting for a request.
    std::size_t idle() {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }
    // Closes every connection that waits for a request, as a server does
    // with keep-alive connections idle too long.
    void close_idle() {
        std::lock_guard lock(mutex_);
        for (int fd : idle_) ::shutdown(fd, SHUT_RDWR);
    }

private:
    void accept_loop() {
        for (;;) {
            tcp::socket socket(ioc_);
            beast::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec) return;
            const int connection = ++accepted_;
            serving_.emplace_back([this, connection, s = std::move(socket)]() mutable { serve(connection, std::move(s)); });
        }
    }
    void serve(int connection, tcp::socket socket) {
        ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        beast::error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        const int fd = stream.lowest_layer().native_handle();
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(fd);
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, ec);
        {
            std::lock_guard lock(mutex_);
            std::erase(idle_, fd);
            if (!ec) requests_.push_back({connection, std::string(request.target())});
        }
        if (ec) return;
        http::response<http::string_body> response{http::status::ok, 11};
        response.body() = "done";
        response.prepare_payload();
        http::write(stream, response, ec);
        stream.shutdown(ec);
    }

    net::io_context ioc_;
    ssl::context tls_;
    tcp::acceptor acceptor_{ioc_};
    std::thread accepting_;
    std::vector<std::thread> serving_;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> idle_;
    std::vector<Seen> requests_;
};

bool eventually(const std::function<bool()>& holds) {
    for (int i = 0; i < 500; ++i) {
        if (holds()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return holds();
}

TEST(ReadyConnection, OverTlsEachRequestGoesOnceOnAConnectionOpenedBeforeIt) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("ready-tls-{}", ::getpid());
    std::filesystem::create_directories(dir);
    make_certificate(dir);
    // Trusted as the system's roots would be.
    ::setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
    HttpsServer server(dir);
    const std::string base = fmt::format("https://localhost:{}", server.port());
    ReadyConnection kept(base);
    EXPECT_TRUE(kept.serves(base + "/api/orders/single"));
    EXPECT_FALSE(kept.serves(fmt::format("https://127.0.0.1:{}/api/orders/single", server.port())));

    struct Case {
        const char* name;
        bool closed_while_idle;
    } cases[] = {{"kept ready", false}, {"closed by the server while it waited", true}, {"kept ready again", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(eventually([&] { return kept.ready(); }));
        const int opened = server.connections();
        if (c.closed_while_idle) {
            // The server's side of the handshake may end a moment after the client's.
            ASSERT_TRUE(eventually([&] { return server.idle() > 0; }));
            server.close_idle();
            std::this_thread::sleep_for(20ms);  // the close reaches the client
        }
        const std::size_t before = server.requests().size();
        auto reply = kept.perform("POST", base + "/api/orders/single?x=1", {{"Content-Type", "application/json"}},
                                  "{}", 5000);
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "done");
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().target, "/api/orders/single?x=1");
        // The kept connection, open before the request; or, once the server
        // had closed that one, a new one.
        if (c.closed_while_idle) {
            EXPECT_GT(seen.back().connection, opened);
        } else {
            EXPECT_LE(seen.back().connection, opened);
        }
    }
    // No connection carried two requests.
    std::vector<int> used;
    for (const auto& s : server.requests()) used.push_back(s.connection);
    std::sort(used.begin(), used.end());
    EXPECT_EQ(std::adjacent_find(used.begin(), used.end()), used.end());
    std::filesystem::remove_all(dir);
}

}  // namespace
