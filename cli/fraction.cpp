#include "cli/fraction.h"

#include <fmt/format.h>

#include "cli/colour.h"
#include "cli/output.h"

namespace cli {

unsigned whole_percent(uint64_t done, uint64_t total) {
    if (total == 0 || done >= total) return 100;
    // In long double: a product of two 64-bit figures may not fit.
    return static_cast<unsigned>(static_cast<long double>(done) * 100 / static_cast<long double>(total));
}

Fraction::Fraction(std::string label) : label_(shown(label)) {}

Fraction::~Fraction() { end(); }

void Fraction::show(unsigned percent) {
    if (!colour().err || shown_ == percent) return;
    write_err(fmt::format("\r{} {}%", label_, percent));
    shown_ = percent;
}

void Fraction::end() {
    if (shown_) write_err("\r\x1b[2K");
    shown_.reset();
}

}  // namespace cli
