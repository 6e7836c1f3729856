// The tar block layer: 512-byte headers in the GNU form the archive writes,
// the POSIX extended (pax) header, GNU long-name entries, and the parsing of
// the numeric fields and records a reader meets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace files::tar {

constexpr size_t kBlock = 512;
using Block = std::array<char, kBlock>;

// What one entry may carry ahead of its header: a reader holds these whole,
// so they are bounded, and the writer keeps to the same bounds so that it
// never writes an archive the reader refuses. A long name holds the path and
// its closing NUL; the extended headers hold all of one entry's records.
constexpr uint64_t kLongNameLimit = 1 << 20;
constexpr uint64_t kRecordsLimit = 32 << 20;

// Field offsets and lengths of one header block.
struct Field {
    size_t offset;
    size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr Field kTypeflag{156, 1};
constexpr Field kLinkname{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kAtime{345, 12};  // GNU form; the archive keeps nanoseconds here

// One entry header in the GNU form. Fields left empty are NUL bytes.
struct EntryHeader {
    std::string_view name;      // only the first 100 bytes are stored
    std::string_view linkname;  // likewise
    char typeflag = '0';
    std::optional<uint64_t> mode;
    std::optional<uint64_t> uid;
    std::optional<uint64_t> gid;
    uint64_t size = 0;
    uint64_t mtime = 0;
    std::optional<uint64_t> atime;
};

Block gnu_header(const EntryHeader& header);
// The POSIX extended header announcing `size` bytes of records.
Block pax_header(uint64_t size);
// A GNU long-name entry ('L' for a path, 'K' for a link target) announcing
// `size` bytes (the name and its closing NUL).
Block long_name_header(char typeflag, uint64_t size);
// "{length} {key}={value}\n", the length counting the whole record.
std::string pax_record(std::string_view key, std::string_view value);

// Octal with a final NUL when it fits the field, else GNU base-256.
void put_number(char* field, size_t length, uint64_t value);
void set_checksum(Block& block);

// Reading. Numbers are octal (leading spaces, trailing NULs or spaces) or
// GNU base-256; an all-NUL field reads as 0 as other tar readers have it.
std::optional<uint64_t> parse_unsigned(std::string_view field);
std::optional<int64_t> parse_signed(std::string_view field);
std::string_view field(const Block& block, Field f);
bool checksum_matches(const Block& block);
bool is_zero(const Block& block);
// Bytes up to the first NUL.
std::string_view c_string(std::string_view field);

using Records = std::vector<std::pair<std::string, std::string>>;
base::Result<Records> parse_pax_records(std::string_view data);

inline uint64_t padded(uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

}  // namespace files::tar
