// The man page and the help text name the same commands and options, so that
// neither drifts from the other.
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/parse.h"

namespace cli {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string manual() {
    std::ifstream in(VOLIMO_MANUAL);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The usage block: from "Usage:" to the first empty line.
std::vector<std::string> usage_lines() {
    std::vector<std::string> usage;
    bool inside = false;
    for (const std::string& line : lines_of(help_text())) {
        if (line == "Usage:") inside = true;
        else if (inside && line.empty()) break;
        else if (inside) usage.push_back(line);
    }
    return usage;
}

// The first word of each usage line, and the aliases among its words
// ("help | --version" names two commands).
std::set<std::string> help_commands() {
    std::set<std::string> commands;
    for (const std::string& line : usage_lines()) {
        if (!line.starts_with("  volimo ")) continue;
        std::vector<std::string> words = words_of(line);
        commands.insert(std::string(command_word(words.at(1))));
        for (size_t i = 2; i < words.size(); ++i)
            if (command_word(words[i]) != words[i]) commands.insert(std::string(command_word(words[i])));
    }
    return commands;
}

// The entries of the COMMANDS section: lines that begin with a word in bold.
std::set<std::string> manual_commands() {
    std::set<std::string> commands;
    bool inside = false;
    for (const std::string& line : lines_of(manual())) {
        if (line.starts_with("# ")) inside = line == "# COMMANDS";
        else if (inside && line.starts_with('*')) {
            size_t end = line.find('*', 1);
            commands.insert(std::string(command_word(line.substr(1, end - 1))));
        }
    }
    return commands;
}

TEST(Manual, NamesTheCommandsOfTheHelpText) {
    std::set<std::string> help = help_commands();
    EXPECT_GE(help.size(), 20u) << "the usage lines were not found";
    EXPECT_EQ(manual_commands(), help);
}

TEST(Manual, NamesEveryOptionOfTheUsageLines) {
    const std::string text = manual();
    const std::regex option(R"((^|[\s\[|])(--?[a-z][a-z-]*))");
    std::set<std::string> options;
    for (const std::string& line : usage_lines())
        for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end; ++it)
            options.insert((*it)[2]);
    EXPECT_TRUE(options.contains("--password-stdin")) << "the options were not found";
    for (const std::string& name : options)
        EXPECT_NE(text.find("*" + name + "*"), std::string::npos) << name << " is not in the man page";
}

}  // namespace
}  // namespace cli
