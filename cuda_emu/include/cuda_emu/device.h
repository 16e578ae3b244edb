// Device side of the emulator: the primitives a kernel may call while it runs
// inside cuda_emu::launch. Each stands for one PTX instruction or CUDA intrinsic
// and enforces its rules; a violation fails the launch with a report.
#pragma once

#include <cstdint>

#include "cuda_emu/runtime.h"

namespace cuda_emu {

// ---- indices and shared memory ------------------------------------------------
Dim3 thread_idx();
Dim3 block_idx();
Dim3 block_dim();
Dim3 grid_dim();

// Dynamic shared memory of the block: 1024-byte aligned, behind the 1 KiB the
// hardware reserves at the start of the block's shared window.
char *dynamic_smem();
// Statically sized shared memory: one allocation per `key` and block.
void *static_smem(const void *key, size_t bytes, size_t align);
// cvta.to.shared: the shared-window address of a generic pointer into it.
uint32_t cvta_to_shared(const void *ptr);

// ---- barriers (bar.sync / bar.arrive) -----------------------------------------
void syncthreads();                       // bar.sync 0 with every thread of the block
void bar_sync(int id, int count);         // waits until `count` threads have arrived
void bar_arrive(int id, int count);       // counts this thread, does not wait

// ---- warp collectives -----------------------------------------------------------
uint32_t shfl_xor_sync(uint32_t mask, uint32_t value, int lane_mask, int width = 32);  // shfl.sync.bfly.b32
float shfl_xor_sync(uint32_t mask, float value, int lane_mask, int width = 32);
int shfl_xor_sync(uint32_t mask, int value, int lane_mask, int width = 32);
int shfl_sync(uint32_t mask, int value, int src_lane, int width = 32);  // shfl.sync.idx.b32
void syncwarp(uint32_t mask = 0xffffffffu);
// vote.sync.all.pred: true in every member lane when `predicate` is true in
// every lane of `mask`; each of them must reach it, as for the shuffles.
bool vote_all_sync(uint32_t mask, bool predicate);
// stmatrix.sync.aligned.x4.m8n8.shared.b16: lane L gives the row address of row
// L % 8 of matrix L / 8; register i of lane L holds row L / 4, columns
// 2 (L % 4) and 2 (L % 4) + 1 of matrix i, the lower column in the low half.
void stmatrix_x4(uint32_t smem_addr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3);

// ---- asynchronous copies (cp.async.cg.shared.global, 16 bytes) ----------------
// Copies the first `src_bytes` (0 or 16) of `src` and zero-fills the rest. The
// bytes land at a point the seed picks between the commit and the
// cp.async.wait_group that drains the group; the hazard checker reports any
// access to them in that interval.
void cp_async_16(void *smem_dst, const void *gmem_src, int src_bytes = 16);
void cp_async_commit();                   // cp.async.commit_group
void cp_async_wait(int pending_groups);   // cp.async.wait_group N
void fence_proxy_async();                 // fence.proxy.async.shared::cta

// ---- warp-group MMA (wgmma.mma_async, f32 accumulators) -----------------------
enum class MmaElement { kBF16, kF16 };
enum class MmaMajor { kK = 0, kMN = 1 };

void wgmma_fence();                       // wgmma.fence.sync.aligned
void wgmma_commit();                      // wgmma.commit_group.sync.aligned
void wgmma_wait(int pending_groups);      // wgmma.wait_group.sync.aligned N
// SS form: A (64x16) and B (16xN) through shared-memory descriptors. `d` holds
// the thread's N/2 accumulator registers in fragment order.
void wgmma_ss(MmaElement type, int n, uint64_t desc_a, MmaMajor major_a, uint64_t desc_b, MmaMajor major_b,
              float *const *d, bool scale_d);
// RS form: A from the four 32-bit registers of the thread's fragment.
void wgmma_rs(MmaElement type, int n, const uint32_t a[4], uint64_t desc_b, MmaMajor major_b, float *const *d,
              bool scale_d);

// ---- conversions (cvt) -----------------------------------------------------------
// cvt.rn.f16x2.e4m3x2: the two e4m3 bytes of `packed` as binary16, the low byte
// into the low half. Exact (every e4m3 value is a binary16 value), signed zeros
// kept, subnormals normalised, NaN (e4m3 has no infinity) to the canonical 0x7fff.
uint32_t cvt_rn_f16x2_e4m3x2(uint16_t packed);
// prmt.b32 (default mode): result byte i is byte n_i of the 8-byte value
// {b, a} (a bytes 0..3, b bytes 4..7), n_i the selector's nibble i, bits 0..2;
// with bit 3 of the nibble set, the picked byte's sign bit fills the byte.
uint32_t prmt(uint32_t a, uint32_t b, uint32_t selector);
// cvt.f32.f16: exact; NaN to the canonical 0x7fffffff.
float cvt_f32_f16(uint16_t h);
// cvt.rn.f16.f32 / cvt.rn.bf16.f32: rounded to nearest, ties to even, with
// subnormal results kept, magnitudes that round past the largest finite value
// to infinity, and NaN to the canonical 0x7fff.
uint16_t cvt_rn_f16_f32(float f);
uint16_t cvt_rn_bf16_f32(float f);
// cvt.rn.f16x2.f32 d, a, b / cvt.rn.bf16x2.f32 d, a, b: as PTX orders the
// operands, `a` goes into the upper half and `b` into the lower half.
uint32_t cvt_rn_f16x2_f32(float a, float b);
uint32_t cvt_rn_bf16x2_f32(float a, float b);

// ---- math -------------------------------------------------------------------------
float ex2_approx_ftz(float x);            // ex2.approx.ftz.f32
// ex2.approx.f32: subnormal inputs and results kept. Below 2^-126 the result is
// formed as sm_90 code does it, as the square of the flushing exponential of x / 2.
float ex2_approx(float x);
float lg2_approx_ftz(float x);            // lg2.approx.ftz.f32

// ---- diagnostics ----------------------------------------------------------------
int device_printf(const char *format, ...);
[[noreturn]] void trap();

}  // namespace cuda_emu
