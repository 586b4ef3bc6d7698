/*
 * Turns the codes TWS sends for accounts and orders into the program's own values, and gives
 * short-locate states their text. The status and order-type functions search fixed tables by
 * exact, case-sensitive match and hand on a word they don't list; the side and time-in-force
 * functions ignore case and fall back to a fixed word. The functions share no mutable state, so
 * they can be called from several threads.
 */
#include "model.h"

namespace kestrel {

std::string_view to_string(ShortLocateStatus status) {
    switch (status) {
        case ShortLocateStatus::Pending: return "Pending";
        case ShortLocateStatus::Quoted: return "Quoted";
        case ShortLocateStatus::Accepted: return "Accepted";
        case ShortLocateStatus::Declined: return "Declined";
        case ShortLocateStatus::Expired: return "Expired";
        case ShortLocateStatus::Failed: return "Failed";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "Pending";
}

Account ibkr_account(std::string_view code) {
    Account a;
    a.id = std::string(code);
    a.account_code = std::string(code);
    a.currency = "USD";
    a.paper_money = code.starts_with("DU");
    return a;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

struct WordMap {
    std::string_view from;
    std::string_view to;
};

constexpr WordMap kIbkrStatus[] = {
    {"ApiPending", "PENDING"},     {"PendingSubmit", "PENDING"}, {"PreSubmitted", "PENDING"},
    {"Submitted", "WORKING"},      {"Filled", "FILLED"},         {"Cancelled", "CANCELLED"},
    {"ApiCancelled", "CANCELLED"}, {"Inactive", "REJECTED"},
};

constexpr WordMap kIbkrOrderType[] = {
    {"MKT", "MARKET"},
    {"LMT", "LIMIT"},
    {"STP", "STOP"},
    {"STP LMT", "STOP_LIMIT"},
};

}  // namespace

std::string normalize_ibkr_status(std::string_view tws_status) {
    for (const auto& m : kIbkrStatus) {
        if (m.from == tws_status) return std::string(m.to);
    }
    // An unlisted status is upper-cased and kept: "PendingCancel" becomes "PENDINGCANCEL".
    std::string upper(tws_status);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

std::string normalize_ibkr_order_type(std::string_view tws_order_type) {
    for (const auto& m : kIbkrOrderType) {
        if (m.from == tws_order_type) return std::string(m.to);
    }
    return std::string(tws_order_type);
}

// Whatever isn't BUY, an empty action included, becomes SELL: "buy" gives BUY, "SSHORT" gives
// SELL.
std::string normalize_ibkr_side(std::string_view tws_action) {
    return iequals(tws_action, "BUY") ? "BUY" : "SELL";
}

// An unlisted or empty word becomes DAY, as "OPG" does.
std::string normalize_ibkr_tif(std::string_view tws_tif) {
    for (std::string_view word : {"GTC", "IOC", "GTD"}) {
        if (iequals(tws_tif, word)) return std::string(word);
    }
    return "DAY";
}

}  // namespace kestrel
