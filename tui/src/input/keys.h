#pragma once

#include "session/app.h"

#include <cstdint>
#include <utility>

namespace kestrel {

// Normal mode; true when the program is to quit.
bool handle_normal_key(App& app, const KeyEvent& key);
void handle_order_entry_key(App& app, const KeyEvent& key);
// The order dialog's limit price from the quote while the trader has not
// typed one (the quote may come after the symbol).
void fill_untouched_price(App& app);
// The dialog's fields as typed, the symbol trimmed and in capitals.
EntryText entry_text_of(const OrderEntryForm& form);
void handle_account_switch_key(App& app, const KeyEvent& key);
void open_order_entry(App& app, OrderSide side);
// The order dialog's fields as the desk reads them: only those its type uses.
EntryText entry_text_of(const OrderEntryForm& f);

// Dispatches by mode; true when the program is to quit.
bool handle_key(App& app, const KeyEvent& key);

// [New York midnight today, now] in milliseconds since the epoch; from is
// now - 18 h when that midnight is not one instant.
std::pair<std::int64_t, std::int64_t> history_window();
std::pair<std::int64_t, std::int64_t> history_window_at(std::int64_t now_ms);

}  // namespace kestrel
