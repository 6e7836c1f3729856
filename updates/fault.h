// The failures of updating that callers tell apart; their messages may be
// reworded freely.
#pragma once

namespace updates {

enum class Fault {
    update_damaged,   // the installer's digest is not the one the feed names
    feed_unreadable,  // the feed is not one this program can read
};

}  // namespace updates
