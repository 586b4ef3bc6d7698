/*
 * Simulates a broker's book of instruments, quotes, positions, cash and orders for the configured
 * accounts. Price changes and order requests meet in step, which trails and triggers stops and
 * then lets try_fill trade at the bid or ask; apply_fill books the result in cash, positions and
 * realized profit. Methods that can change orders hold mu_ while they work, gather events in a
 * local vector, and call notify only after the lock is gone. The private helpers take no lock
 * themselves and count on the caller holding it. Instruments and options are set up in the
 * constructor and are read without the lock afterwards.
 */
#include "book.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace kestrel::sim {

namespace {

// Built once, on the first call. Its size also tells seed_large_book where the generated
// instruments begin, so the constructor has to copy this table in before it appends any. The last
// two numbers of a row are the base price and the tick.
const std::vector<Instrument>& instrument_table() {
    static const std::vector<Instrument> table = {
        {265598, "AAPL", "APPLE INC", "NASDAQ", "COMMON", "Technology", 150.0, 0.01},
        {272093, "MSFT", "MICROSOFT CORP", "NASDAQ", "COMMON", "Technology", 410.0, 0.01},
        {76792991, "TSLA", "TESLA INC", "NASDAQ", "COMMON", "Consumer, Cyclical", 250.0, 0.01},
        {4815747, "NVDA", "NVIDIA CORP", "NASDAQ", "COMMON", "Technology", 120.0, 0.01},
        {3691937, "AMZN", "AMAZON.COM INC", "NASDAQ", "COMMON", "Communications", 185.0, 0.01},
        {208813719, "GOOGL", "ALPHABET INC-CL A", "NASDAQ", "COMMON", "Communications", 170.0, 0.01},
        {107113386, "META", "META PLATFORMS INC-CLASS A", "NASDAQ", "COMMON", "Communications", 480.0, 0.01},
        {4391, "AMD", "ADVANCED MICRO DEVICES", "NASDAQ", "COMMON", "Technology", 160.0, 0.01},
        {756733, "SPY", "SPDR S&P 500 ETF TRUST", "ARCA", "ETF", "Funds", 500.0, 0.01},
        {10905, "TEF", "TELEFÓNICA SA-SPON ADR", "NYSE", "ADR", "Communications", 4.5, 0.0001},
        // Traded in nickels: a cent price the client did not know to avoid is refused with 110.
        {13905071, "NIKL", "NICKEL TICK HOLDINGS", "NYSE", "COMMON", "Industrial", 25.0, 0.05},
    };
    return table;
}

// Nearest multiple of the tick, halves away from zero: 25.03 on a 0.05 tick is 500.6 ticks, so
// 501, giving 25.05. The product may be off in its last bit, which is why comparisons of prices
// elsewhere allow a small slack.
double round_to(double value, double tick) { return std::round(value / tick) * tick; }

std::string money(double v) { return fmt::format("{:.2f}", v); }

// UTC, to the second, with two spaces between date and time. Fills within one second carry the
// same text, so the execution id has to tell them apart.
std::string exec_time() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    return fmt::format("{:%Y%m%d  %H:%M:%S}", tm);
}

// Whatever is not exactly "BUY" counts as a sale. That is how "SSHORT", which place also admits,
// follows the selling path everywhere.
bool is_buy(const std::string& action) { return action == "BUY"; }

// Two hundredths of a percent of the base price, but at least one tick. AAPL at 150 gets 0.03; for
// NIKL 25 * 0.0002 is 0.005, which rounds to no ticks, so the minimum of 0.05 applies. Working
// from the base price keeps the spread constant while the quote moves.
double spread_of(const Instrument& i) { return std::max(i.min_tick, round_to(i.base_price * 0.0002, i.min_tick)); }

// Prices are multiples of a tick give or take the last bit, so a stop at the
// last price must not miss it by that bit.
constexpr double kPriceSlack = 1e-9;

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// rng_ and next_order_id_ are initialised from options_, so the class must declare options_ ahead
// of them: members are initialised in declaration order, not in the order written here.
SimBook::SimBook(BookOptions options)
    : options_(std::move(options)), rng_(options_.seed), next_order_id_(options_.first_order_id) {
    instruments_ = instrument_table();
    // Enough generated instruments for the number asked for and for one per book position, and at
    // least one if there are book orders, since seed_large_book divides by their count. With 0
    // extras, 3 positions and 10 orders this makes 3.
    const int extra = std::max({options_.extra_instruments, options_.book_positions, options_.book_orders > 0 ? 1 : 0});
    for (int i = 1; i <= extra; ++i) {
        instruments_.push_back({900000 + i, fmt::format("X{:03}", i), fmt::format("SIMULATED STOCK {}", i), "NASDAQ",
                                "COMMON", "Technology", 10.0 + i, 0.01});
    }
    for (const auto& i : instruments_) {
        // No drift and a quote centred on the base price describe the same state, so the first
        // walk sets out from the base.
        drift_[i.symbol] = 0;
        const double spread = spread_of(i);
        quotes_[i.symbol] = Quote{i.base_price - spread / 2, i.base_price + spread / 2, i.base_price};
    }
    // Must come before seed_large_book: it assigns positions_ as a whole and would wipe out
    // anything appended earlier.
    seed_data();
    seed_large_book();
}

