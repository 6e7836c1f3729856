// `volimo update` against a real https server on loopback, through the real
// curl and the real wget. The suite takes a network namespace of its own, so
// that the maker's domain can point at 127.0.0.1 (a private /etc/hosts) and
// port 443 is ours; its own certificate authority is the only one trusted
// (a private /etc/ssl/certs). The "installer" is a short script that notes
// how it was run in the user's home.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/e2e/harness/harness.h"

// environ is handed to posix_spawn so the server inherits the test's environment.
extern char** environ;

namespace {

// The work folder holds the keys, certificates, hosts file, server script, log and tool folders.
// kWww holds the served files and requests.log.
constexpr const char* kWork = "/tmp/update-e2e";
constexpr const char* kWww = "/tmp/update-e2e/www";

// The built-in feed's host and path, as the program was built with them.
struct FeedAddress {
    std::string host;
    std::string path;
};

FeedAddress feed_address() {
    // The feed link the program was built with.
    std::string_view feed = VOLIMO_UPDATE_FEED;
    feed.remove_prefix(feed.find("://") + 3);
    size_t slash = feed.find('/');
    return {std::string(feed.substr(0, slash)), std::string(slash == std::string_view::npos ? "/" : feed.substr(slash))};
}

// The server keeps each path as one file of www, its slashes made "_".
std::string served_file(std::string_view path) {
    // Leading slashes are dropped and the others become "_": "/a/f.xml" is served from
    // www/a_f.xml, the same name the server script derives.
    std::string name(path.substr(path.find_first_not_of('/')));
    for (char& c : name)
        if (c == '/') c = '_';
    return fmt::format("{}/{}", kWww, name);
}

constexpr const char* kServerScript = R"PY(
import http.server, ssl, sys, os
root, cert, key, ready = sys.argv[1:5]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + " " + self.headers.get("User-Agent", "") + "\n")
        name = self.path.split("?")[0].strip("/").replace("/", "_")
        body_path = os.path.join(root, name)
        head_path = body_path + ".head"
        status, headers, length = 200, [], None
        if os.path.exists(head_path):
            for line in open(head_path):
                line = line.rstrip("\n")
                if line.startswith("status "): status = int(line[7:])
                elif line.startswith("length "): length = int(line[7:])
                elif line: headers.append(line.split(": ", 1))
        if os.path.exists(body_path): body = open(body_path, "rb").read()
        elif os.path.exists(head_path): body = b""
        else: status, body = 404, b"not here\n"
        self.send_response(status)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
open(ready, "w").close()
server.serve_forever()
)PY";

// Set by posix_spawn. TearDownTestSuite kills the server only if it was started.
pid_t server_pid = -1;

std::string path_in(std::string_view name) { return fmt::format("{}/{}", kWork, name); }

void run_root(const std::vector<std::string>& argv) {
    // On a nonzero status, the test fails with the program's path and its stderr.
    auto run = e2e::run_as(e2e::root, argv);
    ASSERT_EQ(run.status, 0) << argv[0] << ": " << run.err;
}

void loopback_up() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0) << std::strerror(errno);
    struct ifreq request{};
    // The request is zero-filled and at most IFNAMSIZ-1 bytes are copied, so the name ends with a
    // zero byte.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
    request.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
    ::close(s);
}

