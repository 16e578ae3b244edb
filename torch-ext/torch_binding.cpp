// Module entry and operator registration. Loading the library registers both
// operators in the namespace named by QUIRL_MODULE_NAME; the Python module itself is empty.
#include <Python.h>
#include <torch/library.h>
#include <torch/types.h>

#include "quirl_mla/merge_states.h"
#include "quirl_mla/quirl_mla_api.h"
#include "quirl_mla/quirl_mla_params.h"

#if defined(QUIRL_EMULATION)
#include "cuda_emu/runtime.h"
#define QUIRL_DISPATCH_KEY torch::kCPU

// Emulation build only: the scheduler seed, the emulated SM count and compute
// capability; a negative value leaves the setting as it is.
static void emulator_configure(int64_t seed, int64_t multiprocessor_count, int64_t major, int64_t minor) {
    // A schedule has at most one part per multiprocessor, and the combine merges at most MaxNumSmParts splits.
    TORCH_CHECK(multiprocessor_count == -1 || (multiprocessor_count >= 1 && multiprocessor_count <= MaxNumSmParts),
                "multiprocessor_count must be 1 to ", MaxNumSmParts, " (the largest combine variant merges ", MaxNumSmParts,
                " splits), got ", multiprocessor_count);
    if (seed >= 0) cuda_emu::set_schedule_seed(static_cast<uint64_t>(seed));
    if (multiprocessor_count > 0) cuda_emu::set_multiprocessor_count(static_cast<int>(multiprocessor_count));
    if (major >= 0 && minor >= 0) cuda_emu::set_compute_capability(static_cast<int>(major), static_cast<int>(minor));
}
#else
#define QUIRL_DISPATCH_KEY torch::kCUDA

// The device build's own operators given CPU tensors: where they run, rather than
// the dispatcher's list of backends. The original operators keep the dispatcher's text.
static void refuse_cpu_tensors(const c10::OperatorHandle &op, torch::jit::Stack *stack) {
    const std::vector<c10::Argument> &arguments = op.schema().arguments();
    const size_t first = stack->size() - arguments.size();
    std::string on_cpu;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const c10::IValue &value = (*stack)[first + i];
        if (value.isTensor() && value.toTensor().is_cpu()) on_cpu += (on_cpu.empty() ? "" : ", ") + arguments[i].name();
    }
    const std::string &name = op.schema().name();
    TORCH_CHECK_NOT_IMPLEMENTED(false, name.substr(name.find("::") + 2), " was given CPU tensors (", on_cpu,
                                "), but the device build's operators take CUDA tensors: move them to the GPU, or call "
                                "quirl.use_emulator() to run on the CPU");
}
#endif

#define QUIRL_STRINGIFY_(x) #x
#define QUIRL_STRINGIFY(x) QUIRL_STRINGIFY_(x)
#define QUIRL_CONCAT_(a, b) a##b
#define QUIRL_CONCAT(a, b) QUIRL_CONCAT_(a, b)
#define QUIRL_TORCH_LIBRARY(ns, m) TORCH_LIBRARY(ns, m)

