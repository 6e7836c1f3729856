// Makes the computer wait, before it sleeps, until the files of the disks
// that keep them are saved: logind's "delay" inhibitor is held while awake,
// and let go once "PrepareForSleep" true was handled.
#pragma once

#include <functional>

namespace volimod {

// Runs on the sleep watcher's thread until the system bus connection ends
// (at once when there is no bus). `save_all` saves the files of every disk
// that keeps them.
void watch_sleep(const std::function<void()>& save_all);

}  // namespace volimod
