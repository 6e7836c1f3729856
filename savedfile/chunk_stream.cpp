/*
 * Writes and reads the chunked archive inside a saved-disk file. ChunkWriter gathers incoming
 * bytes into one chunk-sized piece, and each full piece goes out as a 16-byte header carrying its
 * index, then either its plain bytes or its encrypted body and tag, into an output buffer handed
 * to a write-behind that also feeds the digest. finish() pads the last piece with zeros, waits for
 * the output to drain, then writes the end record holding the chunk count and the digest, followed
 * by a seal tag when there is a cipher. ChunkReader walks the same layout in order, checking each
 * chunk's index, digest and tag before any of its bytes are handed out, and it must find the end
 * record as the input's very last bytes.
 */
#include "savedfile/chunk_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/sys.h"
#include "savedfile/crypto_library.h"

namespace savedfile {

namespace {

// Output goes to the file this many bytes at a time.
constexpr size_t kOutputBuffer = 4 << 20;
// The file is made durable this much at a time as it is written
// (sync_behind.h): large enough that the syncs are few, small enough that
// the last one after the end record has little to wait for.
constexpr uint64_t kDurableStretch = 64 << 20;
// 2 × disk size + this is the most an archive of the disk may take.
constexpr uint64_t kLimitSlack = 64 << 20;

// Little-endian: 258 is written as 02 01 followed by six zero bytes.
void put_u64(unsigned char* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The inverse of put_u64, reading eight little-endian bytes.
uint64_t get_u64(const unsigned char* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

// The index fills the first eight bytes and the other eight stay zero; the reader compares these
// first bytes against kEndMagic to tell a chunk from the end record.
std::array<unsigned char, kChunkHeaderSize> chunk_header(uint64_t index) {
    std::array<unsigned char, kChunkHeaderSize> header{};
    put_u64(header.data(), index);
    return header;
}

base::Error message(std::string_view text) { return base::Error{std::string(text), 0}; }

// Locked memory of at least `size` bytes, kept in `lent` for the next
// borrower; none when it cannot be had.
char* lend_locked(SecretBuffer& lent, size_t size) {
    // A new buffer is taken only when the one kept is too small, so a smaller later request reuses
    // the larger buffer; on a failed allocation the old buffer is kept and nullptr is returned.
    if (lent.size() < size) {
        auto buffer = SecretBuffer::allocate(size);
        if (!buffer) return nullptr;
        lent = std::move(*buffer);
    }
    return lent.chars();
}

}  // namespace

// ---- ChunkWriter ----

base::Result<ChunkWriter> ChunkWriter::make(int fd, const HeaderBytes& header, Cipher* cipher, uint32_t chunk_size,
                                            uint64_t disk_size, files::WriteProgress* progress) {
    ChunkWriter writer;
    writer.cipher_ = cipher;
    writer.digest_ = std::make_unique<Sha256>(TRY(Sha256::make()));
    writer.piece_ = TRY(SecretBuffer::allocate(chunk_size));
    // 2 × disk_size + kLimitSlack would pass UINT64_MAX exactly when disk_size is above
    // (UINT64_MAX − slack) / 2; the limit is then UINT64_MAX, which take_from_limit treats as no
    // limit. For a 1 GiB disk the limit is 2 GiB + 64 MiB.
    bool overflows = disk_size > (UINT64_MAX - kLimitSlack) / 2;
    writer.limit_left_ = overflows ? UINT64_MAX : 2 * disk_size + kLimitSlack;
    // The buffer must hold at least one whole sealed chunk, because seal_piece encrypts a body
    // straight into it after flushing.
    size_t out_size = std::max<size_t>(kOutputBuffer, size_t{chunk_size} + kChunkHeaderSize + kTagSize);
    // The lambda captures the Sha256's heap address rather than the writer, since the writer is
    // moved out of make and that address stays the same across the move.
    writer.out_ = std::make_unique<files::WriteBehind>(
        fd, out_size, progress,
        [digest = writer.digest_.get()](const unsigned char* data, size_t size) { return digest->add(data, size); },
        kDurableStretch);
    // The header goes through the normal flush, so the digest covers it, as the reader's digest
    // also starts with the header bytes.
    TRY(writer.emit(header.data(), header.size()));
    return writer;
}

base::Result<void> ChunkWriter::take_from_limit(uint64_t size) {
    // The limit is charged before any byte is taken, so an oversized write fails without writing
    // any part of itself.
    if (size > limit_left_) return base::fail("the files would take more than twice the disk's size");
    if (limit_left_ != UINT64_MAX) limit_left_ -= size;
    return {};
}

base::Result<void> ChunkWriter::write(std::string_view bytes) {
    TRY(take_from_limit(bytes.size()));
    while (!bytes.empty()) {
        // Bytes left over once a piece fills start the next piece; a partial piece waits in piece_
        // for more bytes or for finish().
        size_t n = std::min(bytes.size(), piece_.size() - filled_);
        std::memcpy(piece_.chars() + filled_, bytes.data(), n);
        filled_ += n;
        bytes.remove_prefix(n);
        if (filled_ == piece_.size()) TRY(seal_piece());
    }
    return {};
}

base::Result<uint64_t> ChunkWriter::copy_from(int fd, uint64_t offset, uint64_t length) {
    TRY(take_from_limit(length));
    uint64_t done = 0;
    while (done < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(piece_.size() - filled_, length - done));
        // File bytes are read straight into the piece at offset + done, with no buffer in between;
        // a read returning 0 means the file ended early.
        size_t n = TRY(base::sys::pread_some(fd, piece_.chars() + filled_, want, offset + done));
        if (n == 0) break;
        filled_ += n;
        done += n;
        if (filled_ == piece_.size()) TRY(seal_piece());
    }
    // A file that ended early is filled up by the archive writer, whose
    // zeros pass the limit as they are written: what was not copied is
    // given back, so those bytes count once.
    if (limit_left_ != UINT64_MAX) limit_left_ += length - done;
    return done;
}

char* ChunkWriter::lend_buffer(size_t size) { return lend_locked(lent_, size); }

base::Result<void> ChunkWriter::seal_piece() {
    // Only full pieces are sealed; finish() pads the last one before calling this.
    if (filled_ != piece_.size()) return base::fail(std::string(kWrongChunkSize));
    auto header = chunk_header(index_);
    TRY(emit(header.data(), header.size()));
    if (!cipher_) {
        TRY(emit(piece_.data(), piece_.size()));
    } else {
        // Encrypt straight into the output buffer, tag after the body.
        size_t body = piece_.size() + kTagSize;
        // The header is already in the buffer; the body and tag must sit together, so the buffer
        // is flushed first when they would not fit.
        if (out_->size() - out_used_ < body) TRY(flush());
        unsigned char* at = out_->buffer() + out_used_;
        // The chunk's index is the nonce counter and its header the associated data, so a chunk
        // moved to another place fails to open.
        Tag tag = TRY(cipher_->seal(index_, header, piece_.data(), at, piece_.size()));
        std::memcpy(at + piece_.size(), tag.data(), tag.size());
        out_used_ += body;
    }
    filled_ = 0;
    index_ += 1;
    // The count includes any zero padding: with 1 MiB chunks, the third chunk reports 3 MiB.
    if (told_) TRY(told_(index_ * piece_.size()));
    return {};
}

base::Result<void> ChunkWriter::emit(const void* data, size_t size) {
    auto bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // Data larger than the space left is split across flushes, so emit takes any size.
        if (out_used_ == out_->size()) TRY(flush());
        size_t n = std::min(size, out_->size() - out_used_);
        std::memcpy(out_->buffer() + out_used_, bytes, n);
        out_used_ += n;
        bytes += n;
        size -= n;
    }
    return {};
}

base::Result<void> ChunkWriter::flush(files::WriteBehind::Shown shown) {
    // The count is cleared before the hand-over, so the next emit writes from the start of the
    // buffer.
    if (out_used_ == 0) return {};
    size_t size = out_used_;
    out_used_ = 0;
    return out_->hand_over(size, shown);
}

base::Result<void> ChunkWriter::finish() {
    if (filled_ > 0) {
        // The archive's own end blocks say where it ends; the rest is zeros.
        std::memset(piece_.data() + filled_, 0, piece_.size() - filled_);
        filled_ = piece_.size();
        TRY(seal_piece());
    }
    // The digest is whole once every byte before the end record is written.
    TRY(flush());
    // Draining waits until every handed-over byte has been written and digested, which finish() on
    // the digest requires.
    TRY(out_->drain());
    // The layout is the magic in the first bytes, the chunk count at offset 8 and the 32-byte
    // SHA-256 sum at 16, which fills the 48 bytes.
    EndRecord end{};
    std::memcpy(end.data(), kEndMagic.data(), kEndMagic.size());
    put_u64(end.data() + 8, index_);
    auto sum = TRY(digest_->finish());
    std::memcpy(end.data() + 16, sum.data(), sum.size());
    end_ = end;
    TRY(emit(end.data(), end.size()));
    if (cipher_) {
        // The seal covers the end record as associated data with no body, under a counter set
        // apart from the chunk indexes, which count up from 0.
        Tag seal = TRY(cipher_->seal(kSealCounter, end, nullptr, nullptr, 0));
        TRY(emit(seal.data(), seal.size()));
    }
    // to_file_only keeps the end record and seal out of the digest they hold or follow.
    TRY(flush(files::WriteBehind::Shown::to_file_only));
    return out_->finish();
}

// ---- ChunkReader ----

base::Result<ChunkReader> ChunkReader::make(int fd, const HeaderBytes& header_bytes, const SavedDiskHeader& header,
                                            Cipher* cipher) {
    auto input = std::make_unique<files::FdSource>(fd);
    // The FdSource is on the heap, so the pointer the reader keeps in input_ stays valid after it
    // is moved into own_input_.
    auto reader = TRY(make(*input, header_bytes, header, cipher));
    reader.own_input_ = std::move(input);
    return reader;
}

base::Result<ChunkReader> ChunkReader::make(files::Source& input, const HeaderBytes& header_bytes,
                                            const SavedDiskHeader& header, Cipher* cipher, Proof proof) {
    ChunkReader reader;
    reader.input_ = &input;
    reader.cipher_ = cipher;
    reader.chunk_size_ = header.chunk_size;
    // Without a cipher the digest is always made, which take_chunk relies on when it adds plain
    // bytes without a check.
    if (proof == Proof::digest || !cipher) {
        reader.digest_ = TRY(Sha256::make());
        TRY(reader.digest_->add(header_bytes.data(), header_bytes.size()));
    }
    reader.piece_ = TRY(SecretBuffer::allocate(header.chunk_size));
    // The staging area for one chunk's ciphertext and tag, needed only when chunks are encrypted.
    if (cipher) reader.sealed_ = std::make_unique_for_overwrite<unsigned char[]>(size_t{header.chunk_size} + kTagSize);
    return reader;
}

base::Result<size_t> ChunkReader::read_up_to(unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        // A source may return fewer bytes than asked for, so reads repeat until size is reached or
        // a read returns 0.
        size_t n = TRY(input_->read(reinterpret_cast<char*>(out + done), size - done));
        if (n == 0) break;
        done += n;
    }
    return done;
}

