// The command-line parser over arbitrary argument vectors: the input split at
// NUL bytes, as the kernel hands arguments over. Every input must parse to a
// command or a usage message, never crash; sizes are fed to parse_size too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) args.emplace_back();
        else args.back().push_back(static_cast<char>(data[i]));
    }
    auto command = cli::parse(args);
    if (!command && command.error().message.empty()) __builtin_trap();
    for (const std::string& arg : args) {
        auto bytes = cli::parse_size(arg);
        if (bytes && *bytes == 0) __builtin_trap();
    }
    return 0;
}