// Gives the first account a book of any size for load. Position i sits on generated instrument i,
// which exists because the constructor made at least book_positions of them.
void SimBook::seed_large_book() {
    if (options_.accounts.empty()) return;
    const std::string& a = options_.accounts[0];
    const std::size_t first_extra = instrument_table().size();
    for (int i = 0; i < options_.book_positions; ++i) {
        const Instrument& inst = instruments_[first_extra + i];
        positions_.push_back({a, inst.con_id, inst.symbol, i % 2 ? -50.0 : 100.0, inst.base_price});
    }
    // Not zero whenever the loop below runs. Orders may outnumber symbols and then wrap round:
    // with 3 symbols, the fourth order is on X001 again.
    const std::size_t symbols = instruments_.size() - first_extra;
    for (int i = 0; i < options_.book_orders; ++i) {
        const Instrument& inst = instruments_[first_extra + i % symbols];
        SimOrder o;
        // Drawn from the same counter that next_order_id reports, so clients are given ids beyond
        // the seeded ones.
        o.order_id = next_order_id_++;
        o.perm_id = next_perm_id_++;
        o.account = a;
        o.symbol = inst.symbol;
        o.con_id = inst.con_id;
        // Half the price or half again: far beyond the ±2% walk, so they stay working.
        o.action = i % 2 ? "SELL" : "BUY";
        o.order_type = "LMT";
        o.tif = "DAY";
        o.quantity = 1 + i % 10;
        o.limit_price = round_to(inst.base_price * (i % 2 ? 1.5 : 0.5), inst.min_tick);
        o.status = "Submitted";
        o.created_ms = o.updated_ms = now_ms();
        orders_.push_back(std::move(o));
    }
}

// The first account gets the varied positions and two orders, the second a small book of its own,
// and further accounts only cash. Without accounts nothing is seeded.
void SimBook::seed_data() {
    const auto& accts = options_.accounts;
    if (accts.empty()) return;
    const std::string& a = accts[0];
    // Dereferences without a check, so a symbol used in the seed data must be in the instrument
    // table.
    auto con = [&](const std::string& s) { return instrument(s)->con_id; };
    // Long, short, a position closed earlier today (size 0), and one of
    // another account, so that clients have something to filter.
    positions_ = {
        {a, con("AAPL"), "AAPL", 100, 150.25},
        {a, con("TSLA"), "TSLA", -50, 260.0},
        {a, con("MSFT"), "MSFT", 0, 0},
        {a, con("NVDA"), "NVDA", 200, 115.5},
    };
    cash_[a] = 100000.0;
    realized_[a] = -20.0;
    if (accts.size() > 1) {
        const std::string& b = accts[1];
        positions_.push_back({b, con("SPY"), "SPY", 10, 495.0});
        positions_.push_back({b, con("AAPL"), "AAPL", 20, 148.0});
        cash_[b] = 50000.0;
        realized_[b] = 0.0;
    }
    // These accounts have no position and no entry in realized_, so pnl returns unset figures for
    // them until they trade.
    for (std::size_t i = 2; i < accts.size(); ++i) cash_[accts[i]] = 25000.0;

    // Working orders entered in the gateway's window (client id 0), priced
    // far from the quotes so they stay working.
    auto seed_order = [&](int id, const std::string& account, const std::string& action, double qty,
                          const std::string& symbol, double limit, const std::string& tif, const std::string& status) {
        // The ids passed in do not advance next_order_id_. options_.first_order_id therefore has
        // to lie above them if the ids handed out are to be free; place refuses a number already
        // in the book.
        SimOrder o;
        o.order_id = id;
        o.perm_id = next_perm_id_++;
        o.account = account;
        o.symbol = symbol;
        o.con_id = con(symbol);
        o.action = action;
        o.order_type = "LMT";
        o.tif = tif;
        o.quantity = qty;
        o.limit_price = limit;
        o.status = status;
        o.created_ms = o.updated_ms = now_ms();
        orders_.push_back(o);
    };
    seed_order(11, a, "BUY", 10, "AAPL", 120.0, "DAY", "Submitted");
    seed_order(12, a, "SELL", 25, "NVDA", 150.0, "GTC", "PreSubmitted");
    if (accts.size() > 1) seed_order(13, accts[1], "BUY", 5, "SPY", 450.0, "DAY", "Submitted");
}

void SimBook::add_listener(Listener listener) {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(listener));
}

// Copies the listeners under the lock but calls them without it, so a listener may call back into
// the book or add another listener. Callers must have left their own locked block first.
void SimBook::notify(std::vector<OrderEvent> events) {
    if (events.empty()) return;
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mu_);
        listeners = listeners_;
    }
    for (auto& l : listeners) l(events);
}

std::vector<std::string> SimBook::accounts() const { return options_.accounts; }

// Takes no lock, which lets place call it while holding mu_.
bool SimBook::has_account(const std::string& account) const {
    return std::find(options_.accounts.begin(), options_.accounts.end(), account) != options_.accounts.end();
}

int SimBook::next_order_id() const {
    std::lock_guard lock(mu_);
    return next_order_id_;
}

// Hands out a copy, so the caller can go through it after the lock is released while the book
// moves on.
std::vector<SimPosition> SimBook::positions() const {
    std::lock_guard lock(mu_);
    return positions_;
}

