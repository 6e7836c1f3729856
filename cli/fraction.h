// The fraction line of long work whose size is known (`save` to a file,
// `load`): "\r{label} {percent}%" on standard error, only when standard
// error has colour, and only when the whole percentage changes. The line is
// cleared once the work ends, so the outcome is printed on a clean line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

// The whole percentage of `done` in `total`, never above 100; work of
// nothing is all done.
unsigned whole_percent(uint64_t done, uint64_t total);

class Fraction {
public:
    explicit Fraction(std::string label);
    ~Fraction();
    Fraction(const Fraction&) = delete;
    Fraction& operator=(const Fraction&) = delete;

    void show(unsigned percent);
    // Clears the line if anything was drawn; show() draws it anew.
    void end();

private:
    std::string label_;
    std::optional<unsigned> shown_;
};

}  // namespace cli
