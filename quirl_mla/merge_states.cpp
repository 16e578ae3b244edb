/*
 * Checks the parts and destinations of a merge, describes them in one Mla_merge_params record and
 * runs the kernel instance for out's dtype. outs[0] is the reference: the other parts must match
 * its shape, strides and device, so a single set of strides serves them all. Rows of one to three
 * dimensions are brought to three, aligned at the last, and the log-sum-exp strides are permuted
 * into the same order. All checks come before the record is filled, since it carries only raw
 * pointers, strides and sizes.
 */
#include "quirl_mla/merge_states.h"

#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include <ATen/MemoryOverlap.h>
#include <cutlass/numeric_types.h>

#include "quirl_mla/buffer_overlap.h"
#include "quirl_mla/platform/framework_device.h"
#include "quirl_mla/quirl_fwd_mla.h"
#include "quirl_mla/quirl_mla_params.h"

namespace {
bool is_merge_element(at::ScalarType t) { return t == at::kBFloat16 || t == at::kHalf || t == at::kFloat; }

// bfloat16 is the fallback, so the type must have passed is_merge_element first.
int8_t merge_element(at::ScalarType t) {
    return t == at::kFloat ? kMergeF32 : t == at::kHalf ? kMergeF16 : kMergeBf16;
}

// Rows are read and written four elements at a time.
bool rows_on_4_elements(const at::Tensor &t) {
    // The boundary in bytes depends on the dtype: 8 for the 16-bit types, 16 for float32.
    const int64_t unit = 4 * t.element_size();
    bool ok = reinterpret_cast<uintptr_t>(t.data_ptr()) % unit == 0 && t.stride(-1) == 1;
    // A dimension of size 1 is exempt because its stride is never stepped over.
    for (int64_t d = 0; d + 1 < t.dim(); ++d) ok = ok && (t.size(d) == 1 || t.stride(d) * t.element_size() % unit == 0);
    return ok;
}

void check_on_device_of(const at::Tensor &t, const std::string &name, const at::Tensor &o0) {
    TORCH_CHECK(t.device() == o0.device(), name, " is on ", t.device(), " but outs[0] is on ", o0.device(),
                "; every tensor of the merge must be on outs[0]'s device");
}

// The same elements: the merge may write a part's own rows in place.
bool same_view(const at::Tensor &a, const at::Tensor &b) {
    // Strides count too: with the same address and shape but transposed strides, writing one row
    // could overwrite another that is still to be read.
    return a.data_ptr() == b.data_ptr() && a.scalar_type() == b.scalar_type() && a.sizes() == b.sizes() && a.strides() == b.strides();
}

// out and lse share no byte with each other or with a part, unless they are
// one of the parts exactly; and neither writes one element twice.
void check_destinations(const std::vector<at::Tensor> &outs, const std::vector<at::Tensor> &lses, const at::Tensor &out,
                        const at::Tensor &lse) {
    const char *rule = "; out and lse must not share a byte with each other or with a part, except that out may be one of "
                       "the outs and lse one of the lses, the same view (a merge in place)";
    // An expanded dimension (stride 0, size above 1) is the typical case refused here.
    for (const auto &[t, name] : {std::pair<const at::Tensor &, const char *>{out, "out"}, {lse, "lse"}})
        TORCH_CHECK(at::has_internal_overlap(t) != at::MemOverlap::Yes, name,
                    " has elements that share memory (strides ", t.strides(), "), but each of its elements is written once");
    TORCH_CHECK(!quirl::host::bytes_meet(out, lse) && !quirl::host::bytes_meet(lse, out), "lse overlaps out in memory", rule);
    for (size_t i = 0; i < outs.size(); ++i) {
        // The exact view is accepted before the byte test, which it would fail. The exception
        // pairs like with like: out against an lse, or lse against an out, has none.
        TORCH_CHECK(same_view(out, outs[i]) || !quirl::host::bytes_meet(out, outs[i]), "out overlaps outs[", i, "] in memory", rule);
        TORCH_CHECK(!quirl::host::bytes_meet(out, lses[i]), "out overlaps lses[", i, "] in memory", rule);
        TORCH_CHECK(same_view(lse, lses[i]) || !quirl::host::bytes_meet(lse, lses[i]), "lse overlaps lses[", i, "] in memory", rule);
        TORCH_CHECK(!quirl::host::bytes_meet(lse, outs[i]), "lse overlaps outs[", i, "] in memory", rule);
    }
}

// The strides of the three logical row dimensions (i0, i1, i2) of an output
// tensor [*rows, head_dim], the missing leading ones of size 1.
void out_strides(const at::Tensor &t, int64_t (&stride)[3]) {
    const int64_t k = t.dim() - 1;
    // For a tensor [t, h, head_dim], k is 2 and the result is {0, stride(0), stride(1)}. A missing
    // dimension has only index 0, so its stride of 0 adds nothing.
    for (int64_t d = 0; d < 3; ++d) stride[d] = d < 3 - k ? 0 : t.stride(d - (3 - k));
}

// The same for a log-sum-exp tensor, whose dimensions are the rows' with the head before the position.
void lse_strides(const at::Tensor &t, int64_t (&stride)[3]) {
    const int64_t k = t.dim();
    stride[0] = stride[1] = stride[2] = 0;
    if (k == 1) {
        stride[2] = t.stride(0);
    } else if (k == 2) {  // [h, t] of rows [t, h]
        // A contiguous lse of shape [8, 5] has strides (5, 1) and yields {0, 1, 5}: position 2 of
        // head 3 lies at 2 * 1 + 3 * 5 = 17.
        stride[1] = t.stride(1);
        stride[2] = t.stride(0);
    } else {  // [b, h, s] of rows [b, s, h]
        stride[0] = t.stride(0);
        stride[1] = t.stride(2);
        stride[2] = t.stride(1);
    }
}

// Must apply the same permutation as lse_strides. Rows of one dimension keep their shape.
std::vector<int64_t> lse_shape_of(at::IntArrayRef rows) {
    if (rows.size() == 2) return {rows[1], rows[0]};
    if (rows.size() == 3) return {rows[0], rows[2], rows[1]};
    return rows.vec();
}
}  // namespace

