// Shell completion end to end: the printed scripts sourced into real bash,
// zsh and fish, driven as each shell drives completion, with the disk names
// coming from the real daemon.
#include <algorithm>
#include <filesystem>
#include <sys/mount.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::root;
using e2e::vtest1;
using e2e::vtest2;
using Words = std::vector<std::string>;

// Names bash must quote in every way it can: a space, a single quote, and
// the characters special inside double quotes.
const std::string spaced = "My Disk";
const std::string apostrophe = "it's";
const std::string awkward = "Q\"$x`\\!";

Words lines_of(const std::string& out) {
    Words lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

Words sorted(Words words) {
    std::ranges::sort(words);
    return words;
}

e2e::RunOptions shell_options() {
    e2e::RunOptions options;
    options.env = {"PATH=/run/e2e/bin:/usr/bin:/bin"};
    options.limit = std::chrono::seconds(60);
    return options;
}

e2e::Run shell(const Words& argv) {
    auto run = e2e::run_as(vtest1, argv, shell_options());
    EXPECT_EQ(run.status, 0) << argv.back() << ": " << run.err;
    return run;
}

// bash as readline calls a completion function: the line up to the cursor
// in COMP_LINE and COMP_POINT, its words in COMP_WORDS. COMPREPLY, a line each.
const char* bash_driver = R"sh(
eval "$(volimo completion bash)" || exit 3
COMP_LINE=$1
COMP_POINT=${#1}
read -ra COMP_WORDS <<< "$1"
[[ $1 == *' ' ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
_volimo volimo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
for reply in "${COMPREPLY[@]}"; do printf '%s\n' "$reply"; done
)sh";

Words bash_completes(const std::string& line) { return lines_of(shell({"/bin/bash", "-c", bash_driver, "bash", line}).out); }

// What bash reads back from `word` as one word of a command.
std::string bash_reads(const std::string& word) {
    return shell({"/bin/bash", "-c", "eval \"set -- $1\" && printf '%s' \"$1\"", "bash", word}).out;
}

// zsh with the completion system's builtins standing in: each prints how it
// was called, so the script's choices can be seen.
const char* zsh_stubs = R"sh(
compadd() { print -r -- "compadd $*" }
_files() { print -r -- "_files" }
compdef() { print -r -- "compdef $*" }
)sh";

Words zsh_completes(const std::string& line) {
    std::string script = std::string(zsh_stubs) + R"sh(
eval "$(volimo completion zsh)" || exit 3
LBUFFER=$1
_volimo
)sh";
    return lines_of(shell({"/usr/bin/zsh", "-f", "-c", script, "zsh", line}).out);
}

Words fish_completes(const std::string& line) {
    std::string script = "volimo completion fish | source; complete -C $argv[1]";
    auto run = shell({"/usr/bin/fish", "--no-config", "-c", script, line});
    Words found;
    // fish sorts the candidates its own way; one with a description has it
    // after a tab.
    for (const std::string& text : lines_of(run.out)) found.push_back(text.substr(0, text.find('\t')));
    return found;
}

class Completion : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(e2e::volimod().ensure());
        for (const std::string& name : {spaced, apostrophe, awkward}) make(vtest1, name);
        make(vtest2, "Other");
        auto run = e2e::volimo(vtest1, {"create", "-s", "16M", "-n", "Boot", "--startup"});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(e2e::run_as(vtest1, {"/bin/mkdir", "-p", vtest1.home + "/.config/Code/Cache"}).status, 0);
    }

    static void TearDownTestSuite() {
        e2e::remove_every_disk();
        for (const std::string& name : e2e::names_in(vtest1.home)) std::filesystem::remove_all(vtest1.home + "/" + name);
    }

    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }

    static void make(const e2e::User& user, const std::string& name) {
        auto run = e2e::volimo(user, {"create", "-s", "16M", "-n", name, "--access", "me"});
        ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    }

    // vtest1's disks in the daemon's order, the startup disk's among them.
    static Words own_disks() {
        Words names;
        for (const Disk& disk : e2e::status_of(vtest1).disks)
            if (disk.owner == vtest1.uid) names.push_back(disk.name);
        return names;
    }
};

TEST_F(Completion, BashScriptRegistersItselfWithFileNamesAsFallback) {
    auto run = shell({"/bin/bash", "-c", "eval \"$(volimo completion bash)\" && complete -p volimo"});
    EXPECT_EQ(run.out, "complete -o default -F _volimo volimo\n");
    EXPECT_TRUE(e2e::volimo(vtest1, {"completion", "zsh"}).out.starts_with("#compdef volimo\n"));
    auto fish = shell({"/usr/bin/fish", "--no-config", "-c", "volimo completion fish | source; complete -c volimo"});
    EXPECT_NE(fish.out.find("__volimo_complete"), std::string::npos) << fish.out;
    auto wrong = e2e::volimo(vtest1, {"completion", "tcsh"});
    EXPECT_EQ(wrong.status, 64);
    EXPECT_EQ(wrong.err.substr(0, wrong.err.find('\n')), "volimo: completion bash|zsh|fish");
}

