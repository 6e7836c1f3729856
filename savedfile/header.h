// The 128-byte header at the start of a saved-disk file: what kind of disk
// the file holds, how it is cut into chunks, and, when it is locked, what
// the password must open.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "savedfile/fault.h"

namespace savedfile {

inline constexpr size_t kHeaderSize = 128;
// Bytes 0 to 79, which the key check covers.
inline constexpr size_t kCheckedHeaderBytes = 80;
inline constexpr std::string_view kHeaderMagic = "QVMVIMG1";

inline constexpr uint32_t kLayoutOpen = 2;
inline constexpr uint32_t kLayoutLocked = 3;
inline constexpr uint32_t kFlagLocked = 2;
inline constexpr uint8_t kKindSectors = 0;  // the other edition's disks
inline constexpr uint8_t kKindFiles = 1;
inline constexpr uint32_t kChunkSize = 65536;
inline constexpr uint32_t kIterations = 600000;
inline constexpr uint32_t kLargestChunk = 16777216;
inline constexpr uint32_t kMostIterations = 9600000;

inline constexpr std::string_view kNotSavedDisk = "not a saved RAM disk";
inline constexpr std::string_view kAnotherVersion = "saved by another version";
inline constexpr std::string_view kUnreadableSizes = "unreadable sizes";
inline constexpr std::string_view kAnotherSystem = "saved by Memvane for another system";

using HeaderBytes = std::array<unsigned char, kHeaderSize>;
using Bytes16 = std::array<unsigned char, 16>;

struct SavedDiskHeader {
    uint32_t layout = kLayoutOpen;
    uint32_t flags = 0;
    uint64_t disk_size = 0;
    uint32_t chunk_size = kChunkSize;
    uint32_t iterations = 0;
    Bytes16 disk_key{};
    uint64_t saved_at = 0;
    std::array<unsigned char, 4> nonce_prefix{};
    uint8_t kind = kKindFiles;
    Bytes16 salt{};
    Bytes16 key_check{};
    Bytes16 key_check_tag{};

    bool locked() const { return (flags & kFlagLocked) != 0; }
    bool operator==(const SavedDiskHeader&) const = default;
};

HeaderBytes encode_header(const SavedDiskHeader& header);

// Reads and judges a header: "not a saved RAM disk", "saved by another
// version", "unreadable sizes" or "saved by Memvane for another system",
// each of its own Fault.
base::Result<SavedDiskHeader> decode_header(const HeaderBytes& bytes);

// A disk record's key as the header holds it: 32 hexadecimal digits become
// 16 bytes; anything else becomes 16 zero bytes.
Bytes16 disk_key_bytes(std::string_view key);

}  // namespace savedfile
