/*
 * Gives the redirect entry points fixed answers: adding fails with a message, and the other three
 * return success or an empty report without touching anything.
 */
#include "user/redirects.h"

namespace user {

base::Result<size_t> add_redirect(RedirectList&, const protocol::Disk&, const RedirectTarget&, bool) {
    return base::fail("folders on RAM disks are not available yet");
}

base::Result<void> put_back(const Redirect&) { return {}; }

base::Result<void> remove_redirect(RedirectList&, const Redirect&) { return {}; }

PutRightReport put_right(const StatusSource&) { return {}; }

}  // namespace user
