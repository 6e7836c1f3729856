// Times whole commands from spawn to exit, taking turns: run i of every
// command comes before run i+1 of any, so a machine that slows down or speeds
// up during the measurement weighs on all of them alike (hyperfine times one
// command's runs, then the next's, and on a shared machine the ratio of two
// medians then moves by a third between runs).
//   bench_start_times <runs> <command> [-- <command>]...
// Prints one line per command: its median and 90th percentile in
// milliseconds. Output of the commands goes to /dev/null.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

using Command = std::vector<char*>;

std::vector<Command> commands_of(int argc, char** argv) {
    std::vector<Command> commands(1);
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            commands.emplace_back();
            continue;
        }
        commands.back().push_back(argv[i]);
    }
    for (auto& command : commands) command.push_back(nullptr);
    return commands;
}

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Milliseconds from spawn to the end of the wait; negative when it failed.
double run_once(Command& command, posix_spawn_file_actions_t* quiet) {
    double start = now_ms();
    pid_t pid = 0;
    if (posix_spawnp(&pid, command[0], quiet, nullptr, command.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return now_ms() - start;
}

double percentile(std::vector<double> times, double p) {
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, std::size_t(p * double(times.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fmt::print(stderr, "usage: {} <runs> <command> [-- <command>]...\n", argv[0]), 2;
    int runs = std::atoi(argv[1]);
    auto commands = commands_of(argc, argv);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::vector<double>> times(commands.size());
    for (int warm = 0; warm < 20; ++warm)
        for (auto& command : commands) run_once(command, &quiet);
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            double ms = run_once(commands[i], &quiet);
            if (ms < 0) return fmt::print(stderr, "{} failed\n", commands[i][0]), 1;
            times[i].push_back(ms);
        }
    }
    for (std::size_t i = 0; i < commands.size(); ++i)
        fmt::print("{:.3f} {:.3f}\n", percentile(times[i], 0.5), percentile(times[i], 0.9));
}
