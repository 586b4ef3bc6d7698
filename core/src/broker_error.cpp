/*
 * Words a BrokerError in two ways: `to_string` puts the kind before the message, while
 * `error_status` puts the caller's action there unless the message already tells it.
 */
#include "broker_error.h"

namespace kestrel {

std::string debug_optional(const std::optional<bool>& v) {
    if (!v) return "None";
    return *v ? "Some(true)" : "Some(false)";
}

std::string error_status(std::string_view prefix, const BrokerError& error) {
    // The guard error carries no message; its text is built from the account and flag.
    const std::string& message = error.kind == BrokerError::Kind::LiveAccountGuard ? error.to_string() : error.message;
    // "Cancel error: " gives "Cancel"; a prefix without a space is taken whole.
    const std::string_view action = prefix.substr(0, prefix.find(' '));
    // The space after the action makes it match as a whole word: "Cancel refused: 10147" stands
    // alone, "Cancelled by broker" still gets the prefix.
    const bool says_it = error.kind == BrokerError::Kind::Refused ||
                         (!action.empty() && message.starts_with(action) && message.size() > action.size() &&
                          message[action.size()] == ' ');
    return says_it ? message : fmt::format("{}{}", prefix, message);
}

std::string BrokerError::to_string() const {
    switch (kind) {
        case Kind::Config: return fmt::format("config error: {}", message);
        case Kind::Login: return fmt::format("login failed: {}", message);
        case Kind::Http: return fmt::format("HTTP error: {}", message);
        case Kind::WebSocket: return fmt::format("WebSocket error: {}", message);
        case Kind::Json: return fmt::format("JSON error: {}", message);
        case Kind::Io: return fmt::format("IO error: {}", message);
        case Kind::Refused: return message;
        case Kind::LiveAccountGuard:
            return fmt::format(
                "live account guard: account {} is not a paper account (paperMoney={}). "
                "Set allow_live = true to trade on live accounts.",
                account, debug_optional(paper_money));
    }
    // Reached only if `kind` holds no named value.
    return message;
}

}  // namespace kestrel
