#pragma once

// The watchlist's keys: `w` adds the active symbol once the broker's search
// knows it, Delete removes the selected row, Enter makes it the active symbol.
// Each change is saved to the configuration file the program read.

#include "session/app.h"

namespace kestrel {

void watch_active_symbol(App& app);
void remove_watched(App& app);
void activate_watched(App& app);

}  // namespace kestrel