TEST_F(Completion, BashCommandsOptionsAndValues) {
    EXPECT_EQ(bash_completes("volimo ej"), Words{"eject"});
    EXPECT_EQ(bash_completes("volimo EJ"), Words{"eject"});
    EXPECT_EQ(bash_completes("FOO=1 volimo st"), (Words{"status", "startup"}));
    EXPECT_EQ(bash_completes("ls; volimo li"), Words{"list"});
    EXPECT_EQ(bash_completes("volimo create -s "), (Words{"512M", "1G", "2G", "4G", "8G"}));
    EXPECT_EQ(bash_completes("volimo create --seed "), Words{});
    EXPECT_EQ(bash_completes("volimo create -t D"), Words{"Developer"});
    EXPECT_EQ(bash_completes("volimo create --keep"), Words{"--keep-files"});
    EXPECT_EQ(bash_completes("volimo erase My\\ Disk "), Words{"--yes"});
}

TEST_F(Completion, BashOffersTheUsersOwnDisks) {
    Words want = own_disks();
    ASSERT_EQ(want.size(), 4u);
    want.insert(want.end(), {"--all", "--force"});
    Words got = bash_completes("volimo eject ");
    // Replies are quoted for the line; read back they are the names.
    for (std::string& reply : got) reply = bash_reads(reply);
    EXPECT_EQ(got, want);
    EXPECT_EQ(bash_completes("volimo startup remove "), Words{"Boot"});
    EXPECT_EQ(bash_completes("volimo startup create "), Words{});
    EXPECT_EQ(bash_completes("volimo eject Oth"), Words{});
}

TEST_F(Completion, BashQuotesEachNameAsItsWordBegan) {
    EXPECT_EQ(bash_completes("volimo eject My"), Words{"My\\ Disk"});
    EXPECT_EQ(bash_completes("volimo eject \"My"), Words{"My Disk"});
    EXPECT_EQ(bash_completes("volimo eject 'My"), Words{"My Disk"});
    for (const std::string& name : {spaced, apostrophe, awkward}) {
        for (std::string opener : {"", "'", "\""}) {
            std::string typed = opener + name.substr(0, 1);
            Words got = bash_completes("volimo eject " + typed);
            ASSERT_EQ(got.size(), 1u) << typed;
            // readline puts the reply after the opening quote and closes the
            // quote, unless the reply already ends with it.
            std::string word = opener + got[0];
            if (!opener.empty() && !word.ends_with(opener)) word += opener;
            EXPECT_EQ(bash_reads(word), name) << typed << " became " << word;
        }
    }
}

// An interactive bash on a terminal: Tab goes through readline itself, and
// each completed line is then run with printf in front, so what readline
// made of the replies is seen word by word.
TEST_F(Completion, InteractiveBashTypesTheNames) {
    e2e::RunOptions options = shell_options();
    options.env.insert(options.env.end(), {"HISTFILE=/dev/null", "TERM=dumb", "INPUTRC=/dev/null"});
    options.tty = true;
    options.limit = std::chrono::seconds(30);
    std::string show = "\x01printf '[%s]' \n";  // to the line's start, printf before it, run
    options.tty_script = {
        // The prompt is set in two pieces so the echo of this line cannot match it.
        {"$ ", "eval \"$(volimo completion bash)\"; PS1='G''O> '\n"},
        {"GO> ", "volimo eject \"My\t"},
        {"Disk", show},
        {"[My Disk]", "volimo eject 'i\t"},
        {"s'", show},
        {"[it's]", "volimo eject Q\t"},
        {"!", show},
        {"[" + awkward + "]", "volimo load /ru\t"},
        {"un/", show},
        {"[/run/]", "exit\n"},
    };
    auto run = e2e::run_as(vtest1, {"/bin/bash", "-c", "exec /bin/bash --norc --noprofile -i </dev/tty >/dev/tty 2>&1"},
                           options);
    EXPECT_FALSE(run.timed_out) << run.tty;
    for (std::string shown : {"[volimo][eject][My Disk]", "[volimo][eject][it's]", "[volimo][load][/run/]"})
        EXPECT_NE(run.tty.find(shown), std::string::npos) << shown << " in " << run.tty;
    EXPECT_NE(run.tty.find("[volimo][eject][" + awkward + "]"), std::string::npos) << run.tty;
}

TEST_F(Completion, BashReplacesOnlyWhatFollowsAWordBreak) {
    EXPECT_EQ(bash_completes("volimo redirect add My\\ Disk app:"), Words{"Code"});
    EXPECT_EQ(bash_completes("volimo redirect add My\\ Disk nu"), (Words{"nuget", "nuget-http"}));
    EXPECT_EQ(bash_completes("volimo create --redirect ~/"), Words{});
}

