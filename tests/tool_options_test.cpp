// Every option that a command's parser takes is named where users look:
// the command's --help, the manual page and the bash completion.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/Options.h"
#include "tool_run.h"

namespace {

std::string ReadText(const char* path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The manual's text as it reads: roff's "\-" is a dash, its font changes
// ("\fB") are no text.
std::string Manual()
{
    const std::string text = ReadText(TQSER_MANPAGE);
    return std::regex_replace(std::regex_replace(text, std::regex("\\\\f[BIRP]"), ""), std::regex("\\\\-"), "-");
}

// `name` as a word of its own: "-b" is not the start of "--baud".
bool Names(const std::string& text, const std::string& name)
{
    const std::regex word("(^|[^-A-Za-z0-9])" + name + "($|[^-A-Za-z0-9])");
    return std::regex_search(text, word);
}

// `text` inside '...' of a shell.
std::string Quoted(const std::string& text)
{
    std::string quoted;
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted;
}

// What the completion offers after `words`.
std::vector<std::string> Offered(const std::string& words)
{
    const std::string script = ". '" + std::string(TQSER_COMPLETION) + "'; COMP_WORDS=(" + words +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tqser; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // Bash alone, as the completion uses nothing else; it reads no input.
    std::string out;
    FILE* bash = popen(("/bin/bash -c '" + Quoted(script) + "' </dev/null 2>&1").c_str(), "r");
    char buf[4096];
    for (std::size_t n; bash != nullptr && (n = std::fread(buf, 1, sizeof buf, bash)) > 0;)
        out.append(buf, n);
    if (bash != nullptr)
        pclose(bash);
    std::vector<std::string> offered;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        offered.push_back(line);
    return offered;
}

class Documented : public ::testing::TestWithParam<const char*> {};

TEST_P(Documented, EveryOptionInHelpManualAndCompletion)
{
    const std::string command = GetParam();
    const ToolResult help = RunTool({command, "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const std::string manual = Manual();
    const std::vector<std::string> offered = Offered("tqser " + command + " --");
    const std::set<std::string> once(offered.begin(), offered.end());
    EXPECT_EQ(once.size(), offered.size()) << command << ": the completion offers an option twice";
    for (const OptionDef& option : CommandOptions(command)) {
        EXPECT_TRUE(Names(help.out, option.name)) << command << " --help lacks " << option.name;
        EXPECT_TRUE(Names(manual, option.name)) << "the manual lacks " << command << "'s " << option.name;
        EXPECT_EQ(once.count(option.name), 1u) << "the completion of " << command << " lacks " << option.name;
        if (option.alias != nullptr) {
            EXPECT_TRUE(Names(help.out, option.alias)) << command << " --help lacks " << option.alias;
            EXPECT_TRUE(Names(manual, option.alias)) << "the manual lacks " << option.alias;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, Documented, ::testing::Values("id", "ports", "cat", "term", "bridge", "serve"));

// The top level: the global options, each once.
TEST(Documented, GlobalOptionsOfferedOnce)
{
    const std::vector<std::string> offered = Offered("tqser --");
    const std::set<std::string> once(offered.begin(), offered.end());
    EXPECT_EQ(once.size(), offered.size());
    for (const char* option : {"--module", "--quiet", "--help", "--version"})
        EXPECT_EQ(once.count(option), 1u) << option;
}

}  // namespace
