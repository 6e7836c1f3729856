/*
 * Each thread keeps its own list of handles to close later; clearing the list closes them.
 */
#include "daemon/disks/late_close.h"

#include <vector>

namespace volimod {

namespace {

thread_local std::vector<base::Fd> late_handles;

}  // namespace

void close_after_answer(base::Fd handle) {
    if (handle) late_handles.push_back(std::move(handle));
}

void close_late_handles() { late_handles.clear(); }

}  // namespace volimod
