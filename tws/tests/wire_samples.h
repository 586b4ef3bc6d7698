#pragma once

// Gateway frames as a real gateway lays them out, written with '|' for each
// NUL so they stay readable; shared by the decoder tests and benchmarks.

#include <string>
#include <string_view>

namespace kestrel::tws::samples {

inline std::string nul(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c == '|') c = '\0';
    return out;
}

// openOrder for BUY 10 AAPL LMT 150.25 DAY on DU111111, order 1001 (136 fields).
inline constexpr std::string_view kOpenOrder =
    "5|1001|265598|AAPL|STK||0|?||SMART|USD|AAPL|NMS|BUY|10|LMT|150.25|0.0|DAY||DU111111||0||2001|880000003|0|0|0||"
    "880000003.0/DU111111/10||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|"
    "2147483647|2147483647|||0||IB|0|0||0|0|Submitted|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308||||||0|0|0|None|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|0||||0|1|0|0|0|||0||100|0.02|||";

// placeOrder for the same order (115 fields).
inline constexpr std::string_view kPlaceOrderLmt =
    "3|1001|0|AAPL|STK||0|||SMART||USD|||||BUY|10|LMT|150.25||DAY||DU111111||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|"
    "||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0|||||||0|||||||||0|0|0||||0|||";

inline constexpr std::string_view kSymbolSamples =
    "79|9004|2|265598|AAPL|STK|NASDAQ|USD|5|CFD|OPT|IOPT|WAR|BAG|APPLE INC||38708077|AAPL|STK|MEXI|MXN|0|APPLE INC||";

inline constexpr std::string_view kContractData =
    "10|9005|AAPL|STK||0||SMART|USD|AAPL|NMS|NMS|265598|0.01||ACTIVETIM,AD,WHATIF|SMART,AMEX,OVERNIGHT|1|0|APPLE INC|"
    "NASDAQ||Technology|Computers|Computers|US/Eastern|20250324:0400-20250324:2000;20250325:0400-20250325:2000;"
    "20250329:CLOSED|20250324:0930-20250324:1600;20250325:0930-20250325:1600;20250329:CLOSED|||1|ISIN|US0378331005|1|"
    "||26,26,26||COMMON|0.0001|0.0001|100|";

// execDetails answering request 9006: the last 4 of a SELL of 10 (31 fields).
inline constexpr std::string_view kExecDetails =
    "11|9006|1001|265598|AAPL|STK||0.0|||SMART|USD|AAPL|NMS|0000e0d5.67e1a2b3.01.01|20250324  14:30:05|DU111111|"
    "ISLAND|SLD|4|187.5|880000003|2001|0|10|187.45|ref-1||||2|";

}  // namespace kestrel::tws::samples
