// The destinations of a call must be memory of their own: the kernels write
// out, lse and the workspace while they read the inputs, in no order a caller
// can rely on, so a shared byte gives a wrong result or a changed input.
#pragma once

#include <ATen/ATen.h>

#include <initializer_list>

namespace quirl::host {

// A tensor of the call by the name its errors use; undefined when not given.
struct NamedTensor {
    const at::Tensor &tensor;
    const char *name;
};

// No byte that one of `written` covers is a byte of another of `written` or of
// one of `read`. Bytes are compared by address, whatever storage holds them,
// and only the bytes a view reaches count: rows of one storage, or columns of
// one row, that do not meet are accepted. A written tensor is taken as the span
// from its first to its last byte (the front-ends require them contiguous).
void check_no_overlap(std::initializer_list<NamedTensor> written, std::initializer_list<NamedTensor> read);

// The test check_no_overlap makes of one pair: whether a byte `other` reaches
// lies in the span of `written`. False when either is undefined or empty.
bool bytes_meet(const at::Tensor &written, const at::Tensor &other);

}  // namespace quirl::host
