#pragma once

// JSON forms of the trading records: decoding from the platform's JSON and the
// journal's copy of an order.

#include "broker_error.h"
#include "model.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <expected>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace kestrel {

// ---- JSON decoding ---------------------------------------------------------
// Keys match exactly; unknown keys are ignored; missing or null keys leave the
// field absent; a repeated key, or a value of the wrong type where the field is
// strict, fails the whole record with a Json error.

template <typename T>
using Decoded = std::expected<T, BrokerError>;

Decoded<Order> decode_order(simdjson::dom::element json);
Decoded<OrderLeg> decode_order_leg(simdjson::dom::element json);
Decoded<Position> decode_position(simdjson::dom::element json);
Decoded<PositionKey> decode_position_key(simdjson::dom::element json);
Decoded<Instrument> decode_instrument(simdjson::dom::element json);
Decoded<AccountMetrics> decode_account_metrics(simdjson::dom::element json);
Decoded<DxTradeSuggest> decode_suggest(simdjson::dom::element json);

// The records worth making room for in a list: the objects it starts with.
// Any other element fails the list, so its length alone justifies nothing.
inline std::size_t leading_objects(simdjson::dom::array array) {
    std::size_t n = 0;
    for (simdjson::dom::element item : array) {
        if (!item.is_object()) break;
        ++n;
    }
    return n;
}

// A JSON array of records; any element that fails fails the list.
template <typename T>
Decoded<std::vector<T>> decode_list(simdjson::dom::element json,
                                    Decoded<T> (*decode)(simdjson::dom::element)) {
    simdjson::dom::array array;
    if (json.get_array().get(array)) {
        return std::unexpected(BrokerError::json("invalid type: expected a sequence"));
    }
    std::vector<T> out;
    out.reserve(leading_objects(array));
    for (simdjson::dom::element item : array) {
        auto one = decode(item);
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return out;
}

// A JSON array of orders, as decode_list(json, decode_order) reads it.
Decoded<std::vector<Order>> decode_order_list(simdjson::dom::element json);

// Text of an id that the platform sends in any JSON type: null gives "", a
// string itself, a number its decimal text, anything else its compact JSON.
std::string json_to_text(simdjson::dom::element json);

// The id of the order a place-order answer is about: the `orderId` of a JSON
// object; absent when the answer holds none.
std::optional<std::string> placed_order_id(std::string_view answer);

// ---- JSON encoding ---------------------------------------------------------

// Compact text, raw UTF-8 with minimal escaping; bad UTF-8 becomes U+FFFD.
std::string compact_json(const nlohmann::ordered_json& json);

// The journal's copy of an order: 24 keys in a fixed order, absent as null.
nlohmann::ordered_json order_to_json(const Order& order);

// Compact text of order_to_json; empty when the order cannot be written.
std::string order_to_json_text(const Order& order);

}  // namespace kestrel