// Leaves out working orders that are still held back for the rest of their group; orders() does
// include those.
std::vector<SimOrder> SimBook::open_orders() const {
    std::lock_guard lock(mu_);
    std::vector<SimOrder> out;
    std::copy_if(orders_.begin(), orders_.end(), std::back_inserter(out),
                 [](const SimOrder& o) { return o.working() && o.transmitted; });
    return out;
}

std::vector<SimOrder> SimBook::orders() const {
    std::lock_guard lock(mu_);
    return orders_;
}

std::optional<SimOrder> SimBook::order(int order_id) const {
    std::lock_guard lock(mu_);
    for (const auto& o : orders_)
        if (o.order_id == order_id) return o;
    return std::nullopt;
}

std::vector<Execution> SimBook::executions() const {
    std::lock_guard lock(mu_);
    return executions_;
}

// Takes no lock, as pnl, trail and place call it with mu_ held and set_price without. That rests
// on instruments_ staying unchanged after construction. The match is exact, including case, and an
// unknown symbol gives an empty result.
std::optional<Instrument> SimBook::instrument(const std::string& symbol) const {
    for (const auto& i : instruments_)
        if (i.symbol == symbol) return i;
    return std::nullopt;
}

std::vector<Instrument> SimBook::instruments() const { return instruments_; }

// Matches the start of a symbol or any part of a long name, ignoring the pattern's case. "ms"
// finds MSFT by symbol and META through PLATFORMS. Symbols are compared as stored, so they must be
// kept in upper case.
std::vector<Instrument> SimBook::search(const std::string& pattern) const {
    auto upper = [](std::string s) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which the bytes of a name such as TELEFÓNICA can be where char is signed.
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string p = upper(pattern);
    std::vector<Instrument> out;
    // An empty pattern is a prefix of every symbol and would return the whole table.
    if (p.empty()) return out;
    for (const auto& i : instruments_) {
        if (i.symbol.rfind(p, 0) == 0 || upper(i.long_name).find(p) != std::string::npos) out.push_back(i);
    }
    return out;
}

Quote SimBook::quote(const std::string& symbol) const {
    std::lock_guard lock(mu_);
    auto it = quotes_.find(symbol);
    return it == quotes_.end() ? Quote{} : it->second;
}

// Uses find rather than the index operator, which would add a quote for an unknown symbol and is
// not available in a const method. Such a symbol is valued at 0.
double SimBook::mark(const std::string& symbol) const {
    auto it = quotes_.find(symbol);
    return it == quotes_.end() ? 0.0 : it->second.last;
}

// The signed quantity makes one formula serve both sides: 50 short at 260 with the last price at
// 250 is -50 * (250 - 260), a gain of 500.
double SimBook::unrealized(const std::string& account) const {
    double sum = 0;
    for (const auto& p : positions_)
        if (p.account == account) sum += p.quantity * (mark(p.symbol) - p.average_cost);
    return sum;
}

// A closed position stays in the list with size 0, so having a row is not enough.
bool SimBook::holds_positions(const std::string& account) const {
    return std::any_of(positions_.begin(), positions_.end(),
                       [&](const SimPosition& p) { return p.account == account && p.quantity != 0; });
}

PnlFigures SimBook::pnl(const std::string& account) const {
    std::lock_guard lock(mu_);
    PnlFigures f;
    auto realized = realized_.find(account);
    // An account without open positions still has figures if it realized something; only with
    // neither do all three stay unset, which a client can tell from zeros.
    if (!holds_positions(account) && (realized == realized_.end() || realized->second == 0)) return f;  // no figures yet
    f.unrealized = unrealized(account);
    f.realized = realized == realized_.end() ? 0.0 : realized->second;
    // The profit today's quantities would show at the base price, which stands for the day's
    // opening price. Taking it off leaves the move since then: 100 AAPL bought at 150.25 with the
    // last price at 151 have 75 unrealized and -25 at the open, so they add 100 to the daily
    // figure.
    double at_open = 0;
    for (const auto& p : positions_) {
        if (p.account != account) continue;
        at_open += p.quantity * (instrument(p.symbol)->base_price - p.average_cost);
    }
    f.daily = *f.realized + *f.unrealized - at_open;
    return f;
}

