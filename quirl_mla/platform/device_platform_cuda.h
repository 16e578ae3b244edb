// Device build of the platform primitives (nvcc, sm_90a).
#pragma once

#include <cstdint>
#include <cstdio>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cute/arch/mma_sm90_gmma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

// Maps the quirl::dev primitives onto CUDA intrinsics, inline PTX and CuTe calls, force-inlined
// into the kernels. Key data follows one path: cp_async copies are queued, closed into a group by
// cp_async_commit, awaited with cp_async_wait, then made visible to the matrix unit by
// fence_proxy_async. A product follows its own order: wgmma_fence, the atoms of MmaAtoms,
// wgmma_commit, then wgmma_wait before its accumulators are read. The asm statements that touch
// memory or barriers are volatile with a memory clobber, so the compiler keeps them in that order.
#define QUIRL_KERNEL __global__
#define QUIRL_DEVICE __device__ __forceinline__
#define QUIRL_HOST_DEVICE __host__ __device__ __forceinline__
#define QUIRL_LAUNCH_BOUNDS(threads, blocks) __launch_bounds__(threads, blocks)
#define QUIRL_GRID_CONSTANT __grid_constant__
// The 16-byte alignment lets a 16-byte cp.async write to the start of the array whatever the
// element type.
#define QUIRL_SHARED_ARRAY(type, name, count) __shared__ alignas(16) type name[count]
// The attention kernels' failed input checks print their message only when
// the build asks for it (QUIRL_DEVICE_CHECK_MESSAGES=ON): see QUIRL_DEVICE_CHECK.
#ifndef QUIRL_DEVICE_CHECK_MESSAGES
#define QUIRL_DEVICE_CHECK_MESSAGES 0
#endif

