#pragma once

#include "config.h"
#include "views/report.h"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace kestrel {

// The parsed command line.
struct Cli {
    std::optional<std::string> config;
    std::optional<std::string> debug_log;
    // `kestrel-tui report`, which reads the journal alone: the options
    // above are not used then.
    std::optional<ReportRequest> report;
};

// "0.1.0 (0a1b2c3d)": the version and eight hex digits of the source revision.
std::string version_text();

// Parses the command line; help, version and usage errors give the exit status
// instead (0, 0, 2), the parser having printed its text already.
std::variant<Cli, int> parse_cli(int argc, const char* const* argv);

// What start-up hands to the main loop.
struct Startup {
    Config config;
    std::filesystem::path config_path;
};

// Steps after the command line: choose and load the configuration, move a
// legacy login out of the file into the credential store, open the debug log,
// install the fatal-error hook. A load error is the message to print after "Config error: ".
std::variant<Startup, std::string> start_up(const Cli& cli);

// The whole program. Returns the exit status when it stops before the
// terminal starts (help, version, a configuration error, `report`); after
// that it ends the process itself through end_process.
int run_program(int argc, const char* const* argv);

// Flushes standard output and error and ends the process with `code`, running
// no static destructors or exit handlers.
[[noreturn]] void end_process(int code);

}  // namespace kestrel
