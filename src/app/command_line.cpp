/*
 * Turns argv into a CommandLine and writes the usage text, both from one option table. The
 * arguments are gone through twice: first for a help request alone, then one by one, each looked
 * up in the table and either applied to the shell options or answered with a refusal line that
 * ends the reading. The usage walks the same table, so an entry added there is both accepted and
 * listed.
 */
#include "app/command_line.h"

#include <algorithm>
#include <array>

namespace kelvoro {

namespace {

// A name must begin with "--", because apply_argument looks up no other arguments. The lambdas
// capture nothing, which is what lets them convert to the plain function pointer `apply`.
constexpr std::array kOptions{
    CommandLineOption{"--automation", "", "let WebKitWebDriver drive the window (for the end-to-end tests)",
                      [](shell::Options& options, std::string_view) { options.automation = true; }},
};

const CommandLineOption* find_option(std::string_view name) {
    for (const auto& option : kOptions)
        if (option.name == name) return &option;
    return nullptr;
}

// Applies one argument; the refusal line when the application does not take it.
std::string apply_argument(std::string_view argument, shell::Options& options) {
    // Only the first '=' divides: "--name=a=b" gives the name "--name" and the value "a=b".
    // Without one, `equals` is npos and substr takes the whole argument as the name.
    const auto equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    const CommandLineOption* option = argument.starts_with("--") ? find_option(name) : nullptr;
    if (!option) {
        // A lone "-" counts as an unknown option, an empty argument as an unexpected one.
        if (!argument.starts_with("-")) return "kelvoro: unexpected argument '" + std::string(argument) +
                                               "' (files are opened from the window, not the command line)";
        return "kelvoro: unknown option '" + std::string(argument) + "'";
    }
    // The '=' itself counts as giving a value, so "--automation=" is refused as well.
    const bool has_value = equals != std::string_view::npos;
    if (option->value_name.empty() && has_value)
        return "kelvoro: option '" + std::string(name) + "' takes no value";
    if (!option->value_name.empty() && !has_value)
        return "kelvoro: option '" + std::string(name) + "' needs a value: " + std::string(name) + "=" +
               std::string(option->value_name);
    option->apply(options, has_value ? argument.substr(equals + 1) : std::string_view{});
    return {};
}

}  // namespace

std::span<const CommandLineOption> command_line_options() { return kOptions; }

CommandLine read_command_line(int argc, const char* const* argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") return CommandLine{CommandLine::Action::ShowUsage, {}, {}};
    }
    for (int i = 1; i < argc; ++i) {
        std::string refused = apply_argument(argv[i], line.options);
        // A fresh CommandLine drops what earlier arguments had already set in `line.options`.
        if (!refused.empty()) return CommandLine{CommandLine::Action::Refuse, {}, std::move(refused)};
    }
    return line;
}

std::string usage_text() {
    std::string text =
        "Usage: kelvoro [OPTION]...\n"
        "Quick preview and conversion of video files, above all HAP, HAP Alpha, HAP Q and NotchLC.\n"
        "Files are opened in the window (its file dialog, or dropped on it), not from the command line.\n"
        "\n"
        "Options:\n";
    auto add_line = [&text](std::string_view left, std::string_view help) {
        std::string line = "  " + std::string(left);
        // Help texts start at column 30, or two spaces after a longer left part: "  -h, --help"
        // has 12 characters, and max(14, 30) pads it to 30.
        line.resize(std::max<std::size_t>(line.size() + 2, 30), ' ');
        text += line + std::string(help) + "\n";
    };
    add_line("-h, --help", "show this text and exit");
    for (const auto& option : kOptions) {
        std::string left(option.name);
        if (!option.value_name.empty()) left += "=" + std::string(option.value_name);
        add_line(left, option.help);
    }
    text +=
        "\n"
        "Diagnostic environment variables:\n";
    add_line("KELVORO_PLAYER_DEBUG=1", "native player: its choices and draws, on standard error");
    add_line("KELVORO_AV_PROBE=FILE", "native player: a timing line per second, appended to FILE");
    add_line("STRANDEL_TRACE_STARTUP=1", "playback engine: the steps of opening a file, on standard error");
    add_line("STRANDEL_SYNC_PROBE=1", "playback engine: sound against picture once a second, on standard error");
    return text;
}

}  // namespace kelvoro
