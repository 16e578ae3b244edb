// The merge of attention states over disjoint key sets: parts (out_i, lse_i)
// of one set of query rows, each attended over its own keys, into the caller's
// (out, lse), as if the rows had attended every part's keys at once.
#pragma once

#include <ATen/ATen.h>

#include <vector>

// outs[i]: [*rows, head_dim] in bfloat16, float16 or float32 (each part its
// own), rows given by one to three dimensions; lses[i]: float32 in the decode
// operators' log-sum-exp layout of those rows, the head dimension (the last row
// dimension) before the position dimension: rows [r] -> [r], [t, h] -> [h, t],
// [b, s, h] -> [b, h, s]. An empty part's lse is +inf or -inf. Writes out
// (outs[0]'s shape, any of the three dtypes: float32 arithmetic rounded once to
// it) and lse (lses[0]'s shape); a row that no part holds a key of gets a zero
// output and lse +inf. out may be one of the outs and lse one of the lses (the
// same view); any other shared byte among them and the parts is refused.
void mla_merge_states(const std::vector<at::Tensor> &outs, const std::vector<at::Tensor> &lses, const at::Tensor &out,
                      const at::Tensor &lse);
