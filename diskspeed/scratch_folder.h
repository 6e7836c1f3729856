// The private folder a speed measurement works in: made fresh under a name
// no one else uses, mode 0700 and the user's own, and removed with every file
// in it when the measurement ends, however it ends.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace diskspeed {

class BenchFolder {
public:
    // Makes ".memvane-bench-{pid}-{n}" in the folder open at `parent`, with n
    // from 0 on past names that are taken. `parent` must stay open as long
    // as the folder lives; `parent_shown` is its path for messages.
    static base::Result<BenchFolder> make(int parent, std::string_view parent_shown);

    BenchFolder(BenchFolder&&) noexcept = default;
    BenchFolder& operator=(BenchFolder&&) = delete;
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    // Removes what is left, failures ignored: a measurement that failed
    // reports its own failure, not the clean-up's.
    ~BenchFolder() { (void)remove(); }

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // A file of the folder, as messages name it.
    std::string path_of(std::string_view name) const;

    // Removes every file in the folder and then the folder itself; the first
    // failure is reported once all were tried. Later calls do nothing.
    base::Result<void> remove();

private:
    BenchFolder(int parent, std::string name, std::string path, base::Fd fd)
        : parent_(parent), name_(std::move(name)), path_(std::move(path)), fd_(std::move(fd)) {}

    int parent_ = -1;
    std::string name_;
    std::string path_;
    base::Fd fd_;
};

}  // namespace diskspeed