base::Result<void> ChunkReader::read_exact(unsigned char* out, size_t size) {
    size_t got = TRY(read_up_to(out, size));
    if (got != size) return base::fail(std::string(kCutShort));
    return {};
}

std::unexpected<base::Error> ChunkReader::fail(base::Error error) {
    // The error is kept so every later read() or finish() returns it again instead of going on
    // from a broken position.
    failed_ = error;
    return std::unexpected(std::move(error));
}

base::Result<size_t> ChunkReader::read(char* data, size_t size) {
    if (failed_) return std::unexpected(*failed_);
    if (size == 0) return 0;
    if (at_ == filled_) {
        if (ended_) return 0;
        // Room for a whole chunk: its plain bytes go there at once, with no
        // copy on the way.
        bool direct = size >= chunk_size_;
        at_ = filled_ = 0;
        // On the direct path the plain bytes land in the caller's buffer, at_ and filled_ stay 0,
        // and the whole chunk size is returned. With 64 KiB chunks, a 10 KiB read instead fills
        // piece_ and returns 10 KiB, leaving 54 KiB for later reads.
        auto next = next_chunk(direct ? reinterpret_cast<unsigned char*>(data) : piece_.data());
        if (!next) return fail(next.error());
        if (ended_) return 0;
        if (direct) return chunk_size_;
        filled_ = chunk_size_;
    }
    size_t n = std::min(size, filled_ - at_);
    std::memcpy(data, piece_.chars() + at_, n);
    at_ += n;
    return n;
}

