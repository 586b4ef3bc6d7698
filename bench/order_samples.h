#pragma once

// The platform's order JSON, as the benchmarks decode it: one realistic
// working limit order per index, and lists of them.

#include <fmt/format.h>

#include <string>

namespace kestrel::bench {

inline std::string order_text(int i) {
    return fmt::format(
        R"({{"account":"ACC1","orderId":{},"orderCode":"C{}","version":3,"clientOrderId":"cl{}",)"
        R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
        R"("finalStatus":false,"side":"BUY","tif":"DAY","issueTime":"2026-01-02T10:00:00.000Z",)"
        R"("transactionTime":"2026-01-02T10:00:01.000Z","orderChainId":{},"quantity":100,)"
        R"("limitPrice":187.25,"averagePrice":null,"filledQuantity":0,"remainingQuantity":100,)"
        R"("legs":[{{"instrument":"AAPL","positionEffect":"OPENING","price":187.25,"legRatio":1,)"
        R"("quantity":100,"filledQuantity":0,"remainingQuantity":100,"averagePrice":null}}],)"
        R"("instruments":[{{"symbol":"AAPL","type":"STOCK"}}],"createdTime":1767348000000}})",
        1000 + i, i, i, 500 + i);
}

// A JSON array of `n` orders.
inline std::string order_list_text(int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) {
        if (i) text += ",";
        text += order_text(i);
    }
    return text + "]";
}

}  // namespace kestrel::bench