void mla_merge_states(const std::vector<at::Tensor> &outs, const std::vector<at::Tensor> &lses, const at::Tensor &out,
                      const at::Tensor &lse) {
    // Comes first because outs[0] is read right below; the equal counts checked next let the loop
    // index lses by the same i.
    TORCH_CHECK(!outs.empty() && outs.size() <= size_t(MaxMergeParts), "merge_attention_states takes 1 to ", MaxMergeParts,
                " parts, got ", outs.size());
    TORCH_CHECK(lses.size() == outs.size(), "merge_attention_states needs one lse per out, got ", outs.size(), " outs and ",
                lses.size(), " lses");
    const at::Tensor &o0 = outs[0];
    TORCH_CHECK(o0.dim() >= 2 && o0.dim() <= 4, "each out must have 2 to 4 dimensions (one to three row dimensions, then the "
                "channels), but outs[0] has shape ", o0.sizes());
    TORCH_CHECK(quirl::framework::on_device(o0), "outs[0] must be on CUDA");
    const at::IntArrayRef rows = o0.sizes().slice(0, o0.dim() - 1);
    const std::vector<int64_t> lse_shape = lse_shape_of(rows);
    const int64_t head_dim = o0.size(-1);
    // Rows are handled four elements at a time, with no remainder.
    TORCH_CHECK(head_dim > 0 && head_dim % 4 == 0, "the channels of out must be a positive multiple of 4, got ", head_dim);
    for (size_t i = 0; i < outs.size(); ++i) {
        const at::Tensor &o = outs[i], &l = lses[i];
        TORCH_CHECK(is_merge_element(o.scalar_type()), "each out part must be bfloat16, float16 or float32, but outs[", i, "] is ",
                    o.scalar_type());
        TORCH_CHECK(o.sizes() == o0.sizes(), "outs[", i, "] must have outs[0]'s shape ", o0.sizes(), ", but it has ", o.sizes());
        // The record has one parts_o_stride for all parts. Strides count elements, not bytes, so
        // parts of different dtypes can still share it.
        TORCH_CHECK(o.strides() == o0.strides(), "outs[", i, "] must have outs[0]'s strides ", o0.strides(), ", but it has ",
                    o.strides());
        TORCH_CHECK(l.sizes() == at::IntArrayRef(lse_shape), "lses[", i, "] must have shape ", at::IntArrayRef(lse_shape),
                    " (the log-sum-exp layout of rows ", rows, ": heads before positions), but it has shape ", l.sizes());
        TORCH_CHECK(l.scalar_type() == at::kFloat, "lses[", i, "] must have dtype float32, but it has ", l.scalar_type());
        // parts_lse_stride is likewise taken from lses[0] alone.
        TORCH_CHECK(l.strides() == lses[0].strides(), "lses[", i, "] must have lses[0]'s strides ", lses[0].strides(),
                    ", but it has ", l.strides());
        check_on_device_of(o, "outs[" + std::to_string(i) + "]", o0);
        check_on_device_of(l, "lses[" + std::to_string(i) + "]", o0);
        // Tested for each part even though the strides agree, because the address and the element
        // size differ between parts.
        TORCH_CHECK(rows_on_4_elements(o), "each out part must have a contiguous last dimension and rows on boundaries of 4 "
                    "elements, but outs[", i, "] (", o.scalar_type(), ") has strides ", o.strides());
    }
    TORCH_CHECK(out.sizes() == o0.sizes() && is_merge_element(out.scalar_type()), "out must have shape ", o0.sizes(),
                " (the parts') and dtype bfloat16, float16 or float32, but it has ", out.sizes(), " and ", out.scalar_type());
    TORCH_CHECK(rows_on_4_elements(out), "out must have a contiguous last dimension and rows on boundaries of 4 elements, but it "
                "has strides ", out.strides());
    TORCH_CHECK(lse.sizes() == at::IntArrayRef(lse_shape) && lse.scalar_type() == at::kFloat, "lse must be float32 of shape ",
                at::IntArrayRef(lse_shape), ", but it is ", lse.scalar_type(), " of shape ", lse.sizes());
    check_on_device_of(out, "out", o0);
    check_on_device_of(lse, "lse", o0);
    check_destinations(outs, lses, out, lse);
    int64_t num_rows = 1;
    for (int64_t r : rows) num_rows *= r;
    // The row count and the row dimensions are passed on as int. Once the empty case has returned,
    // no dimension is larger than num_rows, so this bound covers them as well.
    TORCH_CHECK(num_rows < INT_MAX, "merge_attention_states merges fewer than 2^31 rows, got ", num_rows);
    // Returns only after the checks, so a malformed merge is refused even when it has no rows.
    if (num_rows == 0) return;

    Mla_merge_params params{};
    params.num_parts = static_cast<int>(outs.size());
    for (size_t i = 0; i < outs.size(); ++i) {
        params.parts_o_ptr[i] = outs[i].data_ptr();
        params.parts_lse_ptr[i] = lses[i].data_ptr<float>();
        // Parts may mix dtypes, so each one's type travels as a run-time code.
        params.parts_element[i] = merge_element(outs[i].scalar_type());
    }
    params.o_ptr = out.data_ptr();
    params.lse_ptr = lse.data_ptr<float>();
    params.head_dim = static_cast<int>(head_dim);
    const int64_t k = int64_t(rows.size());
    // The outermost size is not stored, as it follows from the row count: rows [2, 5, 8] give 80
    // rows with rows_dim1 5 and rows_dim2 8, and row 53 is (1, 1, 5).
    params.rows_dim1 = static_cast<int>(k >= 2 ? rows[k - 2] : 1);
    params.rows_dim2 = static_cast<int>(rows[k - 1]);
    out_strides(o0, params.parts_o_stride);
    out_strides(out, params.o_stride);
    lse_strides(lses[0], params.parts_lse_stride);
    lse_strides(lse, params.lse_stride);

    // Set before current_stream() is asked for, so that the stream and the launch belong to the
    // tensors' device and not to the one the caller had current.
    quirl::framework::DeviceGuard device_guard{o0.device()};
    std::vector<const at::Tensor *> live{&out, &lse};
    for (size_t i = 0; i < outs.size(); ++i) {
        live.push_back(&outs[i]);
        live.push_back(&lses[i]);
    }
    // Named so that it lasts until the function returns, past the launch below. The list holds
    // pointers to the caller's tensors, which outlive this call.
    const quirl::framework::LiveAllocations registered(live);
    const quirl::platform::Stream stream = quirl::framework::current_stream();
    // Only the output type selects an instance. is_merge_element has already limited it to three
    // types, so the last branch can only be float32.
    if (out.scalar_type() == at::kBFloat16) run_mla_merge_states<cutlass::bfloat16_t>(params, static_cast<int>(num_rows), stream);
    else if (out.scalar_type() == at::kHalf) run_mla_merge_states<cutlass::half_t>(params, static_cast<int>(num_rows), stream);
    else run_mla_merge_states<float>(params, static_cast<int>(num_rows), stream);
}
