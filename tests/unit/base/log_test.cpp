#include <gtest/gtest.h>

#include "base/log.h"

namespace {

struct StreamCase {
    std::string_view variable;
    bool journal;
};

// The stream's device 2049 and inode 77 as systemd would name them.
TEST(Log, StandardErrorIsTheJournalOnlyWhenTheVariableNamesIt) {
    const StreamCase cases[] = {
        {"2049:77", true},
        {"2049:78", false},   // another stream of the journal's, given to a parent
        {"2050:77", false},   // the same inode on another device
        {"", false},
        {"2049", false},
        {"2049:", false},
        {":77", false},
        {"2049:77:", false},
        {" 2049:77", false},
        {"2049:77x", false},
        {"-2049:77", false},
        {"0x801:77", false},
        {"99999999999999999999999:77", false},
    };
    for (const StreamCase& c : cases)
        EXPECT_EQ(base::names_journal_stream(c.variable, 2049, 77), c.journal) << c.variable;
}

struct TextCase {
    base::LogLevel level;
    std::string_view message;
    bool to_journal;
    std::string_view text;
};

TEST(Log, JournalLinesLeadWithTheirLevelAndOtherLinesStayAsTheyAre) {
    using enum base::LogLevel;
    const TextCase cases[] = {
        {error, "the usage history cannot be saved: No space left on device (os error 28)", true,
         "<3>the usage history cannot be saved: No space left on device (os error 28)\n"},
        {warning, "the disk at /media/x is left out: gone", true, "<4>the disk at /media/x is left out: gone\n"},
        {info, "made the startup disk Work of ann at /run/media/ann/Work", true,
         "<6>made the startup disk Work of ann at /run/media/ann/Work\n"},
        // A line break inside a name or an error text starts a new journal
        // entry, which keeps the level too.
        {error, "the files of a\nb could not be saved: c", true, "<3>the files of a\n<3>b could not be saved: c\n"},
        {error, "the usage history cannot be saved: x", false, "the usage history cannot be saved: x\n"},
        {info, "a\nb", false, "a\nb\n"},
        {warning, "", true, "<4>\n"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(base::log_text(c.level, c.message, c.to_journal), c.text) << c.message;
}

}  // namespace
