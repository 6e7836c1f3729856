#include "daemon/disks/memory.h"

#include <charconv>
#include <fcntl.h>
#include <unistd.h>
#include <cstdint>
#include <limits>

#include "base/fd.h"
#include "base/sys.h"

namespace volimod {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The first whitespace-separated word of `text` as kibibytes, in bytes.
uint64_t kibibytes_to_bytes(std::string_view text) {
    size_t start = 0;
    while (start < text.size() && is_space(text[start])) ++start;
    size_t end = start;
    while (end < text.size() && !is_space(text[end])) ++end;
    std::string_view word = text.substr(start, end - start);
    if (word.empty() || word[0] < '0' || word[0] > '9') return 0;
    uint64_t kib = 0;
    auto [last, error] = std::from_chars(word.data(), word.data() + word.size(), kib);
    if (error != std::errc() || last != word.data() + word.size()) return 0;
    return kib > kMaxU64 / 1024 ? kMaxU64 : kib * 1024;
}

// The value of the first line whose text before its first ":" is `key`.
uint64_t value_of(std::string_view text, std::string_view key) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && line.substr(0, colon) == key)
            return kibibytes_to_bytes(line.substr(colon + 1));
        start = end + 1;
    }
    return 0;
}

}  // namespace

protocol::Memory parse_meminfo(std::string_view text) {
    protocol::Memory memory;
    memory.total = value_of(text, "MemTotal");
    memory.available = value_of(text, "MemAvailable");
    for (auto key : {"SUnreclaim", "KernelStack", "PageTables", "SecPageTables", "Percpu"})
        memory.kernel = saturating_add(memory.kernel, value_of(text, key));
    return memory;
}

// Every status reads the memory figures, and opening and closing the file
// cost as much as reading it: it stays open, and each read starts again at
// its beginning, where the kernel writes the figures afresh. Reads at an
// offset of their own let the serving threads share it.
protocol::Memory read_memory() {
    static const base::Fd meminfo(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
    char text[16384];
    // The figures come in one piece: a read that filled the buffer may
    // have been cut, and goes the long way.
    if (auto n = base::sys::pread_some(meminfo.get(), text, sizeof text, 0); n && *n < sizeof text)
        return parse_meminfo(std::string_view(text, *n));
    auto whole = base::sys::read_file("/proc/meminfo");
    if (!whole) return {};
    return parse_meminfo(*whole);
}

}  // namespace volimod
