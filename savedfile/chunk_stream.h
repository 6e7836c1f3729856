// The archive inside a saved-disk file, cut into fixed-size chunks: each
// numbered, encrypted and authenticated when the file is locked, and all of
// them covered by one digest in the end record. The writer is the archive's
// sink; the reader its source, which refuses to hand out a byte whose chunk
// did not check out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "savedfile/cipher.h"
#include "savedfile/header.h"
#include "savedfile/sha256.h"
#include "savedfile/secret_memory.h"
#include "files/read_beside.h"
#include "files/stream.h"
#include "files/write_behind.h"

namespace savedfile {

inline constexpr std::string_view kCutShort = "the file is cut short";
inline constexpr std::string_view kFileDamaged = "the file is damaged";
inline constexpr std::string_view kOutOfPlace = "a chunk out of its place";
inline constexpr std::string_view kReadPastEnd = "read past the end";
inline constexpr std::string_view kWrongChunkSize = "chunk of the wrong size";
inline constexpr std::string_view kEndMagic = "QVMVEND1";
inline constexpr size_t kChunkHeaderSize = 16;
inline constexpr size_t kEndRecordSize = 48;
inline constexpr uint64_t kSealCounter = UINT64_MAX - 1;
inline constexpr uint64_t kKeyCheckCounter = UINT64_MAX;

using EndRecord = std::array<unsigned char, kEndRecordSize>;

// What proves a file's bytes to its reader. The digest in the end record
// covers every byte of any file. A locked file's bytes are also proven by
// the tags: each chunk's (its index in the nonce, its header as associated
// data), which with the count in the end record leave no chunk to move, drop
// or add, and the seal's over the end record. Only a reader that compares
// the end record with one it knows to be right (the writer's, when a file
// just written is read back) may rest on the tags alone: the digest in the
// end record is then not taken again.
enum class Proof { digest, tags };

class ChunkWriter : public files::Sink {
public:
    // Writes the header at once. cipher: none when the file is not locked;
    // it must outlive the writer. disk_size sets the byte limit. The file is
    // written behind (write_behind.h), and its digest taken on a thread of
    // its own over the very buffers written, beside the sealing of the next
    // chunks; `progress`, when given, hears of every byte in the file, for a
    // check reading it.
    static base::Result<ChunkWriter> make(int fd, const HeaderBytes& header, Cipher* cipher, uint32_t chunk_size,
                                          uint64_t disk_size, files::WriteProgress* progress = nullptr);

    base::Result<void> write(std::string_view bytes) override;
    base::Result<uint64_t> copy_from(int fd, uint64_t offset, uint64_t length) override;
    // Seals the last piece, writes the end record (and the seal) and flushes.
    base::Result<void> finish();
    // The end record written; all zeros before finish().
    const EndRecord& end_record() const { return end_; }
    // Files' bytes read ahead stay in locked memory too.
    char* lend_buffer(size_t size) override;
    // Told the archive's bytes sealed so far after each chunk; a failure it
    // returns stops the writing with that error.
    void tell_sealed(std::function<base::Result<void>(uint64_t)> told) { told_ = std::move(told); }

private:
    ChunkWriter() = default;
    base::Result<void> take_from_limit(uint64_t size);
    base::Result<void> seal_piece();
    base::Result<void> emit(const void* data, size_t size);
    // Hands the bytes emitted over to be written, and to the digest unless
    // they are the end record's.
    base::Result<void> flush(files::WriteBehind::Shown shown = files::WriteBehind::Shown::to_look);

    Cipher* cipher_ = nullptr;
    // Of every byte before the end record; where the digest's thread finds
    // it (out_, which runs that thread, goes first).
    std::unique_ptr<Sha256> digest_;
    SecretBuffer piece_;
    SecretBuffer lent_;
    size_t filled_ = 0;
    uint64_t index_ = 0;
    uint64_t limit_left_ = 0;
    // The file is written from a thread of its own while chunks are sealed.
    std::unique_ptr<files::WriteBehind> out_;
    size_t out_used_ = 0;
    std::function<base::Result<void>(uint64_t)> told_;
    EndRecord end_{};
};

class ChunkReader : public files::Source {
public:
    // Reads from the file's current position, just past the header, whose
    // bytes start the digest. cipher as for the writer.
    static base::Result<ChunkReader> make(int fd, const HeaderBytes& header_bytes, const SavedDiskHeader& header,
                                          Cipher* cipher);
    // The same over the file's bytes from `input`, which must outlive the
    // reader. Proof::tags is taken only with a cipher: a file not locked is
    // always proven by its digest.
    static base::Result<ChunkReader> make(files::Source& input, const HeaderBytes& header_bytes,
                                          const SavedDiskHeader& header, Cipher* cipher, Proof proof = Proof::digest);

    // Bytes of the archive; 0 once the end record has been read and checked.
    base::Result<size_t> read(char* data, size_t size) override;
    // Reads and checks every chunk left, the end record and the seal.
    base::Result<void> finish();
    // The end record as read; all zeros before it was read and checked.
    const EndRecord& end_record() const { return end_; }
    // The archive's readers read the plain bytes into locked memory too.
    char* lend_buffer(size_t size) override;

private:
    ChunkReader() = default;
    // The next chunk's plain bytes into `plain` (chunk size bytes), or the
    // end record: then `ended_`.
    base::Result<void> next_chunk(unsigned char* plain);
    base::Result<void> take_chunk(const unsigned char* chunk_header, unsigned char* plain);
    base::Result<void> take_end(const unsigned char* start);
    std::unexpected<base::Error> fail(base::Error error);
    // Reads `size` bytes; how many came before the file ended.
    base::Result<size_t> read_up_to(unsigned char* out, size_t size);
    base::Result<void> read_exact(unsigned char* out, size_t size);

    std::unique_ptr<files::FdSource> own_input_;
    files::Source* input_ = nullptr;
    Cipher* cipher_ = nullptr;
    std::optional<Sha256> digest_;  // of every byte before the end record
    uint32_t chunk_size_ = 0;
    SecretBuffer piece_;
    SecretBuffer lent_;
    std::unique_ptr<unsigned char[]> sealed_;
    size_t at_ = 0;
    size_t filled_ = 0;
    uint64_t index_ = 0;
    bool ended_ = false;
    EndRecord end_{};
    std::optional<base::Error> failed_;
};

}  // namespace savedfile
