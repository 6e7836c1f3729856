/*
 * Checks a feed for a newer version, brings that version's installer into the updates folder and
 * runs a sealed in-memory copy of it. check_for_update fetches the feed through a Fetcher with a
 * size cap and compares versions. download_update reuses a cached installer whose SHA-256 matches;
 * otherwise it writes the download into a uniquely named .part file, checks its digest, renames it
 * into place and prunes the folder. hold_installer copies the file into a memfd while hashing it
 * again, then seals it. run_installer hands that memfd to sh through /proc, so the memfd must stay
 * open until the installer exits.
 */
#include "updates/updates.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/listing.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "savedfile/sha256.h"
#include "updates/web.h"

// Passed to posix_spawnp so the installer gets this process's environment.
extern char** environ;

namespace updates {

namespace {

// Read size used when rehashing an installer already in the folder.
constexpr size_t kCachePiece = 8192;
// Age in seconds under which a .part file counts as a download still under way.
constexpr int64_t kPartLifetime = 3600;
// openat2 resolve flags: the name must stay within the folder, and no symlink or /proc magic link
// is followed at any step.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// Shared by every thread; together with the pid it makes each part name differ within this process
// and from other processes.
std::atomic<unsigned long> part_counter{0};

// Lower-case hex, two digits per byte, so a 32-byte digest gives the 64 characters compared with
// the feed's text.
std::string hex_of(const std::array<unsigned char, 32>& digest) {
    std::string out;
    for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
    return out;
}

base::Result<std::string> finish_hex(savedfile::Sha256& sha) { return hex_of(TRY(sha.finish())); }

// The folder itself may be reached through links the user made (a cache
// folder kept elsewhere); what lies in it is opened beneath it, never
// through a link.
base::Result<base::Fd> open_folder(const std::string& folder) {
    // The O_PATH handle only anchors the *at calls below; links in the folder's own path are
    // followed.
    return base::sys::open_at(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY);
}

// A regular file in the folder, opened for reading. O_NONBLOCK keeps a
// FIFO of that name from holding us up; it does nothing to a regular file.
base::Result<base::Fd> open_in(int folder, const std::string& name) {
    // Fails when the name would leave the folder or pass through a link.
    base::Fd file = TRY(base::sys::openat2(folder, name.c_str(), O_RDONLY | O_NONBLOCK, 0, kBeneath));
    struct stat st;
    if (::fstat(file.get(), &st) < 0) return base::fail_errno();
    // Directories, devices and FIFOs fail with EINVAL, so only a regular file's content is ever
    // hashed or copied.
    if (!S_ISREG(st.st_mode)) return std::unexpected(base::Error::system(EINVAL));
    return file;
}

// Reads `file` in pieces of `piece` bytes into `each`, failing past
// `limit` bytes with `too_large`.
template <class F>
base::Result<void> read_pieces(int file, size_t piece, uint64_t limit, std::string_view too_large, F&& each) {
    std::string buffer(piece, '\0');
    uint64_t total = 0;
    for (;;) {
        size_t n = TRY(base::sys::read_some(file, buffer.data(), buffer.size()));
        if (n == 0) return {};
        total += n;
        // The check comes before `each`, so no byte past the limit is handed on; a total exactly
        // equal to `limit` is accepted.
        if (total > limit) return base::fail(std::string(too_large));
        TRY(each(std::string_view(buffer.data(), n)));
    }
}

// Whether the folder already holds this installer whole.
bool cached_installer_matches(const InstallerFile& file, std::string_view sha256) {
    // Every failure below yields false, so a cache that cannot be read only means downloading
    // anew.
    auto folder = open_folder(file.folder);
    if (!folder) return false;
    auto opened = open_in(folder->get(), file.name);
    if (!opened) return false;
    auto sha = savedfile::Sha256::make();
    if (!sha) return false;
    auto read = read_pieces(opened->get(), kCachePiece, kMaxInstallerSize, "too large",
                            [&](std::string_view bytes) { return sha->add(bytes.data(), bytes.size()); });
    if (!read) return false;
    auto digest = finish_hex(*sha);
    return digest && *digest == sha256;
}

// Successes pass through; failures get the "saving the download" prefix.
base::Result<void> saving(base::Result<void> result) {
    if (!result) return base::fail(fmt::format("saving the download: {}", result.error().message));
    return {};
}

struct PartFile {
    base::Fd file;
    std::string name;
};

base::Result<PartFile> create_part(int folder, const std::string& installer) {
    // Up to 100 names are tried; only EEXIST leads to another try, and any other error is returned
    // at once.
    for (int tries = 0; tries < 100; ++tries) {
        // With pid 4242 and counter 7 the name is the installer name followed by ".4242-7.part";
        // the ".part" ending makes cleaning keep it for kPartLifetime, and O_EXCL never opens a
        // file someone else made.
        std::string name = fmt::format("{}.{}-{}.part", installer, ::getpid(), part_counter.fetch_add(1));
        auto file = base::sys::openat2(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666, kBeneath);
        if (file) return PartFile{std::move(*file), name};
        if (file.error().code != EEXIST) return std::unexpected(file.error());
    }
    return base::fail("already exists");
}

// Fetches into the open part file; the digest of what arrived.
base::Result<std::string> fetch_into(const UpdateInfo& info, int file, const Fetcher& fetch,
                                     const DownloadProgress& progress) {
    auto sha = TRY(savedfile::Sha256::make());
    uint64_t received = 0;
    // Stays empty when no length is announced, and then no progress is reported.
    std::optional<uint64_t> length;
    std::optional<unsigned> shown;
    updates::FetchSink sink{
        .start = [&](std::optional<uint64_t> announced) -> base::Result<void> {
            length = announced;
            return {};
        },
        .piece = [&](std::string_view bytes) -> base::Result<void> {
            // The total is counted before writing, so at most kMaxInstallerSize bytes ever reach
            // the part file.
            received += bytes.size();
            if (received > kMaxInstallerSize) return base::fail("the download is too large to be an installer");
            TRY(saving(base::sys::write_all(file, bytes)));
            TRY(sha.add(bytes.data(), bytes.size()));
            if (progress && length && *length > 0) {
                // With 2000 bytes announced and 500 received this gives 25; receiving more than
                // announced is clamped, so the value never passes 100.
                auto percent = static_cast<unsigned>(std::min<uint64_t>(received, *length) * 100 / *length);
                // `shown` starts empty, so the first piece reports even 0; after that, only
                // changes are reported.
                if (shown != percent) progress(percent);
                shown = percent;
            }
            return {};
        },
    };
    // download_update has already checked that downloadurl is present.
    TRY(fetch(*info.downloadurl, sink));
    return finish_hex(sha);
}

}  // namespace

Fetcher downloader_fetcher(const UpdateSettings& settings) {
    // The user agent is copied into the lambda, so the Fetcher does not depend on `settings`
    // living on.
    return [agent = settings.user_agent](std::string_view address, const updates::FetchSink& sink) {
        return updates::fetch(address, agent, sink);
    };
}

bool is_https(std::string_view address) {
    size_t separator = address.find("://");
    if (separator != 5) return false;
    for (size_t i = 0; i < 5; ++i)
        if (static_cast<char>(address[i] | 0x20) != "https"[i]) return false;
    return true;
}

base::Result<std::optional<UpdateInfo>> check_for_update(const UpdateSettings& settings, const Fetcher& fetch) {
    // Gathers the check and the fetch into one result, so every failure there gets the same
    // prefix.
    auto looked = [&]() -> base::Result<std::string> {
        if (!is_https(settings.feed)) return base::fail(fmt::format("{} is not an https address", settings.feed));
        std::string body;
        updates::FetchSink sink{
            .start = {},
            .piece = [&](std::string_view bytes) -> base::Result<void> {
                // Checked before appending, so the body never grows past kMaxFeedSize.
                if (body.size() + bytes.size() > kMaxFeedSize) return base::fail("the answer is too large");
                body.append(bytes);
                return {};
            },
        };
        TRY(fetch(settings.feed, sink));
        return body;
    }();
    if (!looked) return base::fail(fmt::format("Could not look for updates: {}", looked.error().message));

    // The feed is read as browsers read a page: one mark for each bad part.
    std::string text = base::well_formed_utf8(*looked, base::BadBytes::mark_each_part);
    // Parse failures are returned as they are, without the prefix used above.
    UpdateInfo info = TRY(parse_update_feed(text, settings.domain));
    // A feed version that is not newer gives no update rather than a failure.
    if (!is_newer_version(info.version, settings.running_version)) return std::nullopt;
    return info;
}

std::string installer_name(std::string_view version) { return fmt::format("quorvane-memvane-{}.run", version); }

std::string InstallerFile::path() const { return folder + "/" + name; }

base::Result<InstallerFile> download_update(const UpdateSettings& settings, const UpdateInfo& info,
                                            const Fetcher& fetch, const DownloadProgress& progress) {
    // Both are needed: the link to fetch, and the digest that checks both the cached file and a
    // fresh download.
    if (!info.downloadurl || !info.sha256) return base::fail("the feed names no download");
    InstallerFile installer{settings.updates_folder, installer_name(info.version)};
    // A matching cached installer is returned with no transfer and without cleaning the folder.
    if (cached_installer_matches(installer, *info.sha256)) return installer;

    // Creates the folder, and any missing parents, readable by the owner only.
    TRY(saving(base::sys::make_dirs(installer.folder, 0700)));
    auto folder = open_folder(installer.folder);
    if (!folder) return base::fail(fmt::format("saving the download: {}", folder.error().message));
    // The part file exists before the address is checked; the failure branch below removes it
    // again.
    auto part = create_part(folder->get(), installer.name);
    if (!part) return base::fail(fmt::format("saving the download: {}", part.error().message));

    auto fetched = [&]() -> base::Result<void> {
        if (!is_https(*info.downloadurl))
            return base::fail(fmt::format("{} is not an https address", *info.downloadurl));
        std::string digest = TRY(fetch_into(info, part->file.get(), fetch, progress));
        // The Fault tag lets callers tell a damaged download from other failures.
        if (digest != *info.sha256) return base::fail(Fault::update_damaged, std::string(kUpdateDamaged));
        // release() hands the descriptor to close, so a failing close is reported here; the part
        // is renamed only once it is closed.
        if (::close(part->file.release()) < 0) return saving(base::fail_errno());
        // renameat2 with no flags replaces any file of the installer's name in one step, so that
        // name only ever holds a checked file.
        return saving(base::sys::renameat2(folder->get(), part->name.c_str(), folder->get(), installer.name.c_str(), 0));
    }();
    if (!fetched) {
        // Closes the part file if it is still open before it is unlinked; a failed unlink is
        // passed over.
        part->file.reset();
        (void)base::sys::unlinkat(folder->get(), part->name.c_str(), 0);
        return std::unexpected(std::move(fetched).error());
    }
    // Runs only after a successful download, using the current time to age .part files; its
    // failures are passed over.
    clean_updates_folder(installer.folder, settings.running_version, ::time(nullptr));
    return installer;
}

base::Result<base::Fd> hold_installer(const InstallerFile& file, std::string_view sha256) {
    auto opened = [&]() -> base::Result<base::Fd> {
        // The folder descriptor closes when the lambda returns; the file opened beneath it stays
        // usable.
        base::Fd folder = TRY(open_folder(file.folder));
        return open_in(folder.get(), file.name);
    }();
    if (!opened) return base::fail(fmt::format("Could not open the downloaded update: {}", opened.error().message));

    // memfd names are at most 249 bytes; the name only shows in /proc.
    std::string name = file.name.substr(0, 249);
    // MFD_ALLOW_SEALING is needed for the seals added below; MFD_CLOEXEC keeps the memfd out of
    // spawned programs.
    int raw = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (raw < 0) return base::fail(fmt::format("Could not hold the downloaded update: {}", base::system_error_text(errno)));
    base::Fd held(raw);

    auto copied = [&]() -> base::Result<std::string> {
        auto sha = TRY(savedfile::Sha256::make());
        // The digest is taken from exactly the bytes written into the memfd, so what is checked is
        // what the copy holds, even if the file changes meanwhile.
        TRY(read_pieces(opened->get(), 65536, kMaxInstallerSize, "the download is too large to be an installer",
                        [&](std::string_view bytes) -> base::Result<void> {
                            TRY(sha.add(bytes.data(), bytes.size()));
                            return base::sys::write_all(held.get(), bytes);
                        }));
        return finish_hex(sha);
    }();
    if (!copied) return base::fail(fmt::format("Could not read the downloaded update: {}", copied.error().message));
    if (*copied != sha256) return base::fail(Fault::update_damaged, std::string(kUpdateDamaged));

    // Sealing comes after every write, since F_SEAL_WRITE forbids further writes; F_SEAL_SHRINK
    // and F_SEAL_GROW fix the size, and F_SEAL_SEAL forbids any later change to the seals.
    if (::fcntl(held.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) < 0)
        return base::fail(fmt::format("Could not hold the downloaded update: {}", base::system_error_text(errno)));
    return held;
}

base::Result<int> run_installer(const base::Fd& held) {
    // MFD_CLOEXEC keeps the memfd from being inherited, so the child reads it through this
    // process's /proc entry; this works because `held` stays open while this call waits.
    std::string script = fmt::format("/proc/{}/fd/{}", ::getpid(), held.get());
    std::string shell = "sh", no_app = "--no-app";
    // argv needs non-const char*, hence the local strings.
    char* argv[] = {shell.data(), script.data(), no_app.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask, so the installer does not inherit signals blocked in this thread.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawnp looks up sh on PATH and returns an error number instead of setting errno.
    int started = ::posix_spawnp(&pid, "sh", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (started != 0) return base::fail(fmt::format("the installer cannot be run: {}", base::system_error_text(started)));

    int status = 0;
    if (auto waited = base::sys::waitpid(pid, &status, 0); !waited)
        return base::fail(fmt::format("the installer cannot be run: {}", base::system_error_text(waited.error().code)));
    // An installer ended by a signal is a failure rather than an exit code.
    if (!WIFEXITED(status)) return base::fail("the installer was stopped");
    return WEXITSTATUS(status);
}

bool keep_in_updates_folder(std::string_view name, bool is_file, int64_t age_seconds,
                            std::string_view running_version) {
    // Anything that is not a regular file goes, symlinks included, since the caller stats without
    // following links.
    if (!is_file) return false;
    // Any .part file is kept while younger than kPartLifetime, whichever installer it belongs to;
    // a modification time in the future gives a negative age and is kept too.
    if (name.ends_with(".part")) return age_seconds < kPartLifetime;
    constexpr std::string_view kPrefix = "quorvane-memvane-", kSuffix = ".run";
    // The <= test demands at least one character of version between prefix and suffix.
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
        return false;
    std::string_view version = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // The installer for version V stays only while is_newer_version(V, running) holds.
    return is_newer_version(version, running_version);
}

void clean_updates_folder(const std::string& folder, std::string_view running_version, time_t now) {
    // O_RDONLY rather than O_PATH, because listing entries needs a readable descriptor.
    auto listed = base::sys::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (!listed) return;
    // Names are collected first and removed after the listing, so the directory is not changed
    // while it is read.
    std::vector<std::string> doomed;
    (void)base::for_each_entry(listed->get(), [&](std::string_view name, unsigned char) {
        std::string owned(name);
        struct stat st;
        // Entries that vanish or cannot be stat'ed are left alone; AT_SYMLINK_NOFOLLOW stats a
        // link itself, not what it names.
        if (::fstatat(listed->get(), owned.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return true;
        int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(st.st_mtime);
        if (!keep_in_updates_folder(name, S_ISREG(st.st_mode), age, running_version)) doomed.push_back(owned);
        return true;
    });
    for (const auto& name : doomed) {
        // On Linux, unlinkat without flags fails with EISDIR on a directory; AT_REMOVEDIR then
        // removes it only if it is empty.
        if (auto removed = base::sys::unlinkat(listed->get(), name.c_str(), 0); !removed && removed.error().code == EISDIR)
            (void)base::sys::unlinkat(listed->get(), name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace updates
