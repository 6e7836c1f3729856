/*
 * Encodes the saved-disk header into its fixed 128 bytes and decodes it back: integers sit
 * little-endian at fixed offsets, and byte arrays are copied as they are. decode_header judges in
 * a fixed order (the magic, then whether kind and layout agree with the lock flag, then the sizes,
 * then the kind), so the first failing check decides the Fault. disk_key_bytes turns a record's
 * hexadecimal key into the header's 16 bytes.
 */
#include "savedfile/header.h"

#include <cstring>
#include <string>

namespace savedfile {

namespace {

template <class T>
void put(HeaderBytes& out, size_t at, T value) {
    // Byte i takes bits 8*i and up: 65536 put at 24 gives the bytes 00 00 01 00.
    for (size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

template <class T>
T get(const HeaderBytes& in, size_t at) {
    T value = 0;
    // The byte is widened to T before the shift, so a uint64_t byte shifted by 56 keeps its bits.
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(in[at + i]) << (8 * i));
    return value;
}

template <size_t N>
void put_bytes(HeaderBytes& out, size_t at, const std::array<unsigned char, N>& bytes) {
    std::memcpy(out.data() + at, bytes.data(), N);
}

template <size_t N>
std::array<unsigned char, N> get_bytes(const HeaderBytes& in, size_t at) {
    std::array<unsigned char, N> bytes{};
    std::memcpy(bytes.data(), in.data() + at, N);
    return bytes;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool sizes_readable(const SavedDiskHeader& h) {
    if (h.chunk_size < 1 || h.chunk_size > kLargestChunk) return false;
    // Iterations are bounded only for a locked file; an open file's field is not looked at.
    if (h.locked() && (h.iterations < 1 || h.iterations > kMostIterations)) return false;
    // A disk of sectors is refused later anyway, but a header with sizes like these reports
    // unreadable_sizes first.
    if (h.kind == kKindSectors && h.disk_size % h.chunk_size != 0) return false;
    return true;
}

}  // namespace

HeaderBytes encode_header(const SavedDiskHeader& h) {
    HeaderBytes out{};
    std::memcpy(out.data(), kHeaderMagic.data(), kHeaderMagic.size());
    put<uint32_t>(out, 8, h.layout);
    put<uint32_t>(out, 12, h.flags);
    put<uint64_t>(out, 16, h.disk_size);
    put<uint32_t>(out, 24, h.chunk_size);
    put<uint32_t>(out, 28, h.iterations);
    put_bytes(out, 32, h.disk_key);
    put<uint64_t>(out, 48, h.saved_at);
    put_bytes(out, 56, h.nonce_prefix);
    // Bytes 61 to 63 are left zero.
    out[60] = h.kind;
    put_bytes(out, 64, h.salt);
    put_bytes(out, 80, h.key_check);
    put_bytes(out, 96, h.key_check_tag);
    return out;
}

base::Result<SavedDiskHeader> decode_header(const HeaderBytes& in) {
    if (std::memcmp(in.data(), kHeaderMagic.data(), kHeaderMagic.size()) != 0)
        return base::fail(Fault::not_saved_disk, std::string(kNotSavedDisk));
    SavedDiskHeader h;
    h.layout = get<uint32_t>(in, 8);
    h.flags = get<uint32_t>(in, 12);
    h.disk_size = get<uint64_t>(in, 16);
    h.chunk_size = get<uint32_t>(in, 24);
    h.iterations = get<uint32_t>(in, 28);
    h.disk_key = get_bytes<16>(in, 32);
    h.saved_at = get<uint64_t>(in, 48);
    h.nonce_prefix = get_bytes<4>(in, 56);
    h.kind = in[60];
    h.salt = get_bytes<16>(in, 64);
    h.key_check = get_bytes<16>(in, 80);
    h.key_check_tag = get_bytes<16>(in, 96);
    // The lock flag picks the layout, so a header with flags 2 but layout 2 fails as
    // another_version.
    uint32_t expected_layout = h.locked() ? kLayoutLocked : kLayoutOpen;
    if ((h.kind != kKindSectors && h.kind != kKindFiles) || h.layout != expected_layout)
        return base::fail(Fault::another_version, std::string(kAnotherVersion));
    if (!sizes_readable(h)) return base::fail(Fault::unreadable_sizes, std::string(kUnreadableSizes));
    if (h.kind == kKindSectors) return base::fail(Fault::another_system, std::string(kAnotherSystem));
    return h;
}

Bytes16 disk_key_bytes(std::string_view key) {
    Bytes16 bytes{};
    // Any length other than 32 digits gives all zeros, as does a single non-hex digit below.
    if (key.size() != 2 * bytes.size()) return bytes;
    for (size_t i = 0; i < bytes.size(); ++i) {
        int high = hex_digit(key[2 * i]);
        int low = hex_digit(key[2 * i + 1]);
        if (high < 0 || low < 0) return Bytes16{};
        // For the digits "a1", high is 10 and low is 1, giving 10 << 4 | 1 = 0xa1.
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return bytes;
}

}  // namespace savedfile