// Rows come account by account and, within one, in the order of the requested tags. A tag that is
// not known adds no row, and no error.
std::vector<SummaryRow> SimBook::summary(const std::vector<std::string>& tags) const {
    std::lock_guard lock(mu_);
    std::vector<SummaryRow> rows;
    for (const auto& account : options_.accounts) {
        double cash = cash_.count(account) ? cash_.at(account) : 0.0;
        // Shorts lower market but raise gross. At base prices the first account holds 15000 AAPL,
        // -12500 TSLA and 24000 NVDA: market 26500, gross 51500. With 100000 cash, net is 126500,
        // the initial margin 12875 and the maintenance margin 10300.
        double market = 0, gross = 0;
        for (const auto& p : positions_) {
            if (p.account != account) continue;
            market += p.quantity * mark(p.symbol);
            gross += std::abs(p.quantity * mark(p.symbol));
        }
        const double net = cash + market;
        const double init = gross * 0.25, maint = gross * 0.2;
        const double excess = net - maint;
        const double realized = realized_.count(account) ? realized_.at(account) : 0.0;
        const double unreal = unrealized(account);
        // Each value is paired with its currency, which is empty for counts, ratios and names. The
        // ratios test net first, so an account worth nothing or less shows 0 instead of dividing
        // by it.
        const std::map<std::string, std::pair<std::string, std::string>> values = {
            {"AccountType", {"INDIVIDUAL", ""}},
            {"NetLiquidation", {money(net), "USD"}},
            {"TotalCashValue", {money(cash), "USD"}},
            {"SettledCash", {money(cash), "USD"}},
            {"AccruedCash", {"0.00", "USD"}},
            {"BuyingPower", {money(std::max(0.0, (net - init) * 4)), "USD"}},
            {"EquityWithLoanValue", {money(net), "USD"}},
            {"PreviousEquityWithLoanValue", {money(net - unreal), "USD"}},
            {"GrossPositionValue", {money(gross), "USD"}},
            {"RegTEquity", {money(net), "USD"}},
            {"RegTMargin", {money(gross * 0.5), "USD"}},
            {"SMA", {money(net * 0.5), "USD"}},
            {"InitMarginReq", {money(init), "USD"}},
            {"MaintMarginReq", {money(maint), "USD"}},
            {"AvailableFunds", {money(net - init), "USD"}},
            {"ExcessLiquidity", {money(excess), "USD"}},
            {"Cushion", {fmt::format("{:.4f}", net > 0 ? excess / net : 0.0), ""}},
            {"FullInitMarginReq", {money(init), "USD"}},
            {"FullMaintMarginReq", {money(maint), "USD"}},
            {"FullAvailableFunds", {money(net - init), "USD"}},
            {"FullExcessLiquidity", {money(excess), "USD"}},
            {"LookAheadNextChange", {"0", ""}},
            {"LookAheadInitMarginReq", {money(init), "USD"}},
            {"LookAheadMaintMarginReq", {money(maint), "USD"}},
            {"LookAheadAvailableFunds", {money(net - init), "USD"}},
            {"LookAheadExcessLiquidity", {money(excess), "USD"}},
            {"HighestSeverity", {"0", ""}},
            {"DayTradesRemaining", {"-1", ""}},
            {"Leverage", {fmt::format("{:.2f}", net > 0 ? gross / net : 0.0), ""}},
        };
        // Appends one block of rows. The currency passed in only labels them; the amounts are the
        // same for each label, in line with the exchange rate of 1.00.
        auto ledger = [&](const std::string& currency) {
            const std::vector<std::pair<std::string, std::string>> entries = {
                {"Currency", currency},
                {"CashBalance", money(cash)},
                {"TotalCashBalance", money(cash)},
                {"AccruedCash", "0.00"},
                {"StockMarketValue", money(market)},
                {"NetLiquidationByCurrency", money(net)},
                {"UnrealizedPnL", money(unreal)},
                {"RealizedPnL", money(realized)},
                {"ExchangeRate", "1.00"},
            };
            for (const auto& [tag, value] : entries) rows.push_back({account, tag, value, currency});
        };
        for (const auto& tag : tags) {
            // The two exact forms are tested before the general prefix, or "$LEDGER:ALL" would be
            // read as a currency called ALL.
            if (tag == "$LEDGER") {
                ledger("BASE");
            } else if (tag == "$LEDGER:ALL") {
                ledger("BASE");
                ledger("USD");
            } else if (tag.rfind("$LEDGER:", 0) == 0) {
                // Drops the eight characters of "$LEDGER:", so "$LEDGER:EUR" is labelled EUR.
                ledger(tag.substr(8));
            } else if (auto it = values.find(tag); it != values.end()) {
                rows.push_back({account, tag, it->second.first, it->second.second});
            }
        }
    }
    return rows;
}

// Returns the realized profit only if the fill closed something; opening or adding to a position
// gives an empty result, which is not the same as a profit of 0. The quantity must be positive, as
// the side comes from the action.
std::optional<double> SimBook::apply_fill(const SimOrder& order, double quantity, double price) {
    const double signed_qty = is_buy(order.action) ? quantity : -quantity;
    cash_[order.account] -= signed_qty * price;
    auto it = std::find_if(positions_.begin(), positions_.end(), [&](const SimPosition& p) {
        return p.account == order.account && p.con_id == order.con_id;
    });
    if (it == positions_.end()) {
        positions_.push_back({order.account, order.con_id, order.symbol, signed_qty, price});
        return std::nullopt;
    }
    SimPosition& p = *it;
    // Opens or adds: the cost becomes the average weighted by size. 100 at 150.25 plus 100 at
    // 150.75 cost 150.50. A row of size 0 has no weight and simply takes the new price.
    if (p.quantity == 0 || (p.quantity > 0) == (signed_qty > 0)) {
        p.average_cost = (std::abs(p.quantity) * p.average_cost + quantity * price) / (std::abs(p.quantity) + quantity);
        p.quantity += signed_qty;
        return std::nullopt;
    }
    // Only the part that offsets the old position realizes profit. Buying 80 at 250 against 50
    // short at 260 closes 50 for a gain of 500 and leaves 30 long at 250. Size and sign of the old
    // position are needed here, so the quantity is changed afterwards.
    const double closing = std::min(std::abs(p.quantity), quantity);
    const double realized = closing * (price - p.average_cost) * (p.quantity > 0 ? 1 : -1);
    realized_[order.account] += realized;
    p.quantity += signed_qty;
    // The row is kept at size 0 and used again by the next fill in the same contract.
    if (p.quantity == 0) {
        p.average_cost = 0;
    } else if ((p.quantity > 0) == (signed_qty > 0)) {
        p.average_cost = price;  // flipped sides: the rest opened at this price
    }
    return realized;
}

