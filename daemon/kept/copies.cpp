/*
 * Names, lists, numbers, rotates and deletes the saved copies of a key. Names are matched against
 * the key with copy_of, and list_copies sorts them with the last copy first, an order that
 * rotate_copies and copy_information both depend on. Each archive's first tar entry holds a small
 * JSON record, which read_about and parse_about read back and about_text writes. rotate_copies
 * gives the last copy a number, renames "{key}.tar.new" into its place, syncs the folder and then
 * trims the earlier copies beyond the count kept.
 */
#include "daemon/kept/copies.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/folder_sync.h"
#include "base/listing.h"
#include "base/sys.h"
#include "files/stream.h"
#include "files/tar_reader.h"

namespace volimod {

namespace {

// Caps the record that read_about will hold in memory.
constexpr size_t kMostAboutBytes = 4096;

std::optional<uint64_t> parse_number(std::string_view text) {
    // Empty text, trailing characters or a value too large for 64 bits all give no number.
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// What a name in the saved folder is to the key, if anything.
std::optional<CopyFile> copy_of(std::string_view key, std::string_view name) {
    // With key "ab": "ab.tar" is the last copy, "ab.17.tar" is number 17, while "abc.tar",
    // "ab.tar.new", "ab..tar" and "ab.x.tar" are none of the key's copies.
    if (!name.starts_with(key)) return std::nullopt;
    std::string_view rest = name.substr(key.size());
    if (rest == ".tar") return CopyFile{std::string(name), std::nullopt};
    if (!rest.starts_with(".") || !rest.ends_with(".tar")) return std::nullopt;
    auto digits = rest.substr(1, rest.size() - 5);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto number = parse_number(digits);
    if (!number) return std::nullopt;
    return CopyFile{std::string(name), number};
}

base::Result<base::Fd> open_folder(const std::string& folder) {
    return base::sys::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
}

}  // namespace

bool valid_copy_key(std::string_view key) {
    // Only hexadecimal digits pass, so a key can never bring a '/' or '.' into the file names made
    // from it.
    return !key.empty() && key.size() <= 64 &&
           key.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

base::Result<std::vector<CopyFile>> list_copies(const std::string& folder, std::string_view key) {
    std::vector<CopyFile> copies;
    // An invalid key yields an empty list, not an error, as a missing folder does.
    if (!valid_copy_key(key)) return copies;
    auto opened = open_folder(folder);
    if (!opened) {
        if (opened.error().code == ENOENT) return copies;
        return std::unexpected(opened.error());
    }
    TRY(base::for_each_entry(opened->get(), [&](std::string_view name, unsigned char) {
        if (auto copy = copy_of(key, name)) copies.push_back(std::move(*copy));
        return true;
    }));
    std::sort(copies.begin(), copies.end(), [](const CopyFile& a, const CopyFile& b) {
        // The unnumbered last copy sorts before every numbered one; for example, 5, none, 9 sorts
        // as none, 9, 5.
        if (!a.number || !b.number) return !a.number && b.number;
        return *a.number > *b.number;
    });
    return copies;
}

std::string about_text(const About& about) {
    return fmt::format("{{\"id\":{},\"savedAt\":{},\"diskSize\":{}}}", about.id, about.saved_at, about.disk_size);
}

std::optional<About> parse_about(std::string_view text) {
    // Parsed without exceptions; JSON that is not valid comes back discarded.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    About about;
    for (auto [key, out] : {std::pair{"id", &about.id}, {"savedAt", &about.saved_at}, {"diskSize", &about.disk_size}}) {
        auto it = json.find(key);
        // Every field must be present as an unsigned integer, so a negative, fractional or missing
        // value refuses the whole record.
        if (it == json.end() || !it->is_number_unsigned()) return std::nullopt;
        *out = it->get<uint64_t>();
    }
    return about;
}

std::optional<About> read_about(int fd) {
    files::FdSource source(fd);
    files::TarReader reader(source);
    auto first = reader.next();
    if (!first || !*first) return std::nullopt;
    const files::TarEntry& entry = **first;
    // The first entry must be a regular file named ".volimo-copy" ('0' or the older '\0' type) of
    // at most kMostAboutBytes.
    if ((entry.typeflag != '0' && entry.typeflag != '\0') || entry.path != ".volimo-copy" ||
        entry.size > kMostAboutBytes)
        return std::nullopt;
    std::string text;
    while (text.size() < entry.size) {
        auto piece = reader.data(entry.size - text.size());
        // An empty piece before the entry's size is reached means the archive ends early.
        if (!piece || piece->empty()) return std::nullopt;
        text.append(*piece);
    }
    return parse_about(text);
}

std::vector<CopyInfo> copy_information(const std::string& folder, const std::vector<CopyFile>& copies) {
    std::vector<CopyInfo> out;
    auto dir = open_folder(folder);
    for (const CopyFile& file : copies) {
        CopyInfo info;
        info.name = file.name;
        // When the folder cannot be opened, each copy carries the folder's error and is listed as
        // unreadable rather than skipped.
        auto opened = dir ? base::sys::open_at(dir->get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW)
                          : std::unexpected(dir.error());
        // A copy deleted since the listing has no number.
        if (!opened && opened.error().code == ENOENT) continue;
        struct stat st{};
        bool have_status = opened && ::fstat(opened->get(), &st) == 0;
        std::optional<About> about = opened ? read_about(opened->get()) : std::nullopt;
        info.readable = about.has_value();
        // Counted from the copies kept so far, so a copy skipped above leaves no gap in the
        // numbers.
        info.copy.number = static_cast<uint32_t>(out.size() + 1);
        info.copy.file_size = have_status ? static_cast<uint64_t>(st.st_size) : 0;
        if (about) {
            info.copy.id = about->id;
            info.copy.saved_at = about->saved_at;
            info.copy.disk_size = about->disk_size;
        } else if (file.number) {
            info.copy.saved_at = *file.number;
        } else {
            info.copy.saved_at = have_status && st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
        }
        out.push_back(std::move(info));
    }
    return out;
}

base::Result<void> rotate_copies(const std::string& folder, std::string_view key, uint32_t copies) {
    auto dir = open_folder(folder);
    if (!dir) return base::fail(fmt::format("its saved copies cannot be listed: {}", dir.error().message));
    auto listed = list_copies(folder, key);
    if (!listed) return base::fail(fmt::format("its saved copies cannot be listed: {}", listed.error().message));

    std::string last = fmt::format("{}.tar", key);
    // The sorted list puts the last copy first, so an unnumbered front entry means there is a last
    // copy to number.
    bool have_last = !listed->empty() && !listed->front().number;
    if (have_last) {
        uint64_t largest = 0;
        bool have_earlier = false;
        for (const CopyFile& copy : *listed) {
            if (!copy.number) continue;
            have_earlier = true;
            largest = std::max(largest, *copy.number);
        }
        uint64_t saved_at = 0;
        if (auto opened = base::sys::open_at(dir->get(), last.c_str(), O_RDONLY | O_NOFOLLOW)) {
            if (auto about = read_about(opened->get())) {
                saved_at = about->saved_at;
            } else if (struct stat st; ::fstat(opened->get(), &st) == 0 && st.st_mtim.tv_sec > 0) {
                saved_at = static_cast<uint64_t>(st.st_mtim.tv_sec);
            }
        }
        uint64_t number = saved_at;
        // For example, with the largest earlier number at 1700000100 and a saved_at of 1700000050,
        // the old last copy becomes number 1700000101, keeping it the newest earlier copy.
        if (have_earlier && saved_at < largest + 1) number = largest + 1;
        std::string earlier = fmt::format("{}.{}.tar", key, number);
        if (auto renamed = base::sys::renameat2(dir->get(), last.c_str(), dir->get(), earlier.c_str(), RENAME_NOREPLACE);
            !renamed)
            return base::fail(fmt::format("the last copy of its files could not be kept: {}", renamed.error().message));
    }

    std::string fresh = fmt::format("{}.tar.new", key);
    // The last copy's name is free by now, so the new copy takes it; this fails when no
    // "{key}.tar.new" exists.
    if (auto renamed = base::sys::renameat(dir->get(), fresh.c_str(), dir->get(), last.c_str()); !renamed)
        return base::fail(fmt::format("its files could not be saved: {}", renamed.error().message));
    // The renames are made durable before any older copy is deleted.
    if (auto synced = base::sync_folder(dir->get()); !synced)
        return base::fail(fmt::format("its files could not be saved for sure: {}", synced.error().message));

    if (auto now = list_copies(folder, key)) {
        // Index 0 is the new last copy, so the indexes 1 through `copies` stay; with copies = 2,
        // index 3 and beyond are deleted, and a failed deletion is ignored.
        for (size_t i = static_cast<size_t>(copies) + 1; i < now->size(); ++i)
            (void)base::sys::unlinkat(dir->get(), (*now)[i].name.c_str(), 0);
    }
    (void)base::sync_folder(dir->get());
    return {};
}

void forget_copies(const std::string& folder, std::string_view key) {
    if (!valid_copy_key(key)) return;
    auto dir = open_folder(folder);
    if (!dir) return;
    // Every failure here is ignored; whatever could not be deleted stays.
    if (auto listed = list_copies(folder, key))
        for (const CopyFile& copy : *listed) (void)base::sys::unlinkat(dir->get(), copy.name.c_str(), 0);
    (void)base::sys::unlinkat(dir->get(), fmt::format("{}.tar.new", key).c_str(), 0);
    (void)base::sync_folder(dir->get());
}

}  // namespace volimod
