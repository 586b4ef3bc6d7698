/*
 * Changes the watchlist held in app.config and saves the configuration after each change. Adding
 * takes two steps: a command asks the broker about the symbol without touching App, and the
 * outcome's apply step then adds and saves it. Removing and activating work at once on the
 * selected row, which both check through selected_watched.
 */
#include "input/watchlist_keys.h"

#include "debug_log.h"
#include "desk/watchlist.h"
#include "session/commands.h"
#include "session/loop.h"

#include <fmt/format.h>

#include <algorithm>

namespace kestrel {

namespace {

std::vector<std::string>& watched(App& app) { return app.config.watchlist.symbols; }

// `done` on success; the status says what went wrong otherwise.
void save_watchlist(App& app, std::string done) {
    const std::optional<std::filesystem::path> path =
        app.config_path.empty() ? std::nullopt : std::optional<std::filesystem::path>(app.config_path);
    // The list in memory has already changed by now and is not rolled back when saving fails; only
    // the status line and the log tell of it.
    if (auto saved = save_config(app.config, path); !saved) {
        DebugLog::write("Save error: {}\n", saved.error());
        return app.set_status(error_status("Save error: ", saved.error()));
    }
    app.set_status(std::move(done));
}

// Null when no row is selected or the row lies past the end. The pointer leads into the list
// itself, so it does not outlive a change to the list.
const std::string* selected_watched(App& app) {
    const auto& at = app.watchlist_table.selected;
    if (!at || *at >= watched(app).size()) return nullptr;
    return &watched(app)[*at];
}

}  // namespace

void watch_active_symbol(App& app) {
    if (!app.active_symbol) return app.set_status("No active symbol — navigate to a position or order first");
    // Copied, because the lookup and its apply step may run when active_symbol already names
    // another symbol.
    const std::string symbol = *app.active_symbol;
    if (std::ranges::find(watched(app), symbol) != watched(app).end()) {
        return app.set_status(fmt::format("{} is already in the watchlist", symbol));
    }
    if (!app.broker) return app.set_status("Not connected — press c to connect");
    // Only a symbol the broker knows goes into the file.
    run_command(app, fmt::format("Looking up {}…", symbol), [broker = app.broker, symbol] {
        CommandOutcome out;
        auto found = broker->search_symbol(symbol);
        if (!found) {
            out.status = fmt::format("Search error: {}", found.error());
            return out;
        }
        if (!names_symbol(*found, symbol)) {
            out.status = fmt::format("Unknown symbol {}", symbol);
            return out;
        }
        // The list may have changed during the lookup, so duplicates and the size limit are judged
        // here, on the list as it now is. Only Added goes on to the save.
        out.apply = [symbol](App& app) {
            switch (add_to_watchlist(watched(app), symbol, WatchlistConfig::kMaxSymbols)) {
                case WatchlistAdd::AlreadyThere: return app.set_status(fmt::format("{} is already in the watchlist", symbol));
                case WatchlistAdd::Full:
                    return app.set_status(fmt::format("Watchlist full ({} symbols)", WatchlistConfig::kMaxSymbols));
                case WatchlistAdd::Added: break;
            }
            save_watchlist(app, fmt::format("{} added to the watchlist", symbol));
        };
        return out;
    });
}

void remove_watched(App& app) {
    const std::string* symbol = selected_watched(app);
    if (!symbol) return app.set_status("No symbol selected — use ↑↓ to select");
    // Copied before the erase, which would leave the pointer dangling while the status text still
    // needs the name.
    const std::string removed = *symbol;
    watched(app).erase(watched(app).begin() + static_cast<std::ptrdiff_t>(*app.watchlist_table.selected));
    if (watched(app).empty()) {
        app.watchlist_table.selected.reset();
    } else if (*app.watchlist_table.selected >= watched(app).size()) {
        // The row number stays, so the row below moves into the selection; after the last one it
        // steps back: removing row 2 of 0..2 leaves two symbols and selects row 1.
        app.watchlist_table.selected = watched(app).size() - 1;
    }
    save_watchlist(app, fmt::format("{} removed from the watchlist", removed));
}

void activate_watched(App& app) {
    const std::string* symbol = selected_watched(app);
    if (!symbol) return app.set_status("No symbol selected — use ↑↓ to select");
    app.set_status(fmt::format("{} is active", *symbol));
    set_active_symbol(app, *symbol);
}

}  // namespace kestrel