// Trades once at the ask for a buy or the bid for a sale, for at most the given quantity. With
// at_any_price, which fill_now uses, neither the trigger nor the limit holds it back. An empty
// result means that nothing changed.
std::optional<OrderEvent> SimBook::try_fill(SimOrder& order, bool at_any_price, double most) {
    const Quote& q = quotes_[order.symbol];
    const bool buy = is_buy(order.action);
    // Fills happen at the quote, not at the limit: a buy limited to 151 with the ask at 150.02
    // pays 150.02.
    const double touch = buy ? q.ask : q.bid;
    if (!at_any_price && order.is_stop() && !order.triggered) return std::nullopt;
    if (!at_any_price && order.is_limit() && (buy ? touch > *order.limit_price : touch < *order.limit_price))
        return std::nullopt;
    const double qty = std::min(order.remaining(), most);
    // Written as a negation so that a quantity that is not a number is turned away along with zero
    // and negative ones.
    if (!(qty > 0)) return std::nullopt;
    const std::optional<double> realized = apply_fill(order, qty, touch);
    // Has to run before filled grows, since it weighs the old average by the old quantity: 10 at
    // 100 and then 30 at 102 average 101.50.
    order.avg_fill_price =
        order.filled > 0 ? (order.avg_fill_price * order.filled + touch * qty) / (order.filled + qty) : touch;
    order.filled += qty;
    order.last_fill_price = touch;
    // A remainder no larger than the slack is left over from floating-point subtraction, and the
    // order counts as complete.
    order.status = order.remaining() > kPriceSlack ? "Submitted" : "Filled";
    order.updated_ms = order.last_fill_ms = now_ms();
    Fill fill{fmt::format("0000e0d5.{:08x}.01.01", next_exec_++), qty, touch, 1.0, exec_time(), realized};
    // Comes after the order's fields are updated, so the execution and the event show it with this
    // fill included.
    executions_.push_back({order, fill});
    return OrderEvent{OrderEvent::Kind::Filled, order, fill};
}

// The pointer leads into the orders_ vector and may dangle once an order is added. Look the order
// up again after a push_back, as place does.
SimOrder* SimBook::find(int order_id) {
    auto it = std::find_if(orders_.begin(), orders_.end(), [&](const SimOrder& o) { return o.order_id == order_id; });
    return it == orders_.end() ? nullptr : &*it;
}

// An exit may trade only what its entry has filled and it has not yet closed itself: entry filled
// 40, exit filled 10, room 30. A parent that is not found gives no room.
double SimBook::child_room(const SimOrder& child) {
    const SimOrder* parent = find(child.parent_id);
    return parent ? std::max(0.0, parent->filled - child.filled) : 0.0;
}

// Moves the stop only in the order's favour. A sale trailing by 2 has its stop at 248 with the
// last price at 250 and at 251 once that reaches 253; a drop to 252 would give 250, so 251 stays.
// An amount takes precedence over a percentage.
void SimBook::trail(SimOrder& order, std::vector<OrderEvent>& events) {
    const double last = quotes_[order.symbol].last;
    const double distance = order.trail_amount ? *order.trail_amount : last * order.trail_percent.value_or(0) / 100;
    const bool buy = is_buy(order.action);
    const double tick = instrument(order.symbol)->min_tick;
    const double stop = round_to(buy ? last + distance : last - distance, tick);
    // The slack also keeps a difference in the last bit from being announced as a change.
    if (order.stop_price && (buy ? stop >= *order.stop_price - kPriceSlack : stop <= *order.stop_price + kPriceSlack)) return;
    order.stop_price = stop;
    order.updated_ms = now_ms();
    events.push_back({OrderEvent::Kind::Modified, order, std::nullopt});
}

// Any fill, even a partial one, cancels the other working orders with the same group name and
// account. Groups of another type are left alone, and so are orders without a group, which would
// otherwise all match on the empty name.
void SimBook::cancel_group_rest(const SimOrder& filled, std::vector<OrderEvent>& events) {
    if (filled.oca_group.empty() || filled.oca_type != 1) return;
    for (SimOrder& o : orders_) {
        if (o.order_id == filled.order_id || o.oca_group != filled.oca_group || o.account != filled.account) continue;
        if (!o.working()) continue;
        o.status = "Cancelled";
        o.updated_ms = now_ms();
        events.push_back({OrderEvent::Kind::Cancelled, o, std::nullopt});
    }
}

void SimBook::cancel_children(int parent_id, std::vector<OrderEvent>& events) {
    for (SimOrder& o : orders_) {
        if (o.parent_id != parent_id || !o.working()) continue;
        o.status = "Cancelled";
        o.updated_ms = now_ms();
        // A child that was never transmitted has not been announced as accepted, so it is
        // cancelled without an event.
        if (o.transmitted) events.push_back({OrderEvent::Kind::Cancelled, o, std::nullopt});
    }
}

