#pragma once

// The web platform's short-locate desk: a request is PENDING until the next
// tick quotes it (QUOTED), then the trader accepts (ACCEPTED) or declines
// (DECLINED) the quote before it runs out (EXPIRED).

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::sim {

struct LocateQuote {
    long long available_quantity = 0;
    double rate_per_share = 0;
    double total_cost = 0;
    long long expires_ms = 0;  // Unix epoch
};

struct ShortLocate {
    long long id = 0;
    std::string account;
    std::string symbol;
    long long requested_quantity = 0;
    std::string destination;
    std::string status;  // PENDING, QUOTED, ACCEPTED, DECLINED, EXPIRED
    std::optional<LocateQuote> quote;
    long long created_ms = 0;
};

// Why accept or decline did nothing: the JSON error word and the message.
struct LocateRefusal {
    std::string error;
    std::string message;
};

class ShortLocateDesk {
public:
    // Larger requests find no lender.
    static constexpr long long kMaxQuantity = 50000;
    static constexpr long long kQuoteLifetimeMs = 5 * 60 * 1000;
    static constexpr std::string_view kDestination = "KSIM_LOCATE";

    ShortLocate issue(const std::string& account, const std::string& symbol, long long quantity, long long now_ms);
    std::expected<ShortLocate, LocateRefusal> accept(const std::string& account, const std::string& id, long long now_ms);
    std::expected<ShortLocate, LocateRefusal> decline(const std::string& account, const std::string& id);
    // Quotes pending requests at the symbol's price per share and lets
    // stale quotes expire; returns the requests that changed.
    std::vector<ShortLocate> tick(long long now_ms, const std::function<double(const std::string&)>& price_of);
    std::vector<ShortLocate> all() const;

private:
    ShortLocate* find(const std::string& account, const std::string& id);  // needs mu_

    mutable std::mutex mu_;
    std::vector<ShortLocate> locates_;
    long long next_id_ = 5001;
};

}  // namespace kestrel::sim
