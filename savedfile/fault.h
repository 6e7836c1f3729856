// The failures of reading a saved-disk file that callers tell apart, each
// with a message of its own that may be reworded freely.
#pragma once

namespace savedfile {

enum class Fault {
    not_saved_disk,    // the file does not start as a saved disk
    another_version,   // a layout this version cannot read
    unreadable_sizes,  // sizes no writer of this format gives
    another_system,    // the other edition's disk of sectors
    wrong_password,    // the password does not open the key check
};

}  // namespace savedfile
