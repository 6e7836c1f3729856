/*
 * Checks quoted_text, which wraps text in double quotes with escapes a shell would need, and the
 * on-hold check and message, which name the way out through a copies command using that quoted
 * form.
 */
#include "cli/commands/copies.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(QuotedText, EscapesWhatAShellWouldReadOtherwise) {
    struct Case {
        std::string_view text;
        const char* want;
    };
    const Case cases[] = {
        {"Build", R"("Build")"},
        {"", R"("")"},
        {"RAM disk 2", R"("RAM disk 2")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(back\slash)", R"("back\\slash")"},
        {"tab\there\nline\rend", R"("tab\there\nline\rend")"},
        {std::string_view("nul\0x", 5), R"("nul\0x")"},
        {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
        {"Zoë ✔", "\"Zoë ✔\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted_text(c.text), c.want) << c.text;
}

TEST(CopiesOnHold, NamesTheWayOut) {
    protocol::Disk disk;
    disk.name = "My \"Build\"";
    disk.mount_point = "/run/media/me/My \"Build\"";
    EXPECT_FALSE(copies_on_hold(disk));
    disk.kept = protocol::Kept{};
    EXPECT_FALSE(copies_on_hold(disk));
    // An absent Kept and a default Kept both fail the check; only a set on_hold flag counts.
    disk.kept->on_hold = true;
    EXPECT_TRUE(copies_on_hold(disk));
    // The disk name inside the command goes through quoted_text, so its quotes gain backslashes.
    EXPECT_EQ(copies_on_hold_message(disk),
              "the saved files of My \"Build\" could not all be brought back: it is at /run/media/me/My \"Build\" with "
              "what came back, and its copies are on hold (volimo copies \"My \\\"Build\\\"\")");
}

}  // namespace
}  // namespace cli