void make_certificates() {
    std::string host = feed_address().host;
    // A self-signed authority and a key pair for the server. The server's request carries the
    // feed's host as its name.
    run_root({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=Update test authority", "-keyout", path_in("ca.key"), "-out", path_in("ca.crt")});
    run_root({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + host, "-keyout",
              path_in("server.key"), "-out", path_in("server.csr")});
    ASSERT_TRUE(e2e::write_file(path_in("names.cnf"),
                                fmt::format("subjectAltName=DNS:{},DNS:*.{}\n", host, host)));
    run_root({"/usr/bin/openssl", "x509", "-req", "-in", path_in("server.csr"), "-CA", path_in("ca.crt"), "-CAkey",
              path_in("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path_in("names.cnf"), "-out",
              path_in("server.crt")});
}

// Only our authority is trusted and the maker's hosts are this machine,
// inside the suite's namespaces alone.
void private_names_and_trust() {
    std::string host = feed_address().host;
    ASSERT_TRUE(e2e::write_file(path_in("hosts"),
                                fmt::format("127.0.0.1 localhost {} www.{} downloads.{}\n", host, host, host)));
    // The bind mount shows that file as /etc/hosts. The tmpfs over /etc/ssl/certs hides the system
    // certificates, so the bundle written below holds only the test authority.
    ASSERT_EQ(::mount(path_in("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("update-e2e", "/etc/ssl/certs", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
        << std::strerror(errno);
    auto authority = e2e::read_file(path_in("ca.crt"));
    ASSERT_TRUE(authority);
    ASSERT_TRUE(e2e::write_file("/etc/ssl/certs/ca-certificates.crt", *authority, 0644));
}

void start_server() {
    // The script takes its www folder, certificate, key and ready file as arguments, in that
    // order.
    ASSERT_TRUE(e2e::write_file(path_in("server.py"), kServerScript));
    std::string ready = path_in("ready");
    std::vector<std::string> args{"/usr/bin/python3", path_in("server.py"), kWww, path_in("server.crt"),
                                  path_in("server.key"), ready};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null. stdout is opened on server.log first, and only then is stderr pointed at
    // it too, so both go to the log.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, path_in("server.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // posix_spawn returns its error number instead of setting errno, hence strerror(started).
    int started = ::posix_spawn(&server_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(started, 0) << std::strerror(started);
    // Up to 30 seconds for the ready file. If it does not appear, the server's log is printed.
    ASSERT_TRUE(e2e::wait_until([&] { return ::access(ready.c_str(), F_OK) == 0; }, std::chrono::seconds(30)))
        << e2e::read_file(path_in("server.log")).value_or("");
}

// A folder on PATH with only the programs named (and sh, which runs the
// installer), so a test chooses the downloader.
void tool_folder(const std::string& name, const std::vector<std::string>& tools) {
    // Each name becomes a link in a fresh folder: sh to /bin/sh, and every other tool to
    // /usr/bin/<name>. With PATH set to that folder, only those programs are found.
    std::string folder = path_in(name);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
    for (const auto& tool : tools) {
        std::string target = tool == "sh" ? "/bin/sh" : "/usr/bin/" + tool;
        ASSERT_EQ(::symlink(target.c_str(), (folder + "/" + tool).c_str()), 0) << std::strerror(errno);
    }
}

std::string sha256_of(const std::string& content) {
    std::string file = path_in("digest-input");
    EXPECT_TRUE(e2e::write_file(file, content));
    // sha256sum prints the 64 hex digits of the digest before the file name; substr keeps just
    // those.
    auto run = e2e::run_as(e2e::root, {"/usr/bin/sha256sum", file});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out.substr(0, 64);
}

std::string feed_text(std::string_view version, std::string_view edition) {
    return fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>
<QuorvaneUpdateInfo>
  <Product name="Memvane for Mac" version="9.9.9" url="https://{0}/mac">
    <Edition downloadurl="https://{0}/mac.dmg" sha256="{1}"/>
  </Product>
  <Product name="Memvane for Linux" version="{2}" minos="5.4" releaseurl="http://{0}/notes">
    {3}
  </Product>
</QuorvaneUpdateInfo>
)",
                       feed_address().host, std::string(64, '0'), version, edition);
}

std::string edition(std::string_view link, std::string_view sha256) {
    // An empty edition string leaves the Linux product with no download, as the "no edition" case
    // uses.
    return fmt::format(R"(<Edition downloadurl="{}" sha256="{}" />)", link, sha256);
}

// The installer writes this file; whether it exists tells whether the installer ran.
const std::string marker = e2e::vtest1.home + "/installer-ran";
// The folder where downloaded installers are kept, in vtest1's cache.
const std::string updates = e2e::vtest1.home + "/.cache/quorvane-memvane/updates";

constexpr const char* kDamaged = "The downloaded update is damaged or not the one the website names: try again later.";

// Parameterized by the downloader, "curl" or "wget", which picks the tool folder on PATH.
class Update : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        // The network namespace comes first, so loopback and port 443 belong to this suite. The
        // certificates must exist before the trust setup reads ca.crt and before the server loads
        // its key.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        loopback_up();
        // The work folder must not exist before the suite starts.
        ASSERT_EQ(::mkdir(kWork, 0755), 0) << std::strerror(errno);
        ASSERT_EQ(::mkdir(kWww, 0755), 0) << std::strerror(errno);
        make_certificates();
        private_names_and_trust();
        start_server();
        tool_folder("curl-only", {"curl", "sh"});
        tool_folder("wget-only", {"wget", "sh"});
        tool_folder("neither", {"sh"});
    }

    static void TearDownTestSuite() {
        if (server_pid > 0) {
            ::kill(server_pid, SIGKILL);
            ::waitpid(server_pid, nullptr, 0);
        }
    }

    void SetUp() override {
        // Each test starts with no feed, no installer, and an empty cache.
        e2e::run_as(e2e::root, {"/bin/rm", "-rf", kWww, marker, e2e::vtest1.home + "/.cache"});
        ASSERT_EQ(::mkdir(kWww, 0755), 0) << std::strerror(errno);
    }

    std::string host() const { return feed_address().host; }
    // An https link on the feed host, for example link("/dl/a.run").
    std::string link(std::string_view path) const { return fmt::format("https://{}{}", host(), path); }

    void serve(std::string_view path, std::string_view content) {
        ASSERT_TRUE(e2e::write_file(served_file(path), content));
    }
    // A head of our own: "status 302", "length 1000", "Location: ...".
    void serve_head(std::string_view path, std::string_view head) {
        // The head is read line by line: "status N", "length N" or "Header: value".
        ASSERT_TRUE(e2e::write_file(served_file(path) + ".head", head));
    }
    void serve_feed(std::string_view text) { serve(feed_address().path, text); }

    // The installer notes its name and arguments, then exits with `code`.
    std::string installer(int code = 0) {
        // printf writes $0 and then each argument on a line of its own, so the marker starts with
        // the path the installer was run from and ends with its last argument.
        return fmt::format("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$HOME/installer-ran\"\nexit {}\n", code);
    }

    e2e::Run update(std::vector<std::string> args = {}, std::string tools = "") {
        // Only the chosen tool folder is on PATH, so the test runs with curl alone, wget alone, or
        // neither.
        if (tools.empty()) tools = GetParam() + "-only";
        args.insert(args.begin(), "update");
        return e2e::volimo(e2e::vtest1, args, {.env = {"PATH=" + path_in(tools)}});
    }

    // A missing log reads as no requests.
    std::string requests() { return e2e::read_file(fmt::format("{}/requests.log", kWww)).value_or(""); }
    bool installer_ran() { return ::access(marker.c_str(), F_OK) == 0; }
};

TEST_P(Update, TheSameOrAnOlderVersionIsTheLatest) {
    for (std::string version : {"1.0.1", "1.0.1.0", "1.0.0", "0.9"}) {
        serve_feed(feed_text(version, edition(link("/dl/a.run"), std::string(64, 'a'))));
        auto run = update();
        EXPECT_EQ(run.status, 0) << version << run.err;
        EXPECT_EQ(run.out, "\u2714 Quorvane Memvane 1.0.1 is the latest version\n") << version;
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(requests().find("/dl/"), std::string::npos) << requests();
    // Requests carry the product and its version in the User-Agent.
    EXPECT_NE(requests().find("Quorvane Memvane/1.0.1"), std::string::npos) << requests();
    EXPECT_FALSE(installer_ran());
}

TEST_P(Update, CheckOnlyTellsAndFetchesNothingElse) {
    serve_feed(feed_text("2.0.0", edition(link("/dl/a.run"), std::string(64, 'a'))));
    // upgrade works like update. --check only tells, and fetches no installer.
    for (std::string word : {"update", "upgrade"}) {
        auto run = e2e::volimo(e2e::vtest1, {word, "--check"}, {.env = {"PATH=" + path_in(GetParam() + "-only")}});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, fmt::format("Quorvane Memvane 2.0.0 is available, this is 1.0.1: https://{}/notes\n", host()));
    }
    EXPECT_EQ(requests().find("/dl/"), std::string::npos) << requests();
    EXPECT_FALSE(installer_ran());
}

// The link is http on a host below the domain (fetched as https) and
// redirects, over https, to the file; the installer runs from a sealed
// copy with "--no-app"; the next run finds it in the folder and fetches
// nothing; a damaged copy in the folder is fetched again.
TEST_P(Update, DownloadsChecksAndRunsTheInstaller) {
    // The installer is served at its real path. /dl/latest.run only answers with a 302 to it.
    std::string script = installer();
    serve("/files/quorvane-memvane-2.0.0.run", script);
    serve_head("/dl/latest.run", fmt::format("status 302\nLocation: https://{}/files/quorvane-memvane-2.0.0.run\n", host()));
    serve_feed(feed_text("2.0.0", edition(fmt::format("http://www.{}/dl/latest.run", host()), sha256_of(script))));

    // What the folder held before: a download under way, one given up, an
    // older installer and a stray file.
    e2e::run_as(e2e::vtest1, {"/bin/mkdir", "-p", updates});
    // Ages are set with touch -d. After the run, the 2-hour-old part, the 0.9 installer and
    // notes.txt are gone, while the 10-minute-old part and the 4.0 installer stay.
    for (const auto& [name, age] : std::vector<std::pair<std::string, std::string>>{
             {"quorvane-memvane-3.0.run.1-0.part", "10 minutes ago"},
             {"quorvane-memvane-3.0.run.1-1.part", "2 hours ago"},
             {"quorvane-memvane-0.9.run", "1 minute ago"},
             {"quorvane-memvane-4.0.run", "5 hours ago"},
             {"notes.txt", "1 minute ago"}})
        e2e::run_as(e2e::vtest1, {"/usr/bin/touch", "-d", age, updates + "/" + name});

    auto run = update();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, fmt::format("Quorvane Memvane 2.0.0 is available, this is 1.0.1: https://{}/notes\n", host()));
    EXPECT_EQ(run.err, "");
    auto ran = e2e::read_file(marker);
    ASSERT_TRUE(ran) << "the installer did not run";
    // The installer's $0 is under /proc, not the copy kept in the cache folder, and its last
    // argument is --no-app.
    EXPECT_TRUE(ran->starts_with("/proc/")) << *ran;
    EXPECT_TRUE(ran->ends_with("\n--no-app\n")) << *ran;
    EXPECT_EQ(e2e::read_file(updates + "/quorvane-memvane-2.0.0.run"), script);
    EXPECT_EQ(e2e::names_in(updates),
              (std::vector<std::string>{"quorvane-memvane-2.0.0.run", "quorvane-memvane-3.0.run.1-0.part",
                                        "quorvane-memvane-4.0.run"}));

    ::unlink(marker.c_str());
    ::unlink(fmt::format("{}/requests.log", kWww).c_str());
    // requests.log was removed just before, so any /dl/ entry would come from this run alone. None
    // is expected: the kept copy is used.
    run = update();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(installer_ran());
    EXPECT_EQ(requests().find("/dl/"), std::string::npos) << "fetched again: " << requests();

    ::unlink(marker.c_str());
    // The kept copy no longer matches the digest. The /files/ request found in the now-cleared log
    // proves it is fetched again, and the file is replaced.
    ASSERT_TRUE(e2e::write_file(updates + "/quorvane-memvane-2.0.0.run", "#!/bin/sh\nexit 0\n"));
    run = update();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(installer_ran()) << "the damaged copy in the folder ran";
    EXPECT_NE(requests().find("/files/quorvane-memvane-2.0.0.run"), std::string::npos) << requests();
    EXPECT_EQ(e2e::read_file(updates + "/quorvane-memvane-2.0.0.run"), script);
}

TEST_P(Update, ADigestThatDoesNotMatchIsRefusedAndNothingRuns) {
    serve("/dl/a.run", installer());
    // The served installer's digest differs from the one the feed names.
    serve_feed(feed_text("2.0.0", edition(link("/dl/a.run"), sha256_of("another installer"))));
    auto run = update();
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.ends_with(fmt::format("volimo: {}\n", kDamaged))) << run.err;
    EXPECT_FALSE(installer_ran());
    // The failed download leaves nothing in the folder, which exists and is open to its owner only
    // (mode 0700).
    EXPECT_EQ(e2e::names_in(updates), std::vector<std::string>{}) << "a download that failed was kept";
    struct stat st{};
    ASSERT_EQ(::stat(updates.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_P(Update, DownloadFailuresRunNothing) {
    std::string script = installer();
    std::string digest = sha256_of(script);
    struct Case {
        std::string name;
        std::string head;
        std::string body;
        std::string message;
    };
    // "missing" has no file and gets a 404. "short" announces 100000 bytes but sends only the
    // script. "plain" redirects to http: wget gives a message of its own, while for curl only the
    // prefix is checked, before curl's own text.
    std::vector<Case> cases{
        {"missing", "", "", "Could not download the update: the server answered 404"},
        {"short", "length 100000\n", script, "Could not download the update: the answer was cut short"},
        {"plain", fmt::format("status 302\nLocation: http://{}/dl/plain-target\n", host()), "",
         GetParam() == "wget" ? "Could not download the update: the server sent the request elsewhere than over https"
                              : "Could not download the update: curl: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // /dl/plain-target is served in every case, so only the redirect to http can make "plain"
        // fail.
        if (!c.head.empty()) serve_head("/dl/" + c.name, c.head);
        if (!c.body.empty()) serve("/dl/" + c.name, c.body);
        serve("/dl/plain-target", script);
        serve_feed(feed_text("2.0.0", edition(link("/dl/" + c.name), digest)));
        auto run = update();
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("volimo: " + c.message), std::string::npos) << run.err;
        EXPECT_FALSE(installer_ran());
        // No failed download leaves a file behind.
        EXPECT_EQ(e2e::names_in(updates), std::vector<std::string>{});
    }
}

TEST_P(Update, FeedFailures) {
    std::string digest = std::string(64, 'a');
    struct Case {
        std::string name;
        std::optional<std::string> feed;
        std::string message;
    };
    // A 63-digit digest makes the feed unreadable, as does a feed with no product. A link on
    // another host gets the same message as no edition at all.
    std::vector<Case> cases{
        {"no feed", std::nullopt, "volimo: Could not look for updates: the server answered 404\n"},
        {"short digest", feed_text("2.0.0", edition(link("/dl/a.run"), std::string(63, 'a'))),
         "volimo: the update file cannot be read\n"},
        {"no product", "<QuorvaneUpdateInfo></QuorvaneUpdateInfo>", "volimo: the update file cannot be read\n"},
        {"another host", feed_text("2.0.0", edition("https://elsewhere.example/a.run", digest)),
         fmt::format("volimo: the website names no file to download, with its SHA-256, for this version: "
                     "https://{}/notes\n",
                     host())},
        {"no edition", feed_text("2.0.0", ""),
         fmt::format("volimo: the website names no file to download, with its SHA-256, for this version: "
                     "https://{}/notes\n",
                     host())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(served_file(feed_address().path).c_str());
        // The feed is removed before each case, so "no feed" meets a 404.
        if (c.feed) serve_feed(*c.feed);
        auto run = update();
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.message);
        EXPECT_FALSE(installer_ran());
    }
}

TEST_P(Update, TheInstallersOwnFailure) {
    // An installer that exits 5 makes volimo exit 1 with nothing on stderr; one killed by a signal
    // gets its own message.
    for (auto [script, status, err] : std::vector<std::tuple<std::string, int, std::string>>{
             {installer(5), 1, ""},
             {"#!/bin/sh\nkill -KILL $$\n", 1, "volimo: the installer was stopped\n"},
         }) {
        serve("/dl/a.run", script);
        serve_feed(feed_text("2.0.0", edition(link("/dl/a.run"), sha256_of(script))));
        auto run = update();
        EXPECT_EQ(run.status, status);
        EXPECT_EQ(run.err, err);
    }
}

TEST_P(Update, WithoutEitherDownloader) {
    // With only sh on PATH, no feed is even fetched.
    auto run = update({}, "neither");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: Could not look for updates: neither curl nor wget is installed, which download it\n");
}

// Each test is named after its downloader, as in Downloaders/Update.WithoutEitherDownloader/curl.
INSTANTIATE_TEST_SUITE_P(Downloaders, Update, ::testing::Values("curl", "wget"),
                         [](const auto& info) { return info.param; });

}  // namespace

E2E_MAIN()
