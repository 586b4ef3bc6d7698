#pragma once

// The DXtrade stream's messages: the text of one WebSocket message becomes a
// list of stream messages, and each of those becomes broker events.
// Pure functions: nothing is kept between calls, and the only output is the
// standard-error line of an order rejection.

#include "broker.h"
#include "model.h"

#include <simdjson.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrel::dxtrade {

// ---- Wire records carried by stream messages --------------------------------

struct DxTradeAccount {
    std::string id;  // the platform's JSON id as text (json_to_text)
    std::optional<std::string> account_code;
    std::optional<bool> paper_money;
    std::optional<std::string> cash_type;
    std::optional<std::vector<std::string>> trade_asset_types;
    std::optional<std::string> currency;
    bool operator==(const DxTradeAccount&) const = default;
};

struct AccountsBody {
    std::optional<DxTradeAccount> current_account;
    std::vector<DxTradeAccount> available_accounts;
    bool operator==(const AccountsBody&) const = default;
};

struct LadderSymbolWire {
    std::string symbol;
    std::string model_filter;
    bool operator==(const LadderSymbolWire&) const = default;
};

struct LadderExchangeWire {
    std::string exchange_code;
    std::int64_t size = 0;
    bool operator==(const LadderExchangeWire&) const = default;
};

struct LadderLevelWire {
    double price = 0;
    std::int64_t size = 0;
    std::vector<LadderExchangeWire> market_makers;  // "marketMakerTOs"
    bool operator==(const LadderLevelWire&) const = default;
};

struct LadderBookWire {
    LadderSymbolWire order_book_symbol;
    std::vector<LadderLevelWire> bids;
    std::vector<LadderLevelWire> asks;
    bool operator==(const LadderBookWire&) const = default;
};

struct TimeAndSaleEntryWire {
    std::int64_t time = 0;
    std::optional<std::string> exchange_code;
    double price = 0;
    double size = 0;
    std::optional<std::string> type;
    bool operator==(const TimeAndSaleEntryWire&) const = default;
};

struct TimeAndSaleSymbolWire {
    std::string symbol;
    std::vector<TimeAndSaleEntryWire> list;
    bool operator==(const TimeAndSaleSymbolWire&) const = default;
};

// ---- Stream messages --------------------------------------------------------

// The kinds, named as StreamMessage's alternatives. Account-bearing kinds carry
// the envelope's account id text; matching it is the state store's job. Kinds
// that are exactly one event are that event's type, handed on as they are.
namespace stream_message {

struct Accounts {
    AccountsBody body;
    bool operator==(const Accounts&) const = default;
};

using AccountSwitched = broker_event::AccountSwitched;  // the event itself

struct AccountMetrics {
    std::string account_id;
    kestrel::AccountMetrics metrics;
    bool operator==(const AccountMetrics&) const = default;
};

using Orders = broker_event::Orders;  // the event itself

using Positions = broker_event::Positions;  // the event itself

using Instruments = broker_event::Instruments;  // the event itself

struct Quotes {
    std::vector<PriceQuote> quotes;
    bool operator==(const Quotes&) const = default;
};

struct Trades {
    std::vector<PriceQuote> quotes;
    bool operator==(const Trades&) const = default;
};

// Summaries are checked but carry nothing on: the list is always empty.
struct Summaries {
    std::vector<PriceQuote> quotes;
    bool operator==(const Summaries&) const = default;
};

struct ShortLocateDestinations {
    std::vector<std::string> codes;
    bool operator==(const ShortLocateDestinations&) const = default;
};

using ShortLocateUpdate = broker_event::ShortLocateUpdate;  // the event itself

struct ShortLocateOrders {
    std::vector<ShortLocateRequest> requests;
    bool operator==(const ShortLocateOrders&) const = default;
};

using DefaultRoutes = broker_event::DefaultRoutes;  // the event itself

using UserSettings = broker_event::UserSettings;  // the event itself

struct Ladder {
    std::vector<LadderBookWire> books;
    bool operator==(const Ladder&) const = default;
};

struct TimeAndSale {
    std::vector<TimeAndSaleSymbolWire> symbols;
    bool operator==(const TimeAndSale&) const = default;
};

// Never empty.
struct OrderRejectReasons {
    std::vector<OrderRejection> rejections;
    bool operator==(const OrderRejectReasons&) const = default;
};

// An unrecognised type, or a body that did not decode as its type requires.
struct Unknown {
    std::string msg_type;
    std::string raw;  // the body as compact JSON; "null" when absent
    bool operator==(const Unknown&) const = default;
};

}  // namespace stream_message

using StreamMessage =
    std::variant<stream_message::Accounts, stream_message::AccountSwitched, stream_message::AccountMetrics,
                 stream_message::Orders, stream_message::Positions, stream_message::Instruments,
                 stream_message::Quotes, stream_message::Trades, stream_message::Summaries,
                 stream_message::ShortLocateDestinations, stream_message::ShortLocateUpdate,
                 stream_message::ShortLocateOrders, stream_message::DefaultRoutes,
                 stream_message::UserSettings, stream_message::Ladder, stream_message::TimeAndSale,
                 stream_message::OrderRejectReasons, stream_message::Unknown>;

// ---- Decoding -----------------------------------------------------------------

// One JSON message of the stream, as parsed: the values point into the parser
// that read them. An absent value reads as null.
struct WsEnvelope {
    std::string_view type;
    std::optional<simdjson::dom::element> account_id;
    std::optional<simdjson::dom::element> body;
};

// Reads an envelope from an object ("type", "accountId", "body") or from an
// array of one to three elements in that order; nothing when it is neither.
std::optional<WsEnvelope> read_envelope(simdjson::dom::element json);

// Exactly one message: a body that does not decode as its type requires, or
// an unrecognised type, gives Unknown.
StreamMessage decode_envelope(const WsEnvelope& envelope);

struct DecodedText {
    std::optional<std::string> tracking_id;  // the first one in the text
    std::vector<StreamMessage> messages;     // in the order they appear
    // A part of the text was no message (cut short, or not JSON): what it
    // said is lost.
    bool unreadable = false;
};

// Decodes the complete text of one WebSocket text message; never fails, an
// undecodable part is skipped. Messages are taken by their "<length>|" prefix
// (the length in UTF-16 code units), so several may share one text and a "|"
// may sit inside a string; from the first prefix that does not fit, the rest
// of the text is split at every "|" and each part decoded on its own.
DecodedText decode_stream_text(std::string_view text);

// Gives back this thread's decoding buffers, however large they have grown.
void release_stream_parser();

// The broker events a message stands for, in the order they are to be sent.
std::vector<BrokerEvent> to_broker_events(StreamMessage message);

// The statistics name of a message: its kind name ("Accounts", "Orders", ...),
// or an Unknown's own msg_type.
std::string_view kind_name(const StreamMessage& message);

// Epoch milliseconds as "%Y-%m-%dT%H:%M:%SZ" in UTC, milliseconds dropped;
// empty outside the years -32767 to 32767.
std::string utc_millis_text(std::int64_t millis);

}  // namespace kestrel::dxtrade
