#include "quirl_mla/buffer_overlap.h"

#include <c10/util/SmallVector.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace quirl::host {

namespace {
constexpr int kMaxDims = 8;

// The bytes a view reaches: an element of span[dims] bytes at start plus every
// sum of index x step, over the dimensions of more than one index and a nonzero
// stride, outermost (largest step) first; span[k] runs from the first byte to
// past the last of the part that dimensions k.. reach. Nested: every step is at
// least the span within it, so the parts of one index never interleave with
// those of the next (true of any slicing, narrowing or permutation of a
// contiguous tensor). A view that is not is taken as its whole span.
struct ByteView {
    const char *name;
    int64_t start;
    int dims = 0;
    bool nested = true;
    int64_t size[kMaxDims];
    int64_t step[kMaxDims];
    int64_t span[kMaxDims + 1];
};

ByteView byte_view(const at::Tensor &t, const char *name) {
    ByteView v;
    v.name = name;
    v.start = static_cast<int64_t>(reinterpret_cast<intptr_t>(t.const_data_ptr()));
    const int64_t element = t.element_size();
    const at::IntArrayRef sizes = t.sizes(), strides = t.strides();
    for (size_t d = 0; d < sizes.size(); ++d) {
        if (sizes[d] == 1 || strides[d] == 0) continue;
        if (v.dims == kMaxDims) {
            v.nested = false;
            break;
        }
        // Insertion by step, largest first.
        int k = v.dims++;
        for (; k > 0 && v.step[k - 1] < strides[d] * element; --k) {
            v.size[k] = v.size[k - 1];
            v.step[k] = v.step[k - 1];
        }
        v.size[k] = sizes[d];
        v.step[k] = strides[d] * element;
    }
    if (!v.nested) {  // the span of every dimension
        int64_t last = 0;
        for (size_t d = 0; d < sizes.size(); ++d) last += (sizes[d] - 1) * strides[d] * element;
        v.dims = 0;
        v.span[0] = last + element;
        return v;
    }
    v.span[v.dims] = element;
    for (int k = v.dims - 1; k >= 0; --k) {
        v.span[k] = (v.size[k] - 1) * v.step[k] + v.span[k + 1];
        v.nested = v.nested && v.step[k] >= v.span[k + 1];
    }
    if (!v.nested) v.dims = 0;  // then span[0] stands for every byte
    return v;
}

// Whether the part of `v` that dimensions k.. reach from `base` has a byte in [lo, hi).
bool reaches(const ByteView &v, int k, int64_t base, int64_t lo, int64_t hi) {
    const int64_t end = base + v.span[k];
    if (end <= lo || base >= hi) return false;
    if (k == v.dims || (base >= lo && end <= hi)) return true;  // one element, or a part wholly inside
    const int64_t step = v.step[k], inner = v.span[k + 1];
    // The indices whose parts [base + i step, + inner) meet the range.
    const int64_t first = std::max<int64_t>(0, (lo - base - inner + step) / step);
    const int64_t last = std::min(v.size[k] - 1, (hi - 1 - base) / step);
    if (first > last) return false;
    if (last - first >= 2) return true;  // the parts between lie wholly inside
    return reaches(v, k + 1, base + first * step, lo, hi) || (last > first && reaches(v, k + 1, base + last * step, lo, hi));
}

bool overlap(const ByteView &written, const ByteView &other) {
    return reaches(other, 0, other.start, written.start, written.start + written.span[0]);
}

c10::SmallVector<ByteView, 8> views_of(std::initializer_list<NamedTensor> tensors) {
    c10::SmallVector<ByteView, 8> views;
    for (const NamedTensor &t : tensors)
        if (t.tensor.defined() && t.tensor.numel() > 0) views.push_back(byte_view(t.tensor, t.name));
    return views;
}

[[noreturn]] void refuse(const ByteView &written, const ByteView &other, std::initializer_list<NamedTensor> all_written) {
    std::string names;
    for (size_t i = 0; i < all_written.size(); ++i)
        names += std::string(i == 0 ? "" : i + 1 == all_written.size() ? " and " : ", ") + all_written.begin()[i].name;
    TORCH_CHECK(false, written.name, " overlaps ", other.name, " in memory; ", names,
                " must not share a byte with each other or with a tensor the call reads, since the kernels write them while "
                "they read the others");
}
}  // namespace

bool bytes_meet(const at::Tensor &written, const at::Tensor &other) {
    if (!written.defined() || !other.defined() || written.numel() == 0 || other.numel() == 0) return false;
    return overlap(byte_view(written, ""), byte_view(other, ""));
}

void check_no_overlap(std::initializer_list<NamedTensor> written, std::initializer_list<NamedTensor> read) {
    const c10::SmallVector<ByteView, 8> w = views_of(written);
    if (w.empty()) return;
    const c10::SmallVector<ByteView, 8> r = views_of(read);
    for (size_t i = 0; i < w.size(); ++i) {
        for (size_t j = i + 1; j < w.size(); ++j)
            if (overlap(w[i], w[j])) refuse(w[j], w[i], written);
        for (const ByteView &other : r)
            if (overlap(w[i], other)) refuse(w[i], other, written);
    }
}

}  // namespace quirl::host