// Takes one order as far as the current quote allows: held back, waiting for its parent, trailing,
// triggering, filling. The events are appended in that order, so a listener sees the trigger
// before the fill.
void SimBook::step(SimOrder& order, std::vector<OrderEvent>& events) {
    if (!order.transmitted) return;
    const double room = order.parent_id ? child_room(order) : order.remaining();
    if (!(room > 0)) return;
    // An exit whose entry has filled works now; a stop still waits for its trigger.
    if (order.parent_id && order.status == "PreSubmitted" && !order.is_stop()) {
        order.status = "Submitted";
        order.updated_ms = now_ms();
        events.push_back({OrderEvent::Kind::Triggered, order, std::nullopt});
    }
    // Trailing comes before the trigger test, which reads stop_price and must see the level that
    // belongs to the current last price.
    if (order.order_type == "TRAIL" && !order.triggered) trail(order, events);
    if (order.is_stop() && !order.triggered) {
        const double last = quotes_[order.symbol].last;
        const double stop = *order.stop_price;
        if (is_buy(order.action) ? last < stop - kPriceSlack : last > stop + kPriceSlack) return;
        // No return follows: a stop just triggered goes on to try_fill in the same pass. If it
        // also has a limit the quote does not meet, it stays working as a limit order.
        order.triggered = true;
        order.status = "Submitted";
        order.updated_ms = now_ms();
        events.push_back({OrderEvent::Kind::Triggered, order, std::nullopt});
    }
    if (auto filled = try_fill(order, false, room)) {
        events.push_back(*filled);
        cancel_group_rest(order, events);
    }
}

// A null symbol means all orders. The loop holds references into orders_, so nothing reached from
// step may add or remove orders. A parent is always placed before its children, so exits can use
// what their entry filled earlier in the same pass, and working() is read late enough to skip
// orders that pass has cancelled.
void SimBook::match(std::vector<OrderEvent>& events, const std::string* symbol) {
    for (auto& o : orders_)
        if (o.working() && (!symbol || o.symbol == *symbol)) step(o, events);
}

// The ask is built from the rounded bid, which keeps the spread whole instead of letting two
// separate roundings change it. MSFT at 411 with a spread of 0.08 quotes 410.96 to 411.04.
void SimBook::set_quote(const Instrument& inst, double mid) {
    const double spread = spread_of(inst);
    Quote& q = quotes_[inst.symbol];
    q.bid = round_to(mid - spread / 2, inst.min_tick);
    q.ask = round_to(q.bid + spread, inst.min_tick);
    q.last = round_to(mid, inst.min_tick);
}

// The checks place and modify have in common; an empty result means the terms are acceptable.
std::optional<Refusal> SimBook::check_terms(const OrderRequest& r, const Instrument& inst) {
    if (!(r.quantity > 0)) return Refusal{201, "Order rejected - reason:The order size must be positive"};
    // Filled in only as far as its type, to use the order's own is_limit and is_stop for the
    // request.
    SimOrder o;
    o.order_type = r.order_type;
    if (o.order_type != "MKT" && !o.is_limit() && !o.is_stop())
        return Refusal{201, fmt::format("Order rejected - reason:Order type {} is not supported by this simulator", r.order_type)};
    if (o.is_limit() && !r.limit_price)
        return Refusal{201, fmt::format("Order rejected - reason:A{} order needs a limit price", o.is_stop() ? " stop limit" : " limit")};
    // True when both are given or both are missing: exactly one of the two is wanted.
    if (r.order_type == "TRAIL" && !r.trail_amount == !r.trail_percent)
        return Refusal{201, "Order rejected - reason:A trailing stop needs a trailing amount or a trailing percent"};
    if (o.is_stop() && !(r.stop_price && *r.stop_price > 0))
        return Refusal{201, "Order rejected - reason:A stop order needs a positive stop price"};
    // On a 0.05 tick 25.03 is 0.02 away from its nearest multiple and is refused with 110, while
    // 25.05 passes despite its rounding error. A missing price is never off the tick.
    auto off_tick = [&](const std::optional<double>& price) {
        return price && std::abs(round_to(*price, inst.min_tick) - *price) > 1e-9;
    };
    if (off_tick(r.limit_price) || (o.is_stop() && off_tick(r.stop_price)))
        return Refusal{110, "The price does not conform to the minimum price variation for this contract."};
    return std::nullopt;
}