namespace quirl::dev {

QUIRL_DEVICE int thread_idx_x() { return static_cast<int>(threadIdx.x); }
// The same, read afresh at each call (volatile): values derived from it are
// then formed where a loop or epilogue uses them, instead of once at the
// kernel's start and held (or spilled) through every tile loop.
QUIRL_DEVICE int thread_idx_x_fresh() {
    int t;
    asm volatile("mov.u32 %0, %%tid.x;" : "=r"(t));
    return t;
}
QUIRL_DEVICE int block_idx_x() { return static_cast<int>(blockIdx.x); }
QUIRL_DEVICE int block_idx_y() { return static_cast<int>(blockIdx.y); }
QUIRL_DEVICE int block_idx_z() { return static_cast<int>(blockIdx.z); }

// The unsized array takes its size from the launch, not from this declaration. Every call returns
// the same base, so callers divide the block's storage themselves.
QUIRL_DEVICE char *dynamic_smem() {
    extern __shared__ __align__(1024) char quirl_dynamic_smem[];
    return quirl_dynamic_smem;
}
// PTX shared-memory operands take this 32-bit window address, so p must point into shared memory.
QUIRL_DEVICE uint32_t smem_address(const void *p) { return static_cast<uint32_t>(__cvta_generic_to_shared(p)); }

QUIRL_DEVICE void syncthreads() { __syncthreads(); }
// count is the number of threads expected at the barrier, a multiple of the 32-thread warp.
QUIRL_DEVICE void named_barrier_sync(int id, int count) {
    asm volatile("bar.sync %0, %1;" ::"r"(id), "r"(count) : "memory");
}
// Signals without waiting, so the caller may not assume that the other threads have arrived. The
// matching sync must use the same id and count.
QUIRL_DEVICE void named_barrier_arrive(int id, int count) {
    asm volatile("bar.arrive %0, %1;" ::"r"(id), "r"(count) : "memory");
}

// The full mask requires all 32 lanes to take part. With lane_mask 1, lane 5 reads lane 4 and lane
// 4 reads lane 5.
QUIRL_DEVICE float shfl_xor(float v, int lane_mask) { return __shfl_xor_sync(0xffffffffu, v, lane_mask); }
QUIRL_DEVICE int shfl_xor(int v, int lane_mask) { return __shfl_xor_sync(0xffffffffu, v, lane_mask); }
QUIRL_DEVICE int shfl_idx(int v, int src_lane) { return __shfl_sync(0xffffffffu, v, src_lane); }
QUIRL_DEVICE void syncwarp() { __syncwarp(); }
// vote.sync.all.pred over the whole warp.
QUIRL_DEVICE bool warp_all(bool predicate) { return __all_sync(0xffffffffu, predicate); }

QUIRL_DEVICE void cp_async_16(void *smem_dst, const void *gmem_src) {
    asm volatile("cp.async.cg.shared.global [%0], [%1], 16;" ::"r"(smem_address(smem_dst)), "l"(gmem_src) : "memory");
}
// copy ? 16 bytes from gmem_src : 16 zero bytes; gmem_src is a valid address either way.
QUIRL_DEVICE void cp_async_16_or_zero(void *smem_dst, const void *gmem_src, bool copy) {
    // The last operand is the number of bytes read; the rest of the 16 is zero-filled, so 0 writes
    // a zero row without a branch.
    asm volatile("cp.async.cg.shared.global [%0], [%1], 16, %2;" ::"r"(smem_address(smem_dst)), "l"(gmem_src), "r"(copy ? 16 : 0)
                 : "memory");
}
QUIRL_DEVICE void cp_async_commit() { asm volatile("cp.async.commit_group;" ::: "memory"); }
// Returns once at most the N latest groups are pending: after three commits, N = 1 waits for the
// first two. The "n" constraint needs a compile-time constant, hence the template.
template <int N>
QUIRL_DEVICE void cp_async_wait() {
    asm volatile("cp.async.wait_group %0;" ::"n"(N) : "memory");
}
// Needed between writing shared memory with stores or cp.async and a wgmma that reads it through a
// descriptor.
QUIRL_DEVICE void fence_proxy_async() { asm volatile("fence.proxy.async.shared::cta;" ::: "memory"); }

QUIRL_DEVICE void wgmma_fence() { cute::warpgroup_arrive(); }
QUIRL_DEVICE void wgmma_commit() { cute::warpgroup_commit_batch(); }
template <int N>
QUIRL_DEVICE void wgmma_wait() {
    cute::warpgroup_wait<N>();
}

// Keeps the compiler from moving accumulator accesses across the asynchronous MMA.
template <int N>
QUIRL_DEVICE void fence_operands(float (&r)[N]) {
#pragma unroll
    // The empty asm claims to read and write r[i], which pins the value's order without emitting
    // an instruction.
    for (int i = 0; i < N; ++i) asm volatile("" : "+f"(r[i])::"memory");
}

// CuTe's Hopper atoms, by element type.
template <class Element>
struct MmaAtoms;
template <>
struct MmaAtoms<cutlass::bfloat16_t> {
    using SS64 = cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>;
    using RS256 = cute::SM90::GMMA::MMA_64x256x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>;
    using RS128 = cute::SM90::GMMA::MMA_64x128x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>;
    using RS64K = cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::K>;
};
template <>
struct MmaAtoms<cutlass::half_t> {
    using SS64 = cute::SM90::GMMA::MMA_64x64x16_F32F16F16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>;
    using RS256 = cute::SM90::GMMA::MMA_64x256x16_F32F16F16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>;
    using RS128 = cute::SM90::GMMA::MMA_64x128x16_F32F16F16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>;
    using RS64K = cute::SM90::GMMA::MMA_64x64x16_F32F16F16_RS<cute::GMMA::Major::K, cute::GMMA::Major::K>;
};

// Two floats rounded to nearest even and packed, the first in the low half:
// one cvt.rn.bf16x2 / cvt.rn.f16x2.
template <class Element>
QUIRL_DEVICE uint32_t pack_rn(float lo, float hi);
template <>
QUIRL_DEVICE uint32_t pack_rn<cutlass::bfloat16_t>(float lo, float hi) {
    const __nv_bfloat162 v = __floats2bfloat162_rn(lo, hi);
    return *reinterpret_cast<const uint32_t *>(&v);
}
template <>
QUIRL_DEVICE uint32_t pack_rn<cutlass::half_t>(float lo, float hi) {
    const __half2 v = __floats2half2_rn(lo, hi);
    return *reinterpret_cast<const uint32_t *>(&v);
}

// cvt.rn.f16x2.e4m3x2: two float8 e4m3 values (low byte into the low half), exact.
QUIRL_DEVICE uint32_t e4m3x2_to_f16x2(uint16_t packed) {
    uint32_t d;
    asm("cvt.rn.f16x2.e4m3x2 %0, %1;" : "=r"(d) : "h"(packed));
    return d;
}
// prmt.b32: bytes of {y, x} (x bytes 0..3, y bytes 4..7) picked by the selector's four nibbles.
QUIRL_DEVICE uint32_t byte_perm(uint32_t x, uint32_t y, uint32_t selector) { return __byte_perm(x, y, selector); }
// cvt.f32.f16: exact.
QUIRL_DEVICE float f16_to_f32(uint16_t h) {
    float f;
    asm("cvt.f32.f16 %0, %1;" : "=f"(f) : "h"(h));
    return f;
}

// mul.rz.f32 and fma.rn.f32, subnormals kept; the bits of a float and back.
QUIRL_DEVICE float mul_rz(float a, float b) { return __fmul_rz(a, b); }
QUIRL_DEVICE float fma_rn(float a, float b, float c) { return __fmaf_rn(a, b, c); }
QUIRL_DEVICE uint32_t float_bits(float f) { return __float_as_uint(f); }
QUIRL_DEVICE float bits_float(uint32_t u) { return __uint_as_float(u); }

// stmatrix.sync.aligned.x4.m8n8.shared.b16
QUIRL_DEVICE void stmatrix_x4(uint32_t smem_addr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3) {
    // The whole warp must execute this together; each register argument belongs to one 8x8 matrix
    // of 16-bit values.
    asm volatile("stmatrix.sync.aligned.x4.m8n8.shared.b16 [%0], {%1, %2, %3, %4};" ::"r"(smem_addr), "r"(r0), "r"(r1),
                 "r"(r2), "r"(r3)
                 : "memory");
}

// ex2.approx.f32 without .ftz: subnormal inputs and results are kept.
QUIRL_DEVICE float ex2_approx(float x) {
    float y;
    asm("ex2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
}
QUIRL_DEVICE float lg2_approx(float x) {
    float y;
    // Unlike ex2_approx, this flushes subnormal inputs to zero, so a positive subnormal gives
    // minus infinity.
    asm("lg2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
}
QUIRL_DEVICE float expf_full(float x) { return ::expf(x); }
QUIRL_DEVICE float logf_full(float x) { return ::logf(x); }

template <class... Args>
QUIRL_DEVICE int device_printf(const char *format, Args... args) {
    return ::printf(format, args...);
}
QUIRL_DEVICE void trap() { __trap(); }

}  // namespace quirl::dev
