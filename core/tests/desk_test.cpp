// The order desk: what a key turns into, decided without a screen.

#include "desk/bulk.h"
#include "desk/desk.h"
#include "desk/follow.h"
#include "desk/instrument_rules.h"
#include "desk/send.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace kestrel {
namespace {

// Builds the smallest state the desk can decide on: one paper account, both listed and current,
// with the given positions and quotes. No instruments are loaded, so the default tick and quantity
// step apply until a test calls instrument().
TradingState account_with(std::vector<Position> positions, std::map<std::string, PriceQuote> quotes = {}) {
    TradingState s;
    Account a;
    a.id = "DU111111";
    a.paper_money = true;
    s.accounts = {a};
    s.current_account = a;
    s.positions = std::move(positions);
    s.quotes = std::move(quotes);
    return s;
}

// The sign carries the direction: a negative quantity is a short. The uid is built from the symbol
// so that a test can recognise it later as the target of a closing ticket, as in "P-AAPL".
Position held(std::string symbol, double quantity) {
    Position p;
    p.symbol = symbol;
    p.uid = "P-" + symbol;
    p.quantity = quantity;
    return p;
}

PriceQuote quote(double bid, double ask, double last) {
    PriceQuote q;
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    return q;
}

// Increments go in as a broker event through apply() rather than by writing a field, so the tests
// take the same path as an update from a broker.
void instrument(TradingState& s, std::string symbol, double price_increment, double quantity_increment) {
    Instrument i;
    i.symbol = symbol;
    i.price_increment = price_increment;
    i.quantity_increment = quantity_increment;
    s.apply(broker_event::Instruments{{i}});
}

// Each row gives a value, a step, and the results of rounding to the nearest step, flooring and
// the multiple-of-step check. Halves go up, as with 149.685 to 149.69, although such decimals have
// no exact binary form. In the 0.3 by 0.1 row the plain quotient comes out just under 3, so a
// floor without some tolerance would lose a whole step and give 0.2.
TEST(InstrumentRules, TicksAndSteps) {
    struct Case {
        double value, step, rounded, floored;
        bool on;
        const char* text;
    } cases[] = {
        {149.685, 0.01, 149.69, 149.68, false, "149.69"},
        {140.005, 0.01, 140.01, 140.0, false, "140.01"},
        {150.10, 0.01, 150.1, 150.1, true, "150.10"},
        {0.12345, 0.0001, 0.1235, 0.1234, false, "0.1235"},
        {12.5, 1, 13, 12, false, "13.00"},
        {0.3, 0.1, 0.3, 0.3, true, "0.30"},
        {10.07, 0.05, 10.05, 10.05, false, "10.05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Exact equality is intended. The result has to be the double nearest to the decimal,
        // because 3 times 0.1 in binary is slightly more than 0.3 and would already fail here.
        EXPECT_EQ(round_to_tick(c.value, c.step), c.rounded);
        EXPECT_EQ(floor_to_step(c.value, c.step), c.floored);
        EXPECT_EQ(on_step(c.value, c.step), c.on);
        // The text shows at least two decimals, even for a step of 1 ("13.00"), and more when the
        // step is finer, as in "0.1235" for 0.0001.
        EXPECT_EQ(price_text(round_to_tick(c.value, c.step), c.step), c.text);
    }
    TradingState s;
    // Without instrument data the tick depends on the price: 0.01 from 1.0 upwards and 0.0001
    // below it, with quantities in whole units. Once the platform has sent increments for a
    // symbol, those are used instead.
    EXPECT_EQ(price_tick(s, "AAPL", 1.0), 0.01);
    EXPECT_EQ(price_tick(s, "AAPL", 0.99), 0.0001);
    EXPECT_EQ(quantity_step(s, "AAPL"), 1.0);
    instrument(s, "EURUSD", 0.00001, 1000);
    EXPECT_EQ(price_tick(s, "EURUSD", 1.1), 0.00001);
    EXPECT_EQ(quantity_step(s, "EURUSD"), 1000.0);
}

// The four positions cover the ways of halving: an even long, an odd short, an odd long and a
// single share. Each has a quote with bid and ask apart, so an expected price shows which side was
// used.
struct Desk : ::testing::Test {
    TradingState state = account_with({held("AAPL", 100), held("TSLA", -5), held("ODD", 3), held("ONE", 1)},
                                      {{"AAPL", quote(149.68, 149.70, 149.69)},
                                       {"TSLA", quote(200.0, 200.10, 200.05)},
                                       {"ODD", quote(10.0, 10.02, 10.01)},
                                       {"ONE", quote(10.0, 10.02, 10.01)}});
    std::map<std::string, Order> orders;
    std::vector<SentClose> closes;
    // Built anew for each call, so the tests may edit state, orders and closes in between. What
    // remember_close adds through one book is seen by the next, which works because the book
    // refers to closes and does not copy it.
    DeskBook book() { return {state, orders, closes}; }
};

// A long is sold at the bid and a short is bought back at the ask, so the limit can meet the
// quote. Half of 5 is 2.5 and becomes 2, and half of 3 becomes 1. Half of a single share would
// floor to 0, so it is raised to 1; otherwise the key would do nothing for it.
TEST_F(Desk, CloseHalfIsWholeSharesOfWhatIsHeldAndNotYetClosing) {
    struct Case {
        const char* symbol;
        const char* side;
        double quantity;
        double price;
    } cases[] = {
        {"AAPL", "SELL", 50, 149.68},
        {"TSLA", "BUY", 2, 200.10},
        {"ODD", "SELL", 1, 10.0},  // of 3, rounded down
        {"ONE", "SELL", 1, 10.0},  // of 1, that share
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        closes.clear();
        auto t = close_half(book(), c.symbol);
        // Stops the test before the ticket is read, since using a result that holds an error is
        // undefined.
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->account, "DU111111");
        EXPECT_EQ(t->side, c.side);
        EXPECT_EQ(t->quantity, c.quantity);
        EXPECT_EQ(t->order_type, "LIMIT");
        EXPECT_EQ(t->limit_price, c.price);
        EXPECT_EQ(t->tif, "DAY");
    }
    // What is already working to close is not sold again.
    closes.clear();
    // This close is kept because the next line records it as sent. The record covers the time
    // before the broker lists the order: with 50 of 100 on the way, the next half is half of the
    // other 50, which is 25.
    auto first = close_half(book(), "AAPL");
    remember_close(book(), 1, *first);
    EXPECT_EQ(close_half(book(), "AAPL")->quantity, 25);
    orders["9"] = Order{};
    orders["9"].instrument = "AAPL";
    orders["9"].side = "SELL";
    orders["9"].quantity = 50;
    orders["9"].status = "WORKING";
    // The remembered close is dropped here so that the 50 being subtracted comes from the listed
    // working order alone.
    closes.clear();
    EXPECT_EQ(close_half(book(), "AAPL")->quantity, 25);
    // With all 100 already being sold nothing is left to halve, and the raise to one share must
    // not apply. The answer differs from that for a symbol that is not held at all.
    orders["9"].quantity = 100;
    EXPECT_EQ(close_half(book(), "AAPL").error(), "Close already working for AAPL");
    EXPECT_EQ(close_half(book(), "MSFT").error(), "No open position in MSFT");
}

// A buy starts from the ask and a sell from the bid, the signed offset is added, and the sum goes
// to the nearest tick. 149.70 plus 0.016 is 149.716, which becomes 149.72. Quantities are rounded
// down, 12.5 to 12, so a key does not order more than its binding says; a binding without a
// quantity orders 1.
TEST_F(Desk, HotkeyPricesGoOnTheTickAndQuantitiesInSteps) {
    struct Case {
        HotkeyBinding binding;
        bool buy;
        double quantity;
        double price;
    } cases[] = {
        {{"!", "limit_buy", 12.5, 0.003}, true, 12, 149.70},   // 149.703 to the tick
        {{"!", "limit_sell", 1, -0.016}, false, 1, 149.66},    // 149.664
        {{"!", "limit_buy", std::nullopt, 0.016}, true, 1, 149.72},
    };
    for (const Case& c : cases) {
        auto t = limit_at_quote(book(), "AAPL", c.binding, c.buy);
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->quantity, c.quantity);
        EXPECT_EQ(t->limit_price, c.price);
    }
    // 0.5 floors to zero steps. The desk refuses and names the step instead of raising the order
    // to 1, since that would be more than was asked for.
    EXPECT_EQ(limit_at_quote(book(), "AAPL", {"!", "limit_buy", 0.5, std::nullopt}, true).error(),
              "Hotkey !: quantity 0.5 is below one step of AAPL (1)");
    // The platform's own increments win over the default.
    instrument(state, "AAPL", 0.05, 0.5);
    // With steps of 0.5, 2.75 is five and a half steps and floors to 2.5. The ask of 149.70 is
    // already a multiple of 0.05 and stays.
    auto t = limit_at_quote(book(), "AAPL", {"!", "limit_buy", 2.75, 0.0}, true);
    EXPECT_EQ(t->quantity, 2.5);
    EXPECT_EQ(t->limit_price, 149.70);
    // A stop's offset lands on the tick too.
    auto stop = protective_stop(book(), "AAPL", {"!", "stop_position", std::nullopt, 1.013});
    // The last price of 149.69 less 1.013 is 148.677, and the nearest multiple of 0.05 is 148.70.
    // Measured from the bid it would be 148.667 and land on 148.65.
    EXPECT_EQ(stop->stop_price, 148.7);
    EXPECT_EQ(stop->quantity, 100);
    // Closing limits are DAY orders, but a protective stop is GTC, so the protection does not
    // lapse at the end of the session.
    EXPECT_EQ(stop->tif, "GTC");
}