QUIRL_TORCH_LIBRARY(QUIRL_MODULE_NAME, m) {
    m.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
    m.impl("get_mla_metadata", QUIRL_DISPATCH_KEY, &get_mla_metadata);
    m.def(
        "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor! vcache_, int head_size_v, Tensor! seqlens_k, Tensor! block_table, "
        "float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, Tensor! num_splits, int unknown_param) -> Tensor[]");
    m.impl("mha_fwd_kvcache_mla", QUIRL_DISPATCH_KEY, &mha_fwd_kvcache_mla);

    // The library's own operators: nothing is marked written but what is, so
    // torch.compile and functionalization take them as they are. Their cache is
    // in q's dtype, float8_e4m3fn or (uint8) the block-scaled float8 layout; a
    // float8 cache's per-tensor scale (real = stored x scale, none: 1) is
    // kv_scale, one float32 element on q's device, or kv_scale_value, a number
    // passed to the kernel by value; key_positions, shard_block and num_shards
    // place a shard's keys in the whole sequence for the causal mask.
    m.def("mla_schedule(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k) -> (Tensor tile_scheduler_metadata, "
          "Tensor num_splits)");
    m.impl("mla_schedule", QUIRL_DISPATCH_KEY, &mla_schedule);
    // The schedule operators' _out forms write into a caller's persistent schedule tensors.
    m.def("mla_schedule_out(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k, Tensor(a!) tile_scheduler_metadata, "
          "Tensor(b!) num_splits) -> ()");
    m.impl("mla_schedule_out", QUIRL_DISPATCH_KEY, &mla_schedule_out);
    m.def("mla_decode(Tensor q, Tensor kcache, Tensor block_table, Tensor seqlens_k, Tensor tile_scheduler_metadata, "
          "Tensor num_splits, float softmax_scale, bool causal, Tensor? kv_scale=None, float? kv_scale_value=None, "
          "Tensor? key_positions=None, int shard_block=0, int num_shards=1) -> (Tensor out, Tensor lse)");
    m.impl("mla_decode", QUIRL_DISPATCH_KEY, &mla_decode);
    m.def("mla_decode_out(Tensor q, Tensor kcache, Tensor block_table, Tensor seqlens_k, Tensor tile_scheduler_metadata, "
          "Tensor num_splits, float softmax_scale, bool causal, Tensor(a!) out, Tensor(b!) lse, Tensor(c!)? workspace, "
          "Tensor? kv_scale=None, float? kv_scale_value=None, Tensor? key_positions=None, int shard_block=0, "
          "int num_shards=1) -> ()");
    m.impl("mla_decode_out", QUIRL_DISPATCH_KEY, &mla_decode_out);
    m.def("mla_workspace_size(int batch_size, int seqlen_q, int num_heads_q, int num_heads_k, int num_sm_parts) -> int",
          &mla_workspace_size);
    // Packed queries: q [total_q, heads_q, 576] with cu_seqlens_q [batch + 1];
    // out [total_q, heads_q, 512], lse [heads_q, total_q].
    m.def("mla_schedule_varlen(Tensor seqlens_k, Tensor cu_seqlens_q, int num_heads_per_head_k, int num_heads_k) -> "
          "(Tensor tile_scheduler_metadata, Tensor num_splits)");
    m.impl("mla_schedule_varlen", QUIRL_DISPATCH_KEY, &mla_schedule_varlen);
    m.def("mla_schedule_varlen_out(Tensor seqlens_k, Tensor cu_seqlens_q, int num_heads_per_head_k, int num_heads_k, "
          "Tensor(a!) tile_scheduler_metadata, Tensor(b!) num_splits) -> ()");
    m.impl("mla_schedule_varlen_out", QUIRL_DISPATCH_KEY, &mla_schedule_varlen_out);
    m.def("mla_decode_varlen(Tensor q, Tensor kcache, Tensor block_table, Tensor seqlens_k, Tensor cu_seqlens_q, "
          "int max_seqlen_q, Tensor tile_scheduler_metadata, Tensor num_splits, float softmax_scale, bool causal, "
          "Tensor? kv_scale=None, float? kv_scale_value=None, Tensor? key_positions=None, int shard_block=0, int num_shards=1) -> "
          "(Tensor out, Tensor lse)");
    m.impl("mla_decode_varlen", QUIRL_DISPATCH_KEY, &mla_decode_varlen);
    m.def("mla_decode_varlen_out(Tensor q, Tensor kcache, Tensor block_table, Tensor seqlens_k, Tensor cu_seqlens_q, "
          "int max_seqlen_q, Tensor tile_scheduler_metadata, Tensor num_splits, float softmax_scale, bool causal, "
          "Tensor(a!) out, Tensor(b!) lse, Tensor(c!)? workspace, Tensor? kv_scale=None, float? kv_scale_value=None, "
          "Tensor? key_positions=None, int shard_block=0, int num_shards=1) -> ()");
    m.impl("mla_decode_varlen_out", QUIRL_DISPATCH_KEY, &mla_decode_varlen_out);
    // Attention states over disjoint key sets merged into the caller's out and lse.
    m.def("mla_merge_states(Tensor[] outs, Tensor[] lses, Tensor(a!) out, Tensor(b!) lse) -> ()");
    m.impl("mla_merge_states", QUIRL_DISPATCH_KEY, &mla_merge_states);
    // Sparse decoding: q [b, s, h, 576] attends per token to the cache slots of
    // indices [b, s, topk]; the schedule is optional (made inside when absent).
    m.def("mla_sparse_schedule(Tensor indices, int num_heads_q, Tensor? topk_length=None) -> (Tensor tile_scheduler_metadata, "
          "Tensor num_splits)");
    m.impl("mla_sparse_schedule", QUIRL_DISPATCH_KEY, &mla_sparse_schedule);
    m.def("mla_sparse_schedule_out(Tensor indices, int num_heads_q, Tensor? topk_length, Tensor(a!) tile_scheduler_metadata, "
          "Tensor(b!) num_splits) -> ()");
    m.impl("mla_sparse_schedule_out", QUIRL_DISPATCH_KEY, &mla_sparse_schedule_out);
    m.def("mla_decode_sparse(Tensor q, Tensor kcache, Tensor indices, float softmax_scale, Tensor? tile_scheduler_metadata=None, "
          "Tensor? num_splits=None, Tensor? topk_length=None, Tensor? kv_scale=None, float? kv_scale_value=None) -> (Tensor out, "
          "Tensor lse)");
    m.impl("mla_decode_sparse", QUIRL_DISPATCH_KEY, &mla_decode_sparse);
    m.def("mla_decode_sparse_out(Tensor q, Tensor kcache, Tensor indices, float softmax_scale, Tensor? tile_scheduler_metadata, "
          "Tensor? num_splits, Tensor? topk_length, Tensor(a!) out, Tensor(b!) lse, Tensor(c!)? workspace, "
          "Tensor? kv_scale=None, float? kv_scale_value=None) -> ()");
    m.impl("mla_decode_sparse_out", QUIRL_DISPATCH_KEY, &mla_decode_sparse_out);
    m.def("mla_sparse_workspace_size(int batch_size, int seqlen_q, int num_heads_q, int num_sm_parts) -> int",
          &mla_sparse_workspace_size);
#if !defined(QUIRL_EMULATION)
    for (const char *name : {"mla_schedule", "mla_schedule_out", "mla_decode", "mla_decode_out", "mla_schedule_varlen",
                             "mla_schedule_varlen_out", "mla_decode_varlen", "mla_decode_varlen_out", "mla_merge_states",
                             "mla_sparse_schedule", "mla_sparse_schedule_out", "mla_decode_sparse", "mla_decode_sparse_out"})
        m.impl(name, torch::dispatch(c10::DispatchKey::CPU, torch::CppFunction::makeFromBoxedFunction<&refuse_cpu_tensors>()));
#endif
#if defined(QUIRL_EMULATION)
    m.def("emulator_configure(int seed, int multiprocessor_count, int major, int minor) -> ()", &emulator_configure);
#endif
}

static struct PyModuleDef quirl_module = {
    PyModuleDef_HEAD_INIT, QUIRL_STRINGIFY(QUIRL_MODULE_NAME), nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

extern "C" PyMODINIT_FUNC QUIRL_CONCAT(PyInit_, QUIRL_MODULE_NAME)(void) { return PyModule_Create2(&quirl_module, 3); }
