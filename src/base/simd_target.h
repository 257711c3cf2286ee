// A region of a source file compiled for a chosen instruction set, for the
// variants that run-time dispatch picks between:
//
//   #include <cstddef>                 // library headers first: no inline
//   #include "src/base/simd_target.h"  // library code is built for the set
//   RUVONEX_TARGET_BEGIN("avx2,fma")
//   #include <immintrin.h>
//   ... functions ...
//   RUVONEX_TARGET_END
//
// Every function defined between the two takes the target features, under
// gcc and clang alike (clang ignores gcc's target pragma).
#pragma once

#define RUVONEX_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define RUVONEX_TARGET_BEGIN(features) \
  RUVONEX_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define RUVONEX_TARGET_END RUVONEX_PRAGMA(clang attribute pop)
#else
#define RUVONEX_TARGET_BEGIN(features) \
  RUVONEX_PRAGMA(GCC push_options)     \
  RUVONEX_PRAGMA(GCC target(features))
#define RUVONEX_TARGET_END RUVONEX_PRAGMA(GCC pop_options)
#endif
