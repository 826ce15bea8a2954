/*
 * Sets glibc's arena cap through mallopt, leaving malloc alone when the environment already tunes
 * it or glibc is absent.
 */
#include "util/malloc_arenas.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vex {

void limitMallocArenas() {
#if defined(__GLIBC__)
    if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES")) return;
    mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace vex
