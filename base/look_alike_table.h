// The generated data of base/look_alike.h (scripts/generate-look-alikes),
// each table sorted by its first member.
#pragma once

#include <cstddef>

namespace base {

// A precomposed character and its full canonical decomposition (0 ends it).
struct Decomposition {
    char32_t from;
    char32_t to[3];
};

// A character and the one it is mistaken for.
struct Prototype {
    char32_t from;
    char32_t to;
};

extern const Decomposition decompositions[];
extern const size_t decomposition_count;
extern const Prototype prototypes[];
extern const size_t prototype_count;

}  // namespace base