char* ChunkReader::lend_buffer(size_t size) { return lend_locked(lent_, size); }

base::Result<void> ChunkReader::finish() {
    if (failed_) return std::unexpected(*failed_);
    // Plain bytes still buffered are dropped; only the checks on the rest of the file are wanted.
    at_ = filled_ = 0;
    while (!ended_) {
        auto next = next_chunk(piece_.data());
        if (!next) return fail(next.error());
    }
    return {};
}

base::Result<void> ChunkReader::next_chunk(unsigned char* plain) {
    std::array<unsigned char, kChunkHeaderSize> start{};
    TRY(read_exact(start.data(), start.size()));
    // Only the end record starts with the magic; chunk headers start with their index.
    if (std::memcmp(start.data(), kEndMagic.data(), kEndMagic.size()) == 0) return take_end(start.data());
    return take_chunk(start.data(), plain);
}

base::Result<void> ChunkReader::take_chunk(const unsigned char* header, unsigned char* plain) {
    // Each chunk must carry the count of chunks read so far, so chunks that are dropped, repeated
    // or reordered are refused.
    if (get_u64(header) != index_) return std::unexpected(message(kOutOfPlace));
    if (digest_) TRY(digest_->add(header, kChunkHeaderSize));
    std::span<const unsigned char> aad(header, kChunkHeaderSize);
    if (!cipher_) {
        TRY(read_exact(plain, chunk_size_));
        TRY(digest_->add(plain, chunk_size_));
    } else {
        size_t body = size_t{chunk_size_} + kTagSize;
        TRY(read_exact(sealed_.get(), body));
        // The digest covers the sealed body and its tag, the same bytes the writer emitted.
        if (digest_) TRY(digest_->add(sealed_.get(), body));
        Tag tag{};
        std::memcpy(tag.data(), sealed_.get() + chunk_size_, tag.size());
        if (!cipher_->open(index_, aad, sealed_.get(), plain, chunk_size_, tag))
            return std::unexpected(message(kFileDamaged));
    }
    index_ += 1;
    return {};
}

base::Result<void> ChunkReader::take_end(const unsigned char* start) {
    EndRecord end{};
    std::memcpy(end.data(), start, kChunkHeaderSize);
    TRY(read_exact(end.data() + kChunkHeaderSize, end.size() - kChunkHeaderSize));
    // The count must match the chunks actually read, which catches chunks lost from the end.
    if (get_u64(end.data() + 8) != index_) return std::unexpected(message(kFileDamaged));
    // Without the digest the caller compares the whole end record.
    if (digest_) {
        auto sum = TRY(digest_->finish());
        if (std::memcmp(end.data() + 16, sum.data(), sum.size()) != 0) return std::unexpected(message(kFileDamaged));
    }
    if (cipher_) {
        Tag seal{};
        TRY(read_exact(seal.data(), seal.size()));
        if (!cipher_->open(kSealCounter, end, nullptr, nullptr, 0, seal)) return std::unexpected(message(kFileDamaged));
    }
    unsigned char more = 0;
    // Any byte after the end record or seal means the file holds more than was written.
    if (TRY(read_up_to(&more, 1)) != 0) return std::unexpected(message(kReadPastEnd));
    at_ = filled_ = 0;
    end_ = end;
    ended_ = true;
    return {};
}

}  // namespace savedfile
