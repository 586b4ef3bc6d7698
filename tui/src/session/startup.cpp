#include "session/startup.h"

#include "credentials.h"
#include "debug_log.h"
#include "session/dxtrade_module.h"
#include "session/fatal_hook.h"
#include "input/hotkey_spec.h"
#include "ibkr/ibkr_broker.h"
#include "session/loop.h"
#include "session/worker.h"
#include "revision.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kestrel {

namespace {

// Lists options as "-c, --config CONFIG", the way the program's users know them.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_name(const CLI::Option* opt, bool positional) const override {
        std::string name = opt->get_name(positional, true);
        std::string out;
        for (char c : name) {
            out.push_back(c);
            if (c == ',') out.push_back(' ');
        }
        return out;
    }
};

}  // namespace

std::string version_text() { return fmt::format("{} ({})", KESTREL_VERSION, KESTREL_REVISION); }

std::variant<Cli, int> parse_cli(int argc, const char* const* argv) {
    CLI::App app{"Kestrel Trader TUI", "kestrel-tui"};
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("-V,--version", "kestrel-tui " + version_text());
    Cli cli;
    app.add_option("-c,--config", cli.config, "Path to config file")->option_text("CONFIG");
    app.add_option("--debug-log", cli.debug_log, "Write debug logs to this file (overrides config tui.debug_log)")
        ->option_text("DEBUG_LOG");
    ReportRequest report;
    const CLI::App* report_command = add_report_command(app, report);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    if (report_command->parsed()) cli.report = std::move(report);
    return cli;
}

std::variant<Startup, std::string> start_up(const Cli& cli) {
    std::filesystem::path path;
    if (cli.config) {
        path = *cli.config;
    } else {
        auto p = config_path();
        if (!p) return p.error().message;
        path = *p;
    }
    auto loaded = load_config(path);
    if (!loaded) return loaded.error().message;
    Config config = std::move(*loaded);
    // A binding that could never fire is a mistake in the file, not a key.
    for (std::size_t i = 0; i < config.hotkeys.size(); ++i) {
        const HotkeyBinding& b = config.hotkeys[i];
        if (auto problem = hotkey_problem(b.key, b.action)) return fmt::format("hotkey {}: {}", i + 1, *problem);
    }

    // Nothing downstream may ever read a password from the configuration.
    std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
    std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
    if (username && password && !username->empty() && !password->empty()) {
        // Only once the store holds them is the file rewritten without them.
        if (save_credentials(*username, *password)) (void)save_config(config, path);
    }

    if (cli.debug_log) {
        DebugLog::open(*cli.debug_log);
    } else if (config.tui.debug_log) {
        DebugLog::open(*config.tui.debug_log);
    }

    install_fatal_hook();
    return Startup{std::move(config), std::move(path)};
}

int run_program(int argc, const char* const* argv) {
    use_dxtrade_module();
    auto parsed = parse_cli(argc, argv);
    if (auto* code = std::get_if<int>(&parsed)) return *code;
    const Cli& cli = std::get<Cli>(parsed);
    if (cli.report) {
        // The report shows times in the program's zone; without a readable
        // configuration, in New York's.
        ReportRequest request = *cli.report;
        std::optional<std::filesystem::path> path = cli.config;
        if (!path) {
            if (auto p = config_path()) path = *p;
        }
        if (path) {
            if (auto loaded = load_config(*path)) request.time_zone = loaded->tui.time_zone;
        }
        return run_report(request, std::cout, std::cerr);
    }
    auto started = start_up(cli);
    if (auto* error = std::get_if<std::string>(&started)) {
        eprintln("Config error: {}", *error);
        return 1;
    }
    Startup& s = std::get<Startup>(started);
    set_connector(BrokerType::Ibkr, ibkr_connect);
    // The app is left in place: threads of the connectors, the command worker
    // and the journal may still be inside a call that holds its own copies.
    auto* app = new App(std::move(s.config), std::move(s.config_path));
    int code = 0;
    if (auto r = run(*app); !r) {
        eprintln("TUI error: {}", r.error());
        code = 1;
    }
    end_process(code);
}

void end_process(int code) {
    // The terminal is given back and every line is written by now. A
    // connector thread may still be blocked in a read or a TLS call: static
    // destructors and the TLS library's exit clean-up must not run under it,
    // so the process ends here without them.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace kestrel
