#pragma once

// Gateway → client messages at server version 176, written the way a real
// gateway writes them (Java number texts, \uXXXX escapes, unset markers).

#include <string>
#include <vector>

#include "book.h"

namespace kestrel::sim::gateway {

std::string java_double(double value);
std::string java_escape(std::string_view utf8);

std::string server_hello(int version, const std::string& connection_time);
std::string managed_accounts(const std::vector<std::string>& accounts);
std::string next_valid_id(int order_id);
std::string error(int id, int code, const std::string& text);
std::string open_order(const SimOrder& order, const Instrument& instrument);
std::string order_status(const SimOrder& order);
std::string open_order_end();
std::string position(const SimPosition& position, const Instrument& instrument);
std::string position_end();
std::string account_summary(int req_id, const SummaryRow& row);
std::string account_summary_end(int req_id);
std::string pnl(int req_id, const PnlFigures& figures);
std::string symbol_samples(int req_id, const std::vector<Instrument>& matches);
std::string contract_data(int req_id, const Instrument& instrument);
std::string contract_data_end(int req_id);
std::string exec_details(const SimOrder& order, const Fill& fill, const Instrument& instrument);
std::string exec_details_end(int req_id);
std::string commission_report(const Fill& fill);

}  // namespace kestrel::sim::gateway