TEST_F(Completion, WithTheDaemonStoppedOnlyOptions) {
    ASSERT_EQ(e2e::volimod().stop(), 0);
    EXPECT_EQ(bash_completes("volimo eject "), (Words{"--all", "--force"}));
    EXPECT_EQ(fish_completes("volimo eject -"), (Words{"--all", "--force"}));
    ASSERT_TRUE(e2e::volimod().start());
    EXPECT_EQ(bash_completes("volimo eject My"), Words{"My\\ Disk"});
}

TEST_F(Completion, ZshAddsOneAsTypedSeveralInEitherCaseNoneAsFiles) {
    EXPECT_EQ(zsh_completes("volimo EJ"), (Words{"compdef _volimo volimo", "compadd -U -- eject"}));
    EXPECT_EQ(zsh_completes("volimo st"),
              (Words{"compdef _volimo volimo", "compadd -M m:{[:lower:][:upper:]}={[:upper:][:lower:]} -- status startup"}));
    EXPECT_EQ(zsh_completes("volimo eject \"My"), (Words{"compdef _volimo volimo", "compadd -U -- My Disk"}));
    EXPECT_EQ(zsh_completes("volimo create --seed "), (Words{"compdef _volimo volimo", "_files"}));
}

// An interactive zsh with its completion system: a name with a space is
// escaped by zsh, a word in other letter case replaced, and with no
// candidate zsh's own file names come.
TEST_F(Completion, InteractiveZshTypesTheNames) {
    e2e::RunOptions options = shell_options();
    options.env.insert(options.env.end(), {"TERM=dumb", "PS1=%# "});
    options.tty = true;
    options.limit = std::chrono::seconds(30);
    // printf before the line and a full stop after it: zsh's prompt may
    // follow the output on the same line.
    std::string show = "\x01printf '[%s]' \x05; echo .\n";
    options.tty_script = {
        {"% ", "autoload -Uz compinit && compinit -u -D && eval \"$(volimo completion zsh)\" && PS1='G''O> '\n"},
        {"GO> ", "volimo eject My\t"},
        {"Disk", show},
        {"[My Disk].", "volimo EJ\t"},
        {"eject", show},
        {"[eject].", "volimo load /ru\t"},
        {"un/", show},
        // The whole line shown first: what is typed next would be echoed
        // into it.
        {"[/run].", "exit\n"},
    };
    auto run = e2e::run_as(vtest1, {"/usr/bin/zsh", "-f", "-c", "exec /usr/bin/zsh -f -i </dev/tty >/dev/tty 2>&1"},
                           options);
    EXPECT_FALSE(run.timed_out) << run.tty;
    // zsh takes the slash after a completed folder away when the line goes on.
    for (std::string shown : {"[volimo][eject][My Disk].", "[volimo][eject].", "[volimo][load][/run]."})
        EXPECT_NE(run.tty.find(shown), std::string::npos) << shown << " in " << run.tty;
}

TEST_F(Completion, ZshScriptAsAnAutoloadedCompletionFunction) {
    std::string folder = vtest1.home + "/zfunc";
    std::string script = std::string(zsh_stubs) + R"sh(
mkdir -p "$2" && volimo completion zsh > "$2/_volimo" || exit 3
fpath=("$2" $fpath)
autoload -Uz _volimo
LBUFFER=$1
_volimo
LBUFFER="volimo eject --f"
_volimo
)sh";
    auto run = shell({"/usr/bin/zsh", "-f", "-c", script, "zsh", "volimo li", folder});
    EXPECT_EQ(lines_of(run.out), (Words{"compadd -U -- list", "compadd -U -- --force"}));
}

TEST_F(Completion, FishCompletesWithTheProgramsWords) {
    EXPECT_EQ(fish_completes("volimo ej"), Words{"eject"});
    EXPECT_EQ(sorted(fish_completes("FOO=1 volimo st")), sorted({"status", "startup"}));
    EXPECT_EQ(sorted(fish_completes("volimo create -s ")), sorted({"512M", "1G", "2G", "4G", "8G"}));
    Words want = own_disks();
    want.insert(want.end(), {"--all", "--force"});
    EXPECT_EQ(sorted(fish_completes("volimo eject ")), sorted(want));
    EXPECT_EQ(fish_completes("volimo redirect add 'My Disk' app:"), Words{"app:Code"});
}

TEST_F(Completion, FishFallsBackToFileNames) {
    ASSERT_TRUE(e2e::write_file(vtest1.home + "/notes.txt", "x"));
    EXPECT_EQ(fish_completes("volimo create --seed not"), Words{"notes.txt"});
    EXPECT_EQ(fish_completes("volimo load not"), Words{"notes.txt"});
}

}  // namespace

E2E_MAIN()
