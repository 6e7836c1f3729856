#include <array>

#include <fmt/format.h>

#include "protocol/problem.h"

namespace protocol {

std::string size_text(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
    // The unit is chosen on the exact quotient, before rounding, so 1023.999
    // KB shows as "1024 KB" rather than moving up to MB.
    size_t unit = 0;
    while (unit + 1 < kUnits.size() && bytes >= (uint64_t{1} << (10 * (unit + 2)))) ++unit;
    double quotient = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << (10 * (unit + 1)));
    int decimals = quotient >= 100 ? 0 : quotient >= 10 ? 1 : 2;
    std::string number = fmt::format("{:.{}f}", quotient, decimals);
    if (number.find('.') != std::string::npos) {
        number.erase(number.find_last_not_of('0') + 1);
        if (number.back() == '.') number.pop_back();
    }
    return fmt::format("{} {}", number, kUnits[unit]);
}

}  // namespace protocol
