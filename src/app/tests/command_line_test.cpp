// Reading the command line: the options of the table, the usage, and what is refused.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvoro::CommandLine;

// The program name goes in front because read_command_line starts at argv[1]; without it the first
// argument of a case would be skipped. `args` is a copy that ends with this call, which the
// refusal text outlives as a string of its own.
CommandLine read(std::vector<const char*> args) {
    args.insert(args.begin(), "kelvoro");
    return kelvoro::read_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, TakesNothingButItsOptions) {
    EXPECT_EQ(read({}).action, CommandLine::Action::Run);
    EXPECT_FALSE(read({}).options.automation);
    auto automation = read({"--automation"});
    EXPECT_EQ(automation.action, CommandLine::Action::Run);
    EXPECT_TRUE(automation.options.automation);
    // Repeating a flag is no error: it sets the same option again.
    EXPECT_EQ(read({"--automation", "--automation"}).action, CommandLine::Action::Run);
}

TEST(CommandLine, HelpWinsWhereverItStands) {
    // "clip.mov" and "--bogus" would each be refused if they were read before the help request
    // behind them was seen, so these cases need the separate first pass.
    for (auto args : std::vector<std::vector<const char*>>{
             {"--help"}, {"-h"}, {"--automation", "--help"}, {"clip.mov", "-h"}, {"--bogus", "--help"}}) {
        EXPECT_EQ(read(args).action, CommandLine::Action::ShowUsage) << args.front();
    }
}

TEST(CommandLine, RefusesWhatItDoesNotTakeByName) {
    struct Case {
        std::vector<const char*> args;
        std::string line;
    };
    // "--automatio" shows that a name must match in full, not as a prefix; "-" and "" mark the
    // border between an unknown option and an unexpected argument.
    const std::vector<Case> cases = {
        {{"clip.mov"}, "kelvoro: unexpected argument 'clip.mov' (files are opened from the window, not the command line)"},
        {{"--automation", "a b.mov"}, "kelvoro: unexpected argument 'a b.mov' (files are opened from the window, not the command line)"},
        {{"--verbose"}, "kelvoro: unknown option '--verbose'"},
        {{"-x"}, "kelvoro: unknown option '-x'"},
        {{"-"}, "kelvoro: unknown option '-'"},
        {{"--automatio"}, "kelvoro: unknown option '--automatio'"},
        {{"--automation=1"}, "kelvoro: option '--automation' takes no value"},
        {{""}, "kelvoro: unexpected argument '' (files are opened from the window, not the command line)"},
    };
    for (const auto& c : cases) {
        auto line = read(c.args);
        EXPECT_EQ(line.action, CommandLine::Action::Refuse) << c.line;
        EXPECT_EQ(line.refused, c.line);
        // Matters for "--automation" followed by "a b.mov": the flag has been applied by the time
        // the second argument is refused, yet must not show in the answer.
        EXPECT_FALSE(line.options.automation) << c.line;
    }
}

TEST(CommandLine, UsageNamesEveryOptionAndDiagnostic) {
    const std::string usage = kelvoro::usage_text();
    // rfind from position 0 can match only at the very start of the text.
    EXPECT_EQ(usage.rfind("Usage: kelvoro", 0), 0u);
    EXPECT_NE(usage.find("--help"), std::string::npos);
    for (const auto& option : kelvoro::command_line_options())
        EXPECT_NE(usage.find(std::string(option.name)), std::string::npos) << option.name;
    // usage_text writes these names out by hand rather than from a table, so this list has to be
    // kept in step with it.
    for (const char* variable : {"KELVORO_PLAYER_DEBUG", "KELVORO_AV_PROBE", "STRANDEL_TRACE_STARTUP", "STRANDEL_SYNC_PROBE"})
        EXPECT_NE(usage.find(variable), std::string::npos) << variable;
}

}  // namespace
