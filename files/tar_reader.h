// Reads tar entries from a stream: ustar and GNU headers, pax extended
// headers ('x', whose records belong to the next entry), GNU long names ('L'
// and 'K') and base-256 numbers. Damage it meets is its own error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/fault.h"
#include "files/stream.h"
#include "files/tar_format.h"

namespace files {

struct TarEntry {
    char typeflag = '0';
    std::string path;         // long name, else pax "path", else the name field
    std::string link_target;  // likewise from 'K', "linkpath", the linkname field
    uint64_t mode = 0;
    uint64_t uid = 0;
    uint64_t gid = 0;
    uint64_t size = 0;  // bytes of data that follow
    int64_t mtime = 0;
    std::optional<uint64_t> atime;  // the GNU atime field, when it reads as a number
    tar::Records records;           // of the pax headers before it, in order
};

class TarReader {
public:
    explicit TarReader(Source& source);

    // The next entry, after whatever is left of the current one's data;
    // nothing at the end of the archive (zero block or end of stream).
    base::Result<std::optional<TarEntry>> next();
    // Up to `max` bytes of the current entry's data, as a view into the
    // reader's buffer valid until the next call; empty when none are left.
    base::Result<std::string_view> data(size_t max);
    uint64_t data_left() const { return data_left_; }
    // Writes the next `length` bytes of the current entry's data into `fd`
    // at `offset`, by the kernel where the source allows.
    base::Result<void> copy_data(int fd, uint64_t offset, uint64_t length);
    // Reads the rest of the stream, so a container around it sees its end.
    base::Result<void> drain();

private:
    base::Result<std::string_view> take(size_t max);
    // Reads exactly `size` bytes into `out`; false when the stream ended.
    base::Result<bool> read_exact(char* out, size_t size);
    base::Result<void> skip(uint64_t size);
    base::Result<std::string> read_small(uint64_t size, uint64_t limit);
    base::Result<void> finish_current();
    base::Result<TarEntry> entry_from(const tar::Block& block);

    Source& source_;
    std::unique_ptr<char[]> own_buffer_;  // when the source lends none
    char* buffer_ = nullptr;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool stream_ended_ = false;
    bool archive_ended_ = false;
    uint64_t data_left_ = 0;
    uint64_t padding_left_ = 0;
};

}  // namespace files
