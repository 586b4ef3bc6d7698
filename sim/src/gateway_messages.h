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
// Request id -1: a fill told as it happens; else the answer to reqExecutions.
std::string exec_details(const SimOrder& order, const Fill& fill, const Instrument& instrument, int req_id = -1);
std::string exec_details_end(int req_id);
std::string commission_report(const Fill& fill);

// Market data.
std::string tick_req_params(int req_id, double min_tick);
std::string market_data_type(int req_id, int type);
// The size travels with its price, and the session sends the same size again through tick_size.
std::string tick_price(int req_id, int tick_type, double price, double size, int attributes);
std::string tick_size(int req_id, int tick_type, double size);
std::string tick_string(int req_id, int tick_type, const std::string& value);
// The session passes operation 0 to insert, 1 to update and 2 to delete a row, with side 0 for ask
// and 1 for bid.
std::string depth_row(int req_id, int position, const std::string& market_maker, int operation, int side,
                      double price, double size);  // updateMktDepthL2 of a SMART book
std::string trade(int req_id, long long time, double price, double size, const std::string& exchange);  // AllLast

}  // namespace kestrel::sim::gateway
