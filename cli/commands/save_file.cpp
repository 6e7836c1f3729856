// `save` with a file: the disk's files written by the user into a file of
// their own, locked with a password unless they decline.
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/commands/disk_root.h"
#include "cli/output.h"
#include "cli/password.h"
#include "cli/fraction.h"
#include "cli/interrupts.h"
#include "savedfile/saved.h"

namespace cli {

namespace {

// Asked twice on the terminal, so a typing mistake does not lock the files
// away for good.
base::Result<Password> new_password_from_terminal() {
    // An empty first answer fails at once, so the user is not asked the second time for nothing.
    Password first = TRY(read_password_tty("Password: "));
    if (first.empty()) return base::fail("no password given; use --no-encryption to save without one");
    Password again = TRY(read_password_tty("Again: "));
    if (again.text() != first.text()) return base::fail("the passwords differ");
    return first;
}

base::Result<std::optional<Password>> password_for(PasswordMode mode) {
    switch (mode) {
        case PasswordMode::none: return std::nullopt;
        // A password from standard input is asked only once; only the terminal asks twice.
        case PasswordMode::standard_input: return TRY(read_password_stdin());
        case PasswordMode::ask: return TRY(new_password_from_terminal());
    }
    // Reached only if mode holds a value outside the cases above.
    return std::nullopt;
}

}  // namespace

Outcome run_command(const command::SaveFile& save) {
    FoundDisk found = TRY(find_status_disk(save.disk));
    const protocol::Disk& disk = found.disk;
    // The password is settled before the disk root is opened, so a refused or mistyped password
    // ends the command before the disk is touched.
    std::optional<Password> password = TRY(password_for(save.password));
    base::Fd root = TRY(open_disk_root(disk, save.disk));

    // Whether the file is locked is noted now, because the password is dropped before the last
    // line is written.
    bool locked = password.has_value();
    std::optional<std::string_view> secret;
    if (password) secret = password->text();
    InterruptGuard guard;
    Fraction fraction(fmt::format("Saving the files of {} to {}", disk.name, save.file));
    // Showing 0 first puts the line on screen before the first progress report comes in.
    fraction.show(0);
    auto written = savedfile::write_saved_disk(root.get(), disk, save.file, secret, save.force,
                                          [&](uint64_t done, uint64_t total) {
                                              fraction.show(whole_percent(done, total));
                                              // Each report shows the whole percent done, and
                                              // whatever stop_if_interrupted answers is handed
                                              // back to the write.
                                              return stop_if_interrupted();
                                          });
    fraction.end();
    // The view points into the password's text, so it is dropped first.
    secret.reset();
    password.reset();
    if (!written) {
        // The --force hint is given only when force was off; with --force, an EEXIST gets the
        // general message.
        if (!save.force && written.error().code == EEXIST)
            return base::fail(fmt::format("{} is there already: add --force to save over it", save.file));
        return base::fail(fmt::format("the files of {} could not be saved to {}: {}", disk.name, save.file,
                                      written.error().message));
    }
    done_line(fmt::format("Saved the files of {} to {}{}", disk.name, save.file,
                          locked ? ", locked with the password" : ", not locked with a password"));
    return {};
}

}  // namespace cli
