// The log-sum-exp arithmetic shared by the split combine and the merge of
// attention states: L = log sum_i exp(L_i), each part weighted exp(L_i - L).
#pragma once

#include <cmath>

#include "quirl_mla/platform/device_platform.h"

namespace quirl {

// A part's log-sum-exp as a term of the merge. An empty part has +inf (the final
// form of a sequence without keys) or -inf (an empty split); either contributes
// nothing. A NaN part (a NaN score) stays NaN, and so makes the merge NaN.
QUIRL_DEVICE float lse_term(float lse) { return lse == INFINITY ? -INFINITY : lse; }

// log(sum) + max over the terms, +inf (the empty form) when no part holds a key;
// `max` is the largest term, or 0 when every term is -inf. A NaN sum gives NaN.
QUIRL_DEVICE float merged_lse(float max, float sum) { return sum == 0.0f ? INFINITY : dev::logf_full(sum) + max; }

}  // namespace quirl