// An empty result means the order was taken. The refusals return before the book is changed or an
// event is recorded, so they have nothing to announce.
std::optional<Refusal> SimBook::place(const OrderRequest& request) {
    std::vector<OrderEvent> events;
    {
        std::lock_guard lock(mu_);
        auto inst = instrument(request.symbol);
        if (!inst) return Refusal{200, "No security definition has been found for the request"};
        // A copy, because a trailing stop may need its starting price filled in. That must happen
        // before check_terms, which refuses a stop without one.
        OrderRequest r = request;
        // A trailing stop sent without its start starts from the last price.
        if (r.order_type == "TRAIL" && !r.stop_price && (r.trail_amount || r.trail_percent)) {
            const double last = quotes_[r.symbol].last;
            const double distance = r.trail_amount ? *r.trail_amount : last * *r.trail_percent / 100;
            r.stop_price = round_to(is_buy(r.action) ? last + distance : last - distance, inst->min_tick);
        }
        const std::string account = r.account.empty() ? options_.accounts.front() : r.account;
        if (!has_account(account)) return Refusal{321, fmt::format("Error validating request: account {} is not managed by this login", account)};
        // Finished orders count too: an id is never free again once it has been used.
        if (std::any_of(orders_.begin(), orders_.end(), [&](const SimOrder& o) { return o.order_id == r.order_id; }))
            return Refusal{103, "Duplicate order id"};
        if (r.order_id <= 0) return Refusal{103, "Duplicate order id"};
        if (r.action != "BUY" && r.action != "SELL" && r.action != "SSHORT")
            return Refusal{201, fmt::format("Order rejected - reason:Invalid action {}", r.action)};
        if (auto refused = check_terms(r, *inst)) return refused;
        // The parent must belong to the same client and still be working. This pointer is used for
        // the check only, as the push_back below may move the orders.
        SimOrder* parent = r.parent_id ? find(r.parent_id) : nullptr;
        if (r.parent_id && (!parent || parent->client_id != r.client_id || !parent->working()))
            return Refusal{135, fmt::format("Can't find order with id ={}", r.parent_id)};
        SimOrder o;
        o.order_type = r.order_type;
        o.parent_id = r.parent_id;
        o.transmitted = r.transmit;
        o.oca_group = r.oca_group;
        o.oca_type = r.oca_type;
        o.trail_amount = r.trail_amount;
        o.trail_percent = r.trail_percent;
        o.order_id = r.order_id;
        o.client_id = r.client_id;
        o.perm_id = next_perm_id_++;
        o.account = account;
        o.symbol = r.symbol;
        o.con_id = inst->con_id;
        o.action = r.action;
        o.tif = r.tif.empty() ? "DAY" : r.tif;
        o.order_ref = r.order_ref;
        o.quantity = r.quantity;
        // A price that the order type does not use is dropped here, so later steps never see it.
        o.limit_price = o.is_limit() ? r.limit_price : std::nullopt;
        o.stop_price = o.is_stop() ? r.stop_price : std::nullopt;
        // A stop waits at the broker until triggered, as a real gateway shows its simulated stops.
        o.status = o.is_stop() ? "PreSubmitted" : "Submitted";
        // A child waits for its parent's fill as a gateway shows it.
        if (o.parent_id) o.status = "PreSubmitted";
        o.created_ms = o.updated_ms = now_ms();
        // Only ever moves up: with 20 as the next id, an order numbered 50 makes it 51 and one
        // numbered 5 leaves it at 20.
        next_order_id_ = std::max(next_order_id_, r.order_id + 1);
        orders_.push_back(o);
        // The group's last leg transmits the whole group, its parent first.
        std::vector<int> group;
        // Say an entry and a target arrive held back and then a stop with transmit set. The stop
        // releases all three, and group lists entry, target, stop, so the entry is accepted and
        // may fill before its exits are looked at.
        if (o.transmitted && o.parent_id) {
            SimOrder* entry = find(o.parent_id);
            entry->transmitted = true;
            group.push_back(entry->order_id);
            for (SimOrder& leg : orders_) {
                if (leg.parent_id != o.parent_id || leg.order_id == o.order_id) continue;
                leg.transmitted = true;
                group.push_back(leg.order_id);
            }
        }
        if (o.transmitted) group.push_back(o.order_id);
        for (int id : group) {
            SimOrder* leg = find(id);
            // A fill of an earlier leg may have cancelled this one through their common group.
            if (!leg->working()) continue;
            // Recorded before step, so that listeners hear of the order before its trigger or
            // fill.
            events.push_back({OrderEvent::Kind::Accepted, *leg, std::nullopt});
            // A stop the market has already passed triggers at once.
            step(*leg, events);
        }
    }
    notify(std::move(events));
    return std::nullopt;
}

// Replaces the terms of a working order of the same client; symbol, action and account are fixed.
// All checks come before the first assignment, so a refused change leaves the order as it was.
std::optional<Refusal> SimBook::modify(const OrderRequest& r) {
    std::vector<OrderEvent> events;
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(orders_.begin(), orders_.end(), [&](const SimOrder& o) { return o.order_id == r.order_id; });
        if (it == orders_.end() || !it->working() || it->client_id != r.client_id) return Refusal{103, "Duplicate order id"};
        SimOrder& o = *it;
        if (r.symbol != o.symbol || r.action != o.action || (!r.account.empty() && r.account != o.account))
            return Refusal{105, "Order being modified does not match original order"};
        if (auto refused = check_terms(r, *instrument(o.symbol))) return refused;
        if (r.quantity <= o.filled)
            return Refusal{201, "Order rejected - reason:The new quantity must exceed the filled quantity"};
        // A stop that has triggered stays triggered while it stays a stop;
        // an untriggered one checks its new trigger below.
        const bool was_stop = o.is_stop();
        // The type goes first, because is_stop and is_limit below must answer for the new one.
        o.order_type = r.order_type;
        o.triggered = o.triggered && was_stop && o.is_stop();
        o.quantity = r.quantity;
        o.limit_price = o.is_limit() ? r.limit_price : std::nullopt;
        o.stop_price = o.is_stop() ? r.stop_price : std::nullopt;
        if (!r.tif.empty()) o.tif = r.tif;
        o.status = o.is_stop() && !o.triggered ? "PreSubmitted" : "Submitted";
        o.updated_ms = now_ms();
        events.push_back({OrderEvent::Kind::Modified, o, std::nullopt});
        // A limit that now crosses fills, a stop whose trigger was passed triggers.
        step(o, events);
    }
    notify(std::move(events));
    return std::nullopt;
}

