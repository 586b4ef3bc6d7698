/*
 * Turns order states and broker warnings into lines of text for the trader. The refusal check
 * keeps no memory: it reports the change into REJECTED, so the caller must pass the state held
 * before this one, or null for an order not seen yet.
 */
#include "desk/follow.h"

#include "desk/orders.h"

#include <fmt/format.h>

#include <ctime>

namespace kestrel {

std::optional<std::string> refusal_news(const Order* before, const Order& now, std::string_view since) {
    if (now.status != "REJECTED") return std::nullopt;
    if (before && before->status == "REJECTED") return std::nullopt;
    // A rejection of an earlier day, listed again by a refresh, is not news.
    const std::string& at = order_sort_key(now);
    // Times compare as text, so both must share one format. A stamp in the same second with a
    // fraction is longer, sorts after `since` and is still news.
    if (!before && !at.empty() && at < since) return std::nullopt;
    const std::string id = now.order_id ? *now.order_id : order_key(now).value_or("?");
    const std::string reason = now.reject_reason && !now.reject_reason->empty() ? *now.reject_reason : "no reason given";
    return fmt::format("Order {} refused: {}", id, reason);
}

std::string utc_now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

std::string warning_text(std::string_view order_id, int code, std::string_view text) {
    return fmt::format("Order {}: {} {}", order_id, code, text);
}

}  // namespace kestrel
