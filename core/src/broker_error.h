#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// Every fallible operation of the core reports one of these; the display
// texts are shown to the trader behind an action prefix ("Save error: {}").
struct BrokerError {
    enum class Kind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard, Refused };

    Kind kind = Kind::Config;
    std::string message;               // payload of every kind but LiveAccountGuard
    std::string account;               // LiveAccountGuard only
    std::optional<bool> paper_money;   // LiveAccountGuard only
    // The request may have reached the broker, but the connection went before
    // its answer came: what it did is unknown, and it must not be sent again.
    bool answer_lost = false;

    static BrokerError config(std::string m) { return {Kind::Config, std::move(m), {}, {}}; }
    static BrokerError login(std::string m) { return {Kind::Login, std::move(m), {}, {}}; }
    static BrokerError http(std::string m) { return {Kind::Http, std::move(m), {}, {}}; }
    static BrokerError websocket(std::string m) { return {Kind::WebSocket, std::move(m), {}, {}}; }
    static BrokerError json(std::string m) { return {Kind::Json, std::move(m), {}, {}}; }
    static BrokerError io(std::string m) { return {Kind::Io, std::move(m), {}, {}}; }
    // The broker's own refusal of an order, told in its words as they stand
    // ("Order 1001 refused: 110 …"): no prefix of ours.
    static BrokerError refused(std::string m) { return {Kind::Refused, std::move(m), {}, {}}; }
    static BrokerError live_account_guard(std::string account, std::optional<bool> paper) {
        return {Kind::LiveAccountGuard, {}, std::move(account), paper};
    }

    BrokerError lost_answer() && {
        answer_lost = true;
        return std::move(*this);
    }

    std::string to_string() const;
    bool operator==(const BrokerError&) const = default;
};

// What the status line says of a failure: the error's own message once,
// behind `prefix` ("Connection failed: …"), or alone when it already says
// what happened: a broker's refusal, or a message naming the prefix's action
// ("Cancel refused: 10147 …" under "Cancel error: "). The kind's prefix
// ("config error: ") stays in the debug log's whole form.
std::string error_status(std::string_view prefix, const BrokerError& error);

// Debug form of an optional boolean: None, Some(true), Some(false).
std::string debug_optional(const std::optional<bool>& v);

}  // namespace kestrel

template <>
struct fmt::formatter<kestrel::BrokerError> : fmt::formatter<std::string> {
    auto format(const kestrel::BrokerError& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