// Any session may cancel any working order, seed orders included: a real
// gateway refuses other clients' orders, but the simulator favours demos.
std::optional<Refusal> SimBook::cancel(int order_id) {
    std::vector<OrderEvent> events;
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(orders_.begin(), orders_.end(), [&](const SimOrder& o) { return o.order_id == order_id; });
        // An unknown id and an order that is already finished get different codes, and the second
        // refusal names the state it ended in.
        if (it == orders_.end()) return Refusal{10147, fmt::format("OrderId {} that needs to be cancelled is not found.", order_id)};
        if (!it->working()) {
            return Refusal{10148, fmt::format("OrderId {} that needs to be cancelled cannot be cancelled, state: {}.", order_id, it->status)};
        }
        it->status = "Cancelled";
        it->updated_ms = now_ms();
        events.push_back({OrderEvent::Kind::Cancelled, *it, std::nullopt});
        // Exits of an entry that never filled have nothing to close.
        if (it->filled == 0) cancel_children(order_id, events);
    }
    notify(std::move(events));
    return std::nullopt;
}

// Fills by hand, passing over the tests in step for transmission, the parent's fill, trigger and
// limit. With most at 40 an order for 100 fills 40 and keeps working. True means the order was
// found working, even if a most of 0 left it unfilled.
bool SimBook::fill_now(int order_id, double most) {
    std::vector<OrderEvent> events;
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(orders_.begin(), orders_.end(), [&](const SimOrder& o) { return o.order_id == order_id; });
        if (it == orders_.end() || !it->working()) return false;
        if (auto filled = try_fill(*it, true, most)) {
            events.push_back(*filled);
            cancel_group_rest(*it, events);
            // A bracket's exits may work now, for what of it filled.
            match(events, &it->symbol);
        }
    }
    notify(std::move(events));
    return true;
}

void SimBook::walk(const Instrument& inst) {
    // A mean-reverting walk within about ±2% of the base price, from the
    // seeded generator only, so runs with one seed agree. Held symbols draw
    // too, so holding one leaves the others' walks alone.
    const double u = static_cast<double>(rng_() >> 11) * 0x1.0p-53 - 0.5;
    // The drift is a fraction of the base price, pulled 2% back towards zero before the draw is
    // added. From 0.01 with u at 0.25 it becomes 0.0098 + 0.0005 = 0.0103, which puts AAPL near
    // 151.55.
    double& d = drift_[inst.symbol];
    d = std::clamp(d * 0.98 + u * 0.002, -0.02, 0.02);
    if (!held_.contains(inst.symbol)) set_quote(inst, inst.base_price * (1 + d));
}

// Moves all quotes before matching anything, so each order is judged against the finished set of
// prices. The order of instruments_ decides who gets which draw, and changing it changes the run
// for a given seed.
void SimBook::tick() {
    std::vector<OrderEvent> events;
    {
        std::lock_guard lock(mu_);
        for (const auto& inst : instruments_) walk(inst);
        match(events);
    }
    notify(std::move(events));
}

// Draws once from the generator that tick uses as well, so a call here shifts the later draws of
// the other symbols. An unknown symbol returns before drawing.
void SimBook::step_quote(const std::string& symbol) {
    std::vector<OrderEvent> events;
    {
        std::lock_guard lock(mu_);
        const auto inst = std::find_if(instruments_.begin(), instruments_.end(),
                                       [&](const Instrument& i) { return i.symbol == symbol; });
        if (inst == instruments_.end()) return;
        walk(*inst);
        match(events, &symbol);
    }
    notify(std::move(events));
}

// Pins the last price until release_price is called and lets orders in that symbol react at once.
// The result is the quote after rounding to the tick; it is empty if the symbol or the price is
// refused.
std::optional<Quote> SimBook::set_price(const std::string& symbol, double last) {
    auto inst = instrument(symbol);
    // At least the spread, so the bid stays above zero.
    if (!inst || !std::isfinite(last) || last < spread_of(*inst)) return std::nullopt;
    std::vector<OrderEvent> events;
    Quote now;
    {
        std::lock_guard lock(mu_);
        held_.insert(symbol);
        set_quote(*inst, last);
        // Copied before the lock is released, so the caller gets the quote set here even if
        // another thread changes it next.
        now = quotes_[symbol];
        match(events, &symbol);
    }
    notify(std::move(events));
    return now;
}

bool SimBook::release_price(const std::string& symbol) {
    std::lock_guard lock(mu_);
    // Only set_price puts symbols in held_, and only known ones, so the lookup below finds its
    // instrument. AAPL held at 151.50 resumes with a drift of 0.01; held at 160 it would be 0.067
    // and is cut to 0.02. The quote itself stays put until the next walk.
    if (!held_.erase(symbol)) return false;
    // The walk goes on from the held price, as far as its band allows.
    drift_[symbol] = std::clamp(quotes_[symbol].last / instrument(symbol)->base_price - 1, -0.02, 0.02);
    return true;
}

}  // namespace kestrel::sim
