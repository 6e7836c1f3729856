// The redirect links are the user's own settings, kept by the command line;
// after a disk moved or vanished they are put right here.
#include "cli/client.h"
#include "cli/commands/disk.h"
#include "cli/commands/redirect.h"
#include "cli/output.h"
#include "user/redirects/redirects.h"

namespace cli {

bool put_redirects_right_once() {
    user::PutRightReport report = user::put_right([] { return ask_status(); });
    for (const std::string& problem : report.problems) failure_line(problem);
    return report.pending;
}

void put_redirects_right() { (void)put_redirects_right_once(); }

}  // namespace cli