// Typed values are treated unlike hotkey values: one that is off the step is refused, not rounded,
// so what goes out is what the trader saw. Quantities run up to 10000000 inclusive, and a price of
// 1000000.01 is already too high. The tick follows the typed price, so 0.1234 passes on the finer
// tick below 1 while 0.12345 does not.
TEST_F(Desk, TypedOrdersAreSentAsTypedOrRefused) {
    struct Case {
        // The texts stand in this order: symbol, quantity, price, stop, side, order type, time in
        // force, target, stop loss and trail. Everything is a string because it stands for what
        // was typed, and parsing it is part of what is tested.
        EntryText entry;
        std::string refusal;  // empty: a ticket
    } cases[] = {
        {{"AAPL", "10", "150.25", "", "BUY", "LIMIT", "DAY", "", "", ""}, ""},
        {{"AAPL", "10", "140.005", "", "BUY", "LIMIT", "DAY", "", "", ""}, "Price must be a multiple of 0.01"},
        {{"AAPL", "10", "", "140.001", "SELL", "STOP", "GTC", "", "", ""}, "Stop price must be a multiple of 0.01"},
        {{"AAPL", "12.5", "150", "", "BUY", "LIMIT", "DAY", "", "", ""}, "Quantity must be a multiple of 1"},
        {{"AAPL", "100000000000000000000", "150", "", "BUY", "LIMIT", "DAY", "", "", ""}, "Enter valid quantity"},
        {{"AAPL", "10000001", "150", "", "BUY", "LIMIT", "DAY", "", "", ""}, "Enter valid quantity"},
        {{"AAPL", "10000000", "150", "", "BUY", "LIMIT", "DAY", "", "", ""}, ""},
        {{"AAPL", "1", "1000000.01", "", "BUY", "LIMIT", "DAY", "", "", ""}, "Enter valid price"},
        {{"AAPL", "0", "150", "", "BUY", "LIMIT", "DAY", "", "", ""}, "Enter valid quantity"},
        {{"", "1", "150", "", "BUY", "LIMIT", "DAY", "", "", ""}, "Enter symbol"},
        {{"AAPL", "1", "", "", "BUY", "MARKET", "DAY", "", "", ""}, ""},
        {{"PENNY", "1", "0.1234", "", "BUY", "LIMIT", "DAY", "", "", ""}, ""},
        {{"PENNY", "1", "0.12345", "", "BUY", "LIMIT", "DAY", "", "", ""}, "Price must be a multiple of 0.0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.quantity + " @ " + c.entry.price + " / " + c.entry.stop);
        auto t = entry_ticket(state, c.entry);
        if (c.refusal.empty()) {
            ASSERT_TRUE(t) << t.error();
            EXPECT_EQ(t->account, "DU111111");
            EXPECT_EQ(t->symbol, c.entry.symbol);
            EXPECT_EQ(t->order_type, c.entry.order_type);
        } else {
            // Turns an unexpected ticket into text, so a failing row prints a readable difference
            // and error() is not called on a result that holds a value.
            EXPECT_EQ(t ? std::string("a ticket") : t.error(), c.refusal);
        }
    }
    auto price = entry_ticket(state, {"AAPL", "10", "150.25", "", "BUY", "LIMIT", "DAY", "", "", ""});
    EXPECT_EQ(price->limit_price, 150.25) << "never changed";
    // Passing an order key makes the same entry a change to that order: the action becomes Modify
    // and the key becomes its target.
    auto modify = entry_ticket(state, {"AAPL", "10", "150.25", "", "SELL", "LIMIT", "GTC", "", "", ""}, std::string("77"));
    EXPECT_EQ(modify->action, TicketAction::Modify);
    EXPECT_EQ(modify->target, "77");
}

// A bracket's exits and a trailing stop's start come from what was typed:
// offsets count from the entry's own price (or the quote a market order
// meets), and a leg on the wrong side of the entry or off the tick is refused.
TEST_F(Desk, BracketsAndTrailingStopsAreCheckedBeforeAnythingGoes) {
    // Bid, ask and last all differ, so each expected price shows which of them the calculation
    // started from. NVDA is not held, so orders in it open a position.
    state.quotes["NVDA"] = quote(500.00, 500.02, 500.01);
    const std::optional<double> none;
    struct Case {
        EntryText entry;
        std::string refusal;  // empty: a ticket with these prices
        // Rows that expect a refusal leave this as {}, since no prices are compared for them.
        struct {
            std::optional<double> target, stop_loss, stop, trail_amount, trail_percent;
        } want;
    } cases[] = {
        {{"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "+0.50", "-0.30", ""}, "", {500.50, 499.70, none, none, none}},
        {{"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "501.25", "", ""}, "", {501.25, none, none, none, none}},
        {{"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "", "499", ""}, "", {none, 499.0, none, none, none}},
        {{"NVDA", "100", "500.00", "", "SELL", "LIMIT", "DAY", "-1", "+1", ""}, "", {499.0, 501.0, none, none, none}},
        // A market entry counts from the side of the book it meets.
        {{"NVDA", "100", "", "", "BUY", "MARKET", "DAY", "+1", "-1", ""}, "", {501.02, 499.02, none, none, none}},
        {{"NVDA", "100", "", "510", "BUY", "STOP", "GTC", "+2", "-1", ""}, "", {512.0, 509.0, 510.0, none, none}},
        {{"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "499.00", "", ""},
         "Target 499.00 must be above the entry's 500.00", {}},
        {{"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "", "+0.30", ""},
         "Stop loss 500.30 must be below the entry's 500.00", {}},
        {{"NVDA", "100", "500.00", "", "SELL", "LIMIT", "DAY", "501", "", ""},
         "Target 501.00 must be below the entry's 500.00", {}},
        {{"NVDA", "100", "500.00", "", "SELL", "LIMIT", "DAY", "", "500", ""},
         "Stop loss 500.00 must be above the entry's 500.00", {}},
        {{"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "+0.505", "", ""}, "Target must be a multiple of 0.01", {}},
        {{"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "", "499.999", ""}, "Stop loss must be a multiple of 0.01", {}},
        {{"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "+", "", ""}, "Enter valid target", {}},
        {{"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "", "abc", ""}, "Enter valid stop loss", {}},
        {{"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "", "-501", ""}, "Stop loss -501 is not above 0", {}},
        {{"ZZZ", "100", "", "", "BUY", "MARKET", "DAY", "+1", "", ""}, "No quote for ZZZ — press r", {}},
        // Its exits close what the entry opens: never an entry that closes.
        {{"AAPL", "50", "150.00", "", "SELL", "LIMIT", "DAY", "-1", "", ""},
         "A bracket's entry must not sell against the position in AAPL", {}},
        // A trailing stop starts its trail away from the last price.
        {{"NVDA", "100", "", "", "SELL", "TRAIL", "GTC", "", "", "0.50"}, "", {none, none, 499.51, 0.50, none}},
        {{"NVDA", "100", "", "", "SELL", "TRAIL", "GTC", "", "", "1%"}, "", {none, none, 495.01, none, 1.0}},
        {{"NVDA", "100", "", "", "BUY", "TRAIL", "GTC", "", "", "0.50"}, "", {none, none, 500.51, 0.50, none}},
        {{"NVDA", "100", "", "", "SELL", "TRAIL", "GTC", "", "", "0.505"}, "Trail must be a multiple of 0.01", {}},
        {{"NVDA", "100", "", "", "SELL", "TRAIL", "GTC", "", "", ""}, "Enter valid trail", {}},
        {{"NVDA", "100", "", "", "SELL", "TRAIL", "GTC", "", "", "100%"}, "Enter valid trail", {}},
        {{"ZZZ", "100", "", "", "SELL", "TRAIL", "GTC", "", "", "0.50"}, "No quote for ZZZ — press r", {}},
        {{"NVDA", "100", "", "", "SELL", "TRAIL", "GTC", "-1", "", "0.50"}, "A trailing stop takes no target or stop loss", {}},
    };
    // A signed text is an offset and an unsigned one a price. For a market buy the base is the
    // ask, so "+1" gives 501.02, and for a stop entry it is the stop of 510, so "+2" gives 512.
    // Trailing stops start from the last price: a sell trailing by 1% begins at 500.01 times 0.99,
    // which is 495.0099 and becomes 495.01 on the tick. An exit exactly at the entry's price is
    // refused as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.side + " " + c.entry.order_type + " " + c.entry.target + " / " + c.entry.stop_loss + " / " +
                     c.entry.trail);
        auto t = entry_ticket(state, c.entry);
        if (!c.refusal.empty()) {
            EXPECT_EQ(t ? std::string("a ticket") : t.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->quantity, 100);
        EXPECT_EQ(t->target_price, c.want.target);
        EXPECT_EQ(t->stop_loss_price, c.want.stop_loss);
        EXPECT_EQ(t->trail_amount, c.want.trail_amount);
        EXPECT_EQ(t->trail_percent, c.want.trail_percent);
        if (c.want.stop) {
            // Compared with a few units of rounding allowed, because this price may come out of
            // arithmetic on the last price.
            EXPECT_DOUBLE_EQ(*t->stop_price, *c.want.stop);
        }
        EXPECT_FALSE(t->position_effect) << "an entry that opens";
    }
    // The key makes this a modification. A bracket is created together with its entry, so exits
    // typed while changing an existing order are refused rather than dropped without a word.
    EXPECT_EQ(entry_ticket(state, {"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "+1", "", ""}, std::string("77"))
                  .error(),
              "Target and stop loss go with a new order only");

    // The precautions value the entry, not its exits; a trailing stop at its stop.
    PrecautionsConfig limit;
    // The bracket's entry is worth 100 times 500.00, which is 50000 and just under this limit. Its
    // target at 600.00 would be worth 60000, so counting the exits would refuse the ticket.
    limit.max_order_value = 50000.5;
    const auto bracket = entry_ticket(state, {"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "+100", "-0.30", ""});
    EXPECT_EQ(precaution_refusal(limit, state, *bracket), std::nullopt);
    const auto trail = entry_ticket(state, {"NVDA", "100", "", "", "SELL", "TRAIL", "GTC", "", "", "0.50"});
    EXPECT_EQ(precaution_refusal(limit, state, *trail), std::nullopt) << "49951 at its stop, not 50000 at the bid";
    // Now the entry alone is over the limit, and the refusal quotes the entry's value, again
    // without the exits.
    limit.max_order_value = 49000;
    EXPECT_EQ(precaution_refusal(limit, state, *bracket), "Order refused: value 50000.00 is above max_order_value 49000");
}

// A broker that records what it was asked and whose account can move.
class RecordingBroker : public Broker {
public:
    // What order_account() reports. Tests change it between planning and sending to play an
    // account switch; empty stands for a broker that cannot tell its account.
    std::optional<std::string> account;
    // Mutable because the Broker interface declares its methods const, yet each recorded request
    // has to be appended here.
    mutable std::vector<std::string> calls;

    BrokerResult<std::string> place_order(std::string_view symbol, std::string_view side, std::string_view type,
                                          double quantity, std::optional<double> limit, std::optional<double>,
                                          std::string_view tif, std::optional<std::string_view>,
                                          std::optional<std::string_view>) const override {
        // A missing limit is written as 0, so a market order reads "... 40 0 DAY". The stop price
        // and the two trailing arguments are not recorded, and a test that needs them must extend
        // this text.
        calls.push_back(fmt::format("place {} {} {} {} {} {}", symbol, side, type, quantity, limit.value_or(0), tif));
        return std::string("Order 1 submitted");
    }
    BrokerResult<std::string> cancel_order(std::string_view account_id, std::string_view key) const override {
        calls.push_back(fmt::format("cancel {} {}", account_id, key));
        return fmt::format("Order {} cancelled", key);
    }
    BrokerResult<std::string> close_position(std::string_view code, std::string_view symbol) const override {
        calls.push_back(fmt::format("close {} {}", code, symbol));
        return std::string("ok");
    }
    // From here on the lookups and subscriptions succeed with empty results and leave no trace.
    // Only requests that place, cancel or close are recorded, so an empty call list means that
    // nothing touching orders went out.
    BrokerResult<std::vector<DxTradeSuggest>> search_symbol(std::string_view) const override { return {}; }
    BrokerResult<Instrument> get_instrument_info(std::string_view) const override { return Instrument{}; }
    BrokerResult<void> switch_account(std::string_view) const override { return {}; }
    BrokerResult<void> subscribe_quotes(const std::vector<std::string>&) const override { return {}; }
    BrokerResult<void> subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) const override {
        return {};
    }
    BrokerResult<void> subscribe_time_and_sales(const std::vector<std::string>&,
                                                const std::vector<std::string>&) const override {
        return {};
    }
    BrokerResult<std::vector<Position>> get_positions() const override { return std::vector<Position>{}; }
    BrokerResult<std::vector<Order>> get_orders() const override { return std::vector<Order>{}; }
    BrokerResult<std::string> place_bracket(const OrderChange& e, const BracketExits& exits) const override {
        calls.push_back(fmt::format("bracket {} {} {} {} {} target {} stop {}", e.symbol, e.side, e.order_type,
                                    e.quantity, e.limit_price.value_or(0), exits.target.value_or(0),
                                    exits.stop_loss.value_or(0)));
        return std::string("Bracket 1 submitted");
    }
    BrokerResult<std::string> place_trailing_stop(const OrderChange& o, const TrailDistance& trail) const override {
        // Amount and percent are both written, with 0 for the one that is missing, so the record
        // shows which kind of distance was passed.
        calls.push_back(fmt::format("trail {} {} {} from {} by {} / {}%", o.symbol, o.side, o.quantity,
                                    o.stop_price.value_or(0), trail.amount.value_or(0), trail.percent.value_or(0)));
        return std::string("Order 2 submitted");
    }
    std::optional<std::string> order_account() const override { return account; }
    std::string_view name() const override { return "recording"; }
    BrokerResult<void> request_order_history(std::int64_t, std::int64_t) const override { return {}; }
    BrokerResult<void> issue_short_locate(std::string_view, std::int64_t) const override { return {}; }
    BrokerResult<void> accept_short_locate(std::string_view) const override { return {}; }
    BrokerResult<void> decline_short_locate(std::string_view) const override { return {}; }
    void disconnect() const override {}
};

// A ticket carries the account it was planned for, and send_ticket compares that with the broker's
// current account at the moment of sending. Without the comparison, an order sized for one
// account's position could go to another. A broker that reports no account is let through, since
// there is nothing to compare.
TEST_F(Desk, ATicketGoesToTheAccountOfItsKeyOrNowhere) {
    RecordingBroker broker;
    // Planned once, before the loop, so every row sends the same ticket for DU111111 and just the
    // broker's side changes.
    const OrderTicket half = *close_half(book(), "AAPL");
    struct Case {
        std::optional<std::string> broker_account;
        std::string said;
        std::size_t calls;
    } cases[] = {
        {"DU111111", "Order 1 submitted", 1},
        {std::nullopt, "Order 1 submitted", 1},  // a broker that cannot tell
        {"DU222222", "Not sent: the account changed to DU222222 since the key was pressed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        broker.calls.clear();
        broker.account = c.broker_account;
        auto r = send_ticket(broker, half);
        EXPECT_EQ(r ? *r : r.error().to_string(), c.said);
        // The count is checked beside the text because a refusal has to come before the broker is
        // called; a message alone would not show that.
        EXPECT_EQ(broker.calls.size(), c.calls);
    }
    broker.account = "DU111111";
    broker.calls.clear();
    (void)send_ticket(broker, half);
    EXPECT_EQ(broker.calls, std::vector<std::string>{"place AAPL SELL LIMIT 50 149.68 DAY"});

    // A bracket and a trailing stop go whole, by their own calls.
    state.quotes["NVDA"] = quote(500.00, 500.02, 500.01);
    broker.calls.clear();
    (void)send_ticket(broker, *entry_ticket(state, {"NVDA", "100", "500.00", "", "BUY", "LIMIT", "DAY", "+0.50", "-0.30", ""}));
    (void)send_ticket(broker, *entry_ticket(state, {"NVDA", "10", "", "", "SELL", "TRAIL", "GTC", "", "", "1%"}));
    // The exits arrive as prices, not as the typed offsets: 500 plus 0.50 and 500 less 0.30. The
    // trailing stop passes its percentage on together with the computed start of 495.01.
    EXPECT_EQ(broker.calls, (std::vector<std::string>{"bracket NVDA BUY LIMIT 100 500 target 500.5 stop 499.7",
                                                     "trail NVDA SELL 10 from 495.01 by 0 / 1%"}));

    // A bulk action planned on one account sends nothing on another.
    broker.account = "DU222222";
    broker.calls.clear();
    // The orders to cancel are listed as key, symbol, side and quantity, and the account they were
    // planned on is passed separately. The account check stops the action before the first
    // request, and the status still counts how many of the planned orders were handled.
    const BulkOutcome cancelled = cancel_all(broker, "DU111111", {{"7", "AAPL", "SELL", 10}});
    EXPECT_TRUE(broker.calls.empty());
    EXPECT_TRUE(cancelled.failed);
    EXPECT_EQ(cancelled.status,
              "0 of 1 cancelled: Not sent: the account changed to DU222222 since the key was pressed");
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// refusal_news compares the previous view of an order with the present one and returns a text when
// a refusal is new. Broker lists repeat, so without the earlier view the same refusal would be
// announced on each update, and without the cutoff in "since" old refusals would be announced
// again whenever the list is first loaded.
TEST(Follow, ARefusalIsToldOnceAndOnlyWhenNew) {
    Order working;
    working.order_id = "1001";
    working.status = "WORKING";
    Order refused = working;
    refused.status = "REJECTED";
    refused.reject_reason = "110 The price does not conform to the minimum price variation for this contract.";
    Order old_refusal = refused;
    // Lies before the cutoff. The other refused order has no transaction time set here and is
    // still told.
    old_refusal.transaction_time = "2027-01-03T15:00:00.000Z";
    const std::string since = "2027-01-04T14:00:00";
    struct Case {
        const char* name;
        // A pointer, because an order may turn up with no earlier view; null stands for that case.
        const Order* before;
        const Order& now;
        std::optional<std::string> told;
    } cases[] = {
        {"a working order refused", &working, refused,
         "Order 1001 refused: 110 The price does not conform to the minimum price variation for this contract."},
        {"a new order refused", nullptr, refused,
         "Order 1001 refused: 110 The price does not conform to the minimum price variation for this contract."},
        {"told already", &refused, refused, std::nullopt},
        {"yesterday's, listed again", nullptr, old_refusal, std::nullopt},
        {"still working", nullptr, working, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal_news(c.before, c.now, since), c.told);
    }
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// A working GTC stop in AAPL with the fields the desk looks at filled in. Tests store it in the
// orders map under the same key, and stop changes refer to it by that key.
Order stop_order(std::string key, std::string side, double quantity, double stop = 140.0) {
    Order o;
    o.order_id = key;
    o.instrument = "AAPL";
    o.side = std::move(side);
    o.order_type = "STOP";
    o.quantity = quantity;
    o.stop_price = stop;
    o.tif = "GTC";
    o.status = "WORKING";
    return o;
}

Order limit_order(std::string key, std::string side, double quantity) {
    Order o = stop_order(std::move(key), std::move(side), quantity);
    o.order_type = "LIMIT";
    // The order starts as a copy of a stop, so its stop price is removed; a limit that kept one
    // would be a mixture of both kinds.
    o.stop_price.reset();
    o.limit_price = 151.0;
    return o;
}

// One long of 100 AAPL whose orders each test fills in. The one_request_close flag tells the desk
// whether the broker can close a position with a single request; without that, a whole close
// becomes an ordinary market order.
struct Stops : ::testing::Test {
    TradingState state = account_with({held("AAPL", 100)}, {{"AAPL", quote(149.68, 149.70, 149.69)}});
    std::map<std::string, Order> orders;
    std::vector<SentClose> closes;
    DeskBook book(bool one_request_close = true) { return {state, orders, closes, one_request_close}; }
};

// A stop is protection: the closes size from what limit and market orders
// are not already closing.
TEST_F(Stops, AStopIsNotACloseUnderWay) {
    // The stop covers all 100 shares. If it counted as a close under way, nothing would be left to
    // halve and a protected position could not be reduced by key.
    orders["S1"] = stop_order("S1", "SELL", 100);
    auto half = close_half(book(), "AAPL");
    ASSERT_TRUE(half) << half.error();
    EXPECT_EQ(half->quantity, 50);
    EXPECT_EQ(half->position_effect, "CLOSING");
    // The closing ticket names the position by its uid, not by its symbol.
    EXPECT_EQ(half->target, "P-AAPL");
    // The stop may protect only the 50 that remain.
    ASSERT_EQ(half->stop_changes.size(), 1u);
    EXPECT_EQ(half->stop_changes[0].key, "S1");
    // This is the stop's new quantity, not the amount taken off. Left at 100 while 50 remain, the
    // stop would sell 50 too many and open a short.
    EXPECT_EQ(half->stop_changes[0].quantity, 50);
    EXPECT_EQ(half->stop_changes[0].stop_price, 140.0);

    orders["L1"] = limit_order("L1", "SELL", 60);
    auto rest = close_half(book(), "AAPL");
    // The limit of 60 is a real close under way and is subtracted, while the stop still is not:
    // 100 less 60 is 40, and half of that is 20.
    EXPECT_EQ(rest->quantity, 20) << "half of the 40 not already closing";
}

// Closing 50 leaves 50 held against 30, 60 and 10 protected, so 50 has to come off the stops. S2
// is the largest and can give all of it, going from 60 to 10. That takes a single change, and the
// other two stops stay untouched.
TEST_F(Stops, PartialClosesShrinkTheLargestStopsFirst) {
    orders["S1"] = stop_order("S1", "SELL", 30);
    orders["S2"] = stop_order("S2", "SELL", 60);
    orders["S3"] = stop_order("S3", "SELL", 10);
    auto half = close_half(book(), "AAPL");  // 50 remain; 100 protected
    ASSERT_TRUE(half);
    ASSERT_EQ(half->stop_changes.size(), 1u);
    EXPECT_EQ(half->stop_changes[0].key, "S2");
    EXPECT_EQ(half->stop_changes[0].quantity, 10);
    orders["S2"].quantity = 40;  // 40 + 30 + 30 protected, 50 remain: S2 goes, S1 shrinks
    orders["S3"].quantity = 30;
    half = close_half(book(), "AAPL");
    ASSERT_EQ(half->stop_changes.size(), 2u);
    EXPECT_EQ(half->stop_changes[0].key, "S2");
    // A new quantity of 0 stands for removing the stop. S2 gives its whole 40, and the 10 still to
    // come off takes S1 from 30 to 20. S3 has 30 as well, so on equal size S1 was the one chosen.
    EXPECT_EQ(half->stop_changes[0].quantity, 0);
    EXPECT_EQ(half->stop_changes[1].key, "S1");
    EXPECT_EQ(half->stop_changes[1].quantity, 20);
}

// A sale typed in the order entry against the long closes part of it: the
// stop shrinks to what remains, as after close-half.
TEST_F(Stops, APartialCloseFromTheOrderEntryShrinksTheStop) {
    orders["S1"] = stop_order("S1", "SELL", 100);
    auto t = entry_ticket(state, {"AAPL", "30", "150", "", "SELL", "LIMIT", "DAY", "", "", ""});
    ASSERT_TRUE(t) << t.error();
    // The ticket is marked as closing because it sells against a long. The same sale in a symbol
    // that is not held would have no effect set.
    EXPECT_EQ(t->position_effect, "CLOSING");
    // A step of its own, because entry_ticket gets the state but not the working orders and so
    // cannot know the stops. It fills in the changes on the ticket: 100 held less 30 sold leaves
    // 70 to protect.
    plan_stop_changes(book(), *t);
    ASSERT_EQ(t->stop_changes.size(), 1u);
    EXPECT_EQ(t->stop_changes[0].quantity, 70);
    auto buy = entry_ticket(state, {"AAPL", "30", "150", "", "BUY", "LIMIT", "DAY", "", "", ""});
    plan_stop_changes(book(), *buy);
    EXPECT_TRUE(buy->stop_changes.empty()) << "a buy adds to the long";
}

// The stop is cancelled before the close goes out. If both were working, each could sell the full
// 100 and leave a short of 100. A BUY stop cannot close a long, so B1 has to stay out of the list.
TEST_F(Stops, AWholeCloseCancelsItsStopsFirst) {
    orders["S1"] = stop_order("S1", "SELL", 100);
    orders["B1"] = stop_order("B1", "BUY", 5);  // the other side: not this position's
    struct Case {
        bool one_request_close;
        TicketAction action;
        std::string order_type;
    } cases[] = {
        {true, TicketAction::ClosePosition, "LIMIT"},
        {false, TicketAction::Place, "MARKET"},  // TWS: a market order for what is held
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order_type);
        auto t = close_whole(book(c.one_request_close), "AAPL");
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->action, c.action);
        EXPECT_EQ(t->quantity, 100);
        EXPECT_EQ(t->side, "SELL");
        EXPECT_EQ(t->cancel_first, std::vector<std::string>{"S1"});
        // The order type is compared just for the Place case; with ClosePosition the broker closes
        // the position by one request.
        if (c.action == TicketAction::Place) EXPECT_EQ(t->order_type, c.order_type);
    }
}

TEST_F(Stops, AProtectiveStopCoversOnlyWhatIsUnprotected) {
    state.positions = {held("AAPL", 101)};
    orders["S1"] = stop_order("S1", "SELL", 10);
    auto t = protective_stop(book(), "AAPL", {"S", "stop_position", std::nullopt, 5.0});
    ASSERT_TRUE(t) << t.error();
    // 101 held less the 10 already covered leaves 91. A new stop for the full 101 would let the
    // two stops together sell more than is held.
    EXPECT_EQ(t->quantity, 91);
    EXPECT_EQ(t->position_effect, "CLOSING");
    orders["S2"] = stop_order("S2", "SELL", 91);
    // Now 10 plus 91 covers everything, so no further stop is planned. The message names S2, the
    // larger of the two.
    EXPECT_EQ(protective_stop(book(), "AAPL", {"S", "stop_position", std::nullopt, 5.0}).error(),
              "AAPL is already protected by stop S2");
}

// A bracket's target is a closing limit: close-half counts it as a close
// under way (both exits could otherwise fill for more than remains), while
// a whole close cancels both exits first and closes all that is held.
TEST_F(Stops, ABracketsExitsGoBeforeAWholeClose) {
    // The shared parent_id marks the target and the stop as exits of one entry. Each is for the
    // full 100, on the understanding that one of them fills.
    Order target = limit_order("T", "SELL", 100);
    target.parent_id = "E";
    Order stop = stop_order("S", "SELL", 100);
    stop.parent_id = "E";
    orders["T"] = target;
    orders["S"] = stop;
    // The target alone already sells all 100, so nothing remains to halve, even though the stop
    // beside it does not count.
    EXPECT_EQ(close_half(book(), "AAPL").error(), "Close already working for AAPL");
    for (bool one_request : {true, false}) {
        SCOPED_TRACE(one_request);
        auto t = close_whole(book(one_request), "AAPL");
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->quantity, 100);
        // Both exits must go, the limit as well as the stop, before 100 can be sold again. The
        // comparison depends on order: S comes before T.
        EXPECT_EQ(t->cancel_first, (std::vector<std::string>{"S", "T"}));
    }
}

// trail_position: the same rules, a trailing stop with the offset as its trail.
TEST_F(Stops, ATrailingStopProtectsWhatNoStopDoes) {
    state.positions = {held("AAPL", 100)};
    orders["S1"] = stop_order("S1", "SELL", 30);
    // The final argument asks for a trailing stop in place of a fixed one. S1 covers 30 of the
    // 100, so 70 remain, and the trail begins at 149.69 less 0.5, which is 149.19.
    auto t = protective_stop(book(), "AAPL", {"T", "trail_position", std::nullopt, 0.5}, true);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->order_type, "TRAIL");
    EXPECT_EQ(t->quantity, 70);
    EXPECT_DOUBLE_EQ(*t->stop_price, 149.19);
    EXPECT_EQ(t->trail_amount, 0.5);
    EXPECT_EQ(t->position_effect, "CLOSING");
    // A fixed distance is the one thing a trailing stop cannot do without, so a binding with no
    // offset is refused and no default is assumed.
    EXPECT_EQ(protective_stop(book(), "AAPL", {"T", "trail_position", std::nullopt, std::nullopt}, true).error(),
              "Hotkey T: the trail (price_offset) must be above 0");
    // A working trailing stop is protection like any stop.
    Order trailing = stop_order("T1", "SELL", 70);
    trailing.order_type = "TRAIL";
    orders["T1"] = trailing;
    // 30 under S1 and 70 under T1 cover the position, so a plain stop is refused too; the check
    // counts both order types together.
    EXPECT_EQ(protective_stop(book(), "AAPL", {"S", "stop_position", std::nullopt, 5.0}).error(),
              "AAPL is already protected by stop T1");
}

// Finds stops that outlive the position they protected. Left working, a SELL stop for 100 would
// open a short if its price were reached later. B1 is on the other side and D1 is cancelled
// already, so neither may be reported.
TEST_F(Stops, APositionThatEndedLeavesNoStopOnItsClosingSide) {
    orders["S1"] = stop_order("S1", "SELL", 100);
    orders["B1"] = stop_order("B1", "BUY", 5);
    orders["D1"] = stop_order("D1", "SELL", 100);
    orders["D1"].status = "CANCELLED";
    // A snapshot of what is held, taken before the positions change. The function needs it because
    // afterwards the state no longer tells that AAPL was held, or on which side.
    const auto before = held_now(state);
    EXPECT_TRUE(orphaned_stops(before, state, orders).empty()) << "still held";
    // The position is listed with quantity 0, which has to count as ended just as much as a
    // position missing from the list, tried below.
    state.positions = {held("AAPL", 0)};
    const auto orphans = orphaned_stops(before, state, orders);
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].key, "S1");
    state.positions.clear();
    EXPECT_EQ(orphaned_stops(before, state, orders).size(), 1u) << "gone from the list";
}

// The limit is the size held: selling 103 of 103 closes the long and is allowed, while selling 213
// would leave 213 less 103, a short of 110. An order on the same side as the position adds to it
// and cannot reverse it, whatever its size.
TEST(Reversal, AnOrderLargerThanThePositionOnItsOtherSideIsRefused) {
    TradingState state = account_with({held("AAPL", 103), held("TSLA", -5)});
    struct Case {
        const char* symbol;
        const char* side;
        double quantity;
        std::optional<std::string> refusal;
    } cases[] = {
        {"AAPL", "SELL", 213, "Sell 213 AAPL would turn a long of 103 into a short of 110 — not sent"},
        {"AAPL", "SELL", 103, std::nullopt},
        {"AAPL", "BUY", 500, std::nullopt},
        {"TSLA", "BUY", 8, "Buy 8 TSLA would turn a short of 5 into a long of 3 — not sent"},
        {"MSFT", "SELL", 10, std::nullopt},  // nothing held: a new short is the trader's call
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quantity);
        OrderTicket t;
        t.symbol = c.symbol;
        t.side = c.side;
        t.quantity = c.quantity;
        EXPECT_EQ(reversal_refusal(state, t), c.refusal);
        // Reversals are refused unless this setting allows them. reversal_refusal itself does not
        // look at the setting; precaution_refusal applies it.
        PrecautionsConfig allowed;
        allowed.allow_reversal = true;
        EXPECT_EQ(precaution_refusal(allowed, state, t), std::nullopt);
        EXPECT_EQ(precaution_refusal(PrecautionsConfig{}, state, t), c.refusal);
    }
    // Exactly the limit goes; above it does not.
    PrecautionsConfig limit;
    limit.max_order_quantity = 50;
    OrderTicket t;
    t.symbol = "AAPL";
    // A buy while AAPL is held long cannot be a reversal, so the quantity limit is the one rule
    // that can refuse here.
    t.side = "BUY";
    t.quantity = 50;
    EXPECT_EQ(precaution_refusal(limit, state, t), std::nullopt);
    t.quantity = 51;
    EXPECT_TRUE(precaution_refusal(limit, state, t));
}

// Flatten has to size its closes from what is held after the cancels, not from the plan. The plan
// says 100, but 60 were sold before the cancel arrived, so selling 100 would leave a short of 60.
TEST(Flatten, AnOrderThatFilledBeforeItsCancelIsNotWorkingAndEveryRefusalIsTold) {
    // TWS: a closing SELL 60 of a long 100 fills before its cancel; the gateway
    // then holds 40, and the market close is for those 40.
    class Gateway final : public RecordingBroker {
    public:
        // Both cancels fail, one because the order had filled and one because the order is not
        // known. Neither is added to calls, so the list checked below holds nothing but the close.
        BrokerResult<std::string> cancel_order(std::string_view, std::string_view key) const override {
            if (key == "7") return std::unexpected(BrokerError::config("Order 7 filled before it could be cancelled"));
            return std::unexpected(BrokerError::refused("Cancel refused: 10147 OrderId 8 that needs to be cancelled is not found."));
        }
        bool confirms_cancels() const override { return true; }
        // Makes flatten place a market order instead of calling close_position.
        bool closes_positions() const override { return false; }
        BrokerResult<std::vector<Position>> get_positions() const override {
            // Deliberately differs from the 100 in the state, so the 40 in the placed order can
            // only come from asking the gateway again.
            return std::vector<Position>{held("AAPL", 40)};
        }
    } gateway;
    gateway.account = "DU111111";
    const TradingState state = account_with({held("AAPL", 100)});
    const BulkOutcome out = flatten(gateway, "DU111111", {{"7", "AAPL", "SELL", 60}, {"8", "MSFT", "BUY", 3}},
                                    planned_closes(PrecautionsConfig{}, state));
    EXPECT_EQ(gateway.calls, std::vector<std::string>{"place AAPL SELL MARKET 40 0 DAY"});
    EXPECT_TRUE(out.failed) << "every close went out, but not every cancel";
    // The count covers both failed cancels, while the reason quoted is the one for order 7. The
    // failed flag is set although the close itself went out.
    EXPECT_EQ(out.status,
              "Flatten: 1 position closing; 0 of 2 orders cancelled: Order 7 filled before it could be cancelled");
}

}  // namespace
}  // namespace kestrel

#include "desk/orders.h"
#include "desk/realised_pnl.h"

namespace kestrel {
namespace {

TEST(Ledger, FillsRealiseFirstInFirstOutInTheOrderTheyHappened) {
    struct Step {
        const char* key;
        bool buy;
        double quantity;
        double price;
        // Marks a fill that the broker called a closing one. With nothing known to close, its
        // result is reported as unknown cost instead of opening a new lot.
        bool closing = false;
    };
    struct Case {
        const char* name;
        // Two levels of absence: no pair means nothing was held before the fills, while a pair
        // without a second value means shares were held at a cost nobody knows.
        std::optional<std::pair<double, std::optional<double>>> held;  // before the fills
        std::vector<Step> fills;
        std::map<std::string, Realised> expected;
    };
    // In the first row the sale of 10 at 12 takes 5 bought at 10 and 5 bought at 11, which gives
    // 10 plus 5, or 15. In the row that crosses zero, 8 sold against 5 held realises 5 and leaves
    // 3 short at 11, which the buy at 9 covers for 6. Where stock was held at 10 beforehand, the
    // sale of 20 takes the 10 bought among the fills first and then 10 of the old ones: 10 plus
    // 20.
    const Case cases[] = {
        {"a long closed in two steps", std::nullopt,
         {{"b1", true, 5, 10}, {"b2", true, 10, 11}, {"s1", false, 10, 12}, {"s2", false, 5, 11.5}},
         {{"s1", {15.0}}, {"s2", {2.5}}}},
        {"a short covered", std::nullopt, {{"s1", false, 10, 20}, {"b1", true, 10, 18}}, {{"b1", {20.0}}}},
        {"a sale before a later buy opens a short the buy covers", std::nullopt,
         {{"s1", false, 4, 150.12}, {"b1", true, 4, 149.68}}, {{"b1", {1.76}}}},
        {"a partial fill of a cancelled order counts what filled", std::nullopt,
         {{"b1", true, 100, 10}, {"s1", false, 60, 10.5}}, {{"s1", {30.0}}}},
        {"a fill that crosses zero closes the long and opens a short", std::nullopt,
         {{"b1", true, 5, 10}, {"s1", false, 8, 11}, {"b2", true, 3, 9}}, {{"s1", {5.0}}, {"b2", {6.0}}}},
        {"what was held before, at no known cost", std::pair{100.0, std::optional<double>{}},
         {{"s1", false, 50, 12}}, {{"s1", {0.0, true}}}},
        {"what was held before, at the broker's average cost", std::pair{100.0, std::optional<double>{10.0}},
         {{"b1", true, 10, 11}, {"s1", false, 20, 12}}, {{"s1", {10.0 + 10 * 2.0}}}},
        {"a closing sale with nothing to close", std::nullopt, {{"s1", false, 5, 12, true}}, {{"s1", {0.0, true}}}},
        {"nothing realised changes when a later fill comes", std::nullopt,
         {{"b1", true, 4, 150.12}, {"s1", false, 2, 150.50}, {"b2", true, 2, 149.00}, {"s2", false, 4, 151.0}},
         {{"s1", {0.76}}, {"s2", {2 * (151.0 - 150.12) + 2 * (151.0 - 149.00)}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger ledger;
        // The earlier holding goes in before the fills, so they are set against it.
        if (c.held) ledger.hold("AAPL", c.held->first, c.held->second);
        for (const Step& s : c.fills) ledger.add({s.key, "AAPL", s.buy, s.quantity, s.price, s.closing});
        // The size is compared too, because a fill that just opens or adds to a position must have
        // no entry; looking up the expected keys alone would not notice extra ones.
        ASSERT_EQ(ledger.by_order().size(), c.expected.size());
        for (const auto& [key, want] : c.expected) {
            ASSERT_TRUE(ledger.by_order().contains(key)) << key;
            // A tolerance is needed, since differences such as 150.50 less 150.12 are not exact in
            // binary.
            EXPECT_NEAR(ledger.by_order().at(key).pnl, want.pnl, 1e-9) << key;
            EXPECT_EQ(ledger.by_order().at(key).unknown_cost, want.unknown_cost) << key;
        }
    }
}

// An order filled in parts realises each part in its place among the other
// fills: a sale of 5 that filled between the parts of another keeps what it
// realised when the other's second part comes.
TEST(Ledger, AnOrderFilledInPartsRealisesEachPartInItsPlace) {
    // Builds one view of an order as a broker would report it at some moment. The average price
    // covers everything filled so far, not the latest part, so the price of a later part has to be
    // worked out from two views.
    const auto state = [](std::string id, std::string side, double quantity, double filled, double average,
                          std::int64_t at) {
        Order o;
        o.order_id = o.order_chain_id = std::move(id);
        o.instrument = "AAPL";
        o.side = std::move(side);
        o.status = filled < quantity ? "WORKING" : "FILLED";
        o.quantity = quantity;
        o.filled_quantity = filled;
        o.average_price = average;
        o.last_fill_time = at;
        return o;
    };
    const Order b1 = state("1", "BUY", 5, 5, 10, 1);
    const Order b2 = state("2", "BUY", 10, 10, 12, 2);
    const Order a_part = state("3", "SELL", 10, 5, 13, 3);
    const Order c = state("4", "SELL", 5, 5, 14, 4);
    // The same order as a_part, seen after it completed. Ten at an average of 13.5 is 135, less
    // the first five at 13, which is 65, leaves 70 for the second five: 14 each.
    const Order a_whole = state("3", "SELL", 10, 10, 13.5, 5);  // the second 5 at 14

    // Remembers the growth of each order from view to view. With just the final views, order 3
    // would count at its last fill, after order 4; order 4 would then take the lot at 10 and show
    // 20 in place of 10.
    FillSteps steps;
    // The views are taken in the order in which the fills happened, with the first part of order 3
    // before order 4. That sequence is what the later calculation replays.
    for (const Order* o : {&b1, &b2, &a_part, &c}) steps.take(*order_key(*o), *o);
    const auto before = realised_pnl({&c, &a_part, &b2, &b1}, nullptr, &steps);
    // The first part sells 5 at 13 against the lot bought at 10. That uses up the lot, so order 4
    // at 14 is set against the one at 12 and realises 10.
    EXPECT_EQ(before.at("3"), (Realised{15.0, false})) << "the lot of 5 at 10";
    EXPECT_EQ(before.at("4"), (Realised{10.0, false})) << "5 of the lot at 12";

    // The order is already known under this key, so just the increase of 5 shares becomes a new
    // step, placed after order 4.
    steps.take("3", a_whole);
    const auto after = realised_pnl({&a_whole, &c, &b2, &b1}, nullptr, &steps);
    EXPECT_EQ(after.at("4"), before.at("4"));
    // The second part finds 5 shares left of the lot at 12 and sells them at 14, adding 10 to the
    // 15 it had. Order 4 keeps its figure.
    EXPECT_EQ(after.at("3"), (Realised{15.0 + 10.0, false}));
    // Without the steps, all of the sale fills at its last fill: the figures move.
    EXPECT_EQ(realised_pnl({&a_whole, &c, &b2, &b1}).at("4"), (Realised{20.0, false}));
}

// Where the broker tells what an order realised (TWS commission reports),
// that is the figure shown; the ledger still takes the order's shares, so a
// later close sets against the right lots.
TEST(Ledger, TheBrokersOwnFigureStandsForItsOrder) {
    // Builds a completely filled order. The last argument is the profit reported by the broker,
    // empty when it reported none.
    const auto filled = [](std::string id, std::string side, double qty, double price, std::string time,
                           std::optional<double> broker) {
        Order o;
        o.order_id = id;
        o.order_chain_id = id;
        o.instrument = "AAPL";
        o.side = std::move(side);
        o.status = "FILLED";
        o.quantity = o.filled_quantity = qty;
        o.average_price = price;
        o.transaction_time = std::move(time);
        o.realised_pnl = broker;
        return o;
    };
    const Order b1 = filled("1", "BUY", 10, 10, "2027-01-04T14:00:00Z", std::nullopt);
    const Order b2 = filled("2", "BUY", 10, 12, "2027-01-04T14:00:01Z", std::nullopt);
    // By average cost, 10 sold at 13 against 11 gives 20. First in, first out would give 30, so
    // the expected 20 shows that the broker's figure was used and not the ledger's.
    const Order s1 = filled("3", "SELL", 10, 13, "2027-01-04T14:00:02Z", 20.0);  // average cost 11
    const Order s2 = filled("4", "SELL", 10, 13, "2027-01-04T14:00:03Z", std::nullopt);
    const auto pnl = realised_pnl({&s2, &s1, &b2, &b1});
    // Two entries for four orders: the buys only open lots and realise nothing.
    ASSERT_EQ(pnl.size(), 2u);
    EXPECT_EQ(pnl.at("3"), (Realised{20.0, false}));
    // The first sale has to use up the lot at 10 even though its own figure came from elsewhere.
    // If it were left out of the ledger, this sale would be set against that lot and show 30
    // instead of 10.
    EXPECT_EQ(pnl.at("4"), (Realised{10.0, false})) << "the ledger's figure: the lot at 12, first in first out";
}

}  // namespace
}  // namespace kestrel
