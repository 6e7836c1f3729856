#include "savedfile/secret_memory.h"

#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace savedfile {

namespace {

size_t whole_pages(size_t size) {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (size == 0) size = 1;
    return (size + page - 1) / page * page;
}

// The system calls themselves: the sanitizers' runtimes answer mlock() and
// munlock() with success and lock nothing (they shun locking for the shadow
// memory's sake), so a sanitized build would keep secrets swappable while
// believing them locked, and the tests of locking would test nothing.
bool lock_pages(void* at, size_t size) { return ::syscall(SYS_mlock, at, size) == 0; }
void unlock_pages(void* at, size_t size) { (void)::syscall(SYS_munlock, at, size); }

}  // namespace

base::Result<SecretBuffer> SecretBuffer::allocate(size_t size) {
    size_t mapped = whole_pages(size);
    void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return base::fail_errno();
    SecretBuffer buffer;
    buffer.data_ = static_cast<unsigned char*>(at);
    buffer.size_ = size;
    buffer.mapped_ = mapped;
    // Locking is refused past RLIMIT_MEMLOCK; the bytes are still wiped.
    buffer.locked_ = lock_pages(at, mapped);
    (void)::madvise(at, mapped, MADV_DONTFORK);
    // A crash of the program would otherwise write the key and plain bytes
    // into a core file, readable long after the buffer was wiped.
    (void)::madvise(at, mapped, MADV_DONTDUMP);
    return buffer;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      locked_(std::exchange(other.locked_, false)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

SecretBuffer::~SecretBuffer() { release(); }

void SecretBuffer::release() {
    if (!data_) return;
    ::explicit_bzero(data_, mapped_);
    if (locked_) unlock_pages(data_, mapped_);
    ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = mapped_ = 0;
    locked_ = false;
}

}  // namespace savedfile
