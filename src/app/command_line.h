// The application's command line: the options it takes (one table, `command_line_options`), the
// usage text and the reading of argv. The application opens no files from the command line; an
// argument it does not take is refused. Main thread, before anything else starts.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace kelvoro {

struct CommandLineOption {
    std::string_view name;        // "--automation"
    std::string_view value_name;  // empty for a flag; else the option is written "--name=VALUE"
    std::string_view help;        // one line for the usage text
    void (*apply)(shell::Options& options, std::string_view value);
};

// Every option the application takes, in the order the usage lists them.
std::span<const CommandLineOption> command_line_options();

struct CommandLine {
    enum class Action { Run, ShowUsage, Refuse };
    Action action = Action::Run;
    shell::Options options;
    std::string refused;  // with Refuse: the one line that names the argument
};

// Reads argv (argv[0] is the program). "--help" or "-h" anywhere asks for the usage; otherwise
// the first argument that is not an option of the table (or a flag given a value, or a valued
// option given none) is refused.
CommandLine read_command_line(int argc, const char* const* argv);

// What the application is, its options and its diagnostic environment variables.
std::string usage_text();

}  // namespace kelvoro
