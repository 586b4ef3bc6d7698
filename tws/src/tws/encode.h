#pragma once

// Client requests (server version 176 layouts). Each returns the payload;
// `frame` adds the length prefix on the way out.

#include <string>
#include <string_view>

#include "tws/messages.h"

namespace kestrel::tws {

// The unframed hello: "API\0", length, "v176..176".
std::string encode_client_hello();

std::string encode_start_api(int client_id);
std::string encode_req_managed_accounts();
std::string encode_req_ids();
std::string encode_req_positions();
std::string encode_cancel_positions();
std::string encode_req_all_open_orders();
std::string encode_req_account_summary(int req_id, std::string_view group, std::string_view tags);
std::string encode_cancel_account_summary(int req_id);
std::string encode_req_pnl(int req_id, std::string_view account, std::string_view model_code = "");
std::string encode_cancel_pnl(int req_id);
std::string encode_place_order(int order_id, const Contract& contract, const Order& order);
std::string encode_cancel_order(int order_id);
std::string encode_req_matching_symbols(int req_id, std::string_view pattern);
std::string encode_req_contract_details(int req_id, const Contract& contract);
std::string encode_req_executions(int req_id, const ExecutionFilter& filter);

// Market data: type 3 asks for delayed data where live is not permitted.
std::string encode_req_market_data_type(int type);
std::string encode_req_mkt_data(int req_id, const Contract& contract);  // streaming, default ticks
std::string encode_cancel_mkt_data(int req_id);
std::string encode_req_mkt_depth(int req_id, const Contract& contract, int rows, bool smart_depth);
std::string encode_cancel_mkt_depth(int req_id, bool smart_depth);
std::string encode_req_tick_by_tick(int req_id, const Contract& contract, std::string_view tick_type);
std::string encode_cancel_tick_by_tick(int req_id);

}  // namespace kestrel::tws
