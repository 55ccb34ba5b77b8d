#pragma once

// A property check for fuzz targets: unlike assert it stays on in every build,
// and it names the failed property before aborting so libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

#define FUZZ_MUST(cond)                                                                \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)
