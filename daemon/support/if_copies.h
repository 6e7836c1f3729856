// The requests that have a variant refused while the disk's startup entry has
// saved copies ("configure-if-no-copies", "startup-remove-if-no-copies"):
// the command line asks first, so that copies are never lost unasked.
#pragma once

namespace volimod {

enum class IfCopies { go_on, refuse };

}  // namespace volimod
