// Emulation build of the platform primitives: the same names as the device
// build, implemented by cuda_emu on the host.
#pragma once

#include <cstdint>
#include <cmath>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include <cute/arch/mma_sm90_gmma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include "cuda_emu/device.h"

#define QUIRL_KERNEL
// Kernel code becomes ordinary host functions here, and inline lets several source files include
// these definitions without clashing at link time.
#define QUIRL_DEVICE inline
#define QUIRL_HOST_DEVICE inline
#define QUIRL_LAUNCH_BOUNDS(threads, blocks)
#define QUIRL_GRID_CONSTANT
// Emulated kernels print a failed input check's message: nothing to lose by it.
#define QUIRL_DEVICE_CHECK_MESSAGES 1
// One 16-byte aligned allocation per declaration and block, as __shared__ gives on the device.
#define QUIRL_SHARED_ARRAY(type, name, count)                                                        \
    static constexpr char name##_shared_key = 0;                                                     \
    type *const name = static_cast<type *>(::cuda_emu::static_smem(&name##_shared_key, sizeof(type) * (count), alignof(type) > 16 ? alignof(type) : 16))

namespace quirl::dev {

// The cast to int keeps index arithmetic signed: thread 0 minus 1 gives -1, where the unsigned
// index would wrap to 4294967295.
inline int thread_idx_x() { return static_cast<int>(cuda_emu::thread_idx().x); }
// The volatile read of the device build only steers register use, which has no counterpart on the
// host, so the plain read serves.
inline int thread_idx_x_fresh() { return thread_idx_x(); }
inline int block_idx_x() { return static_cast<int>(cuda_emu::block_idx().x); }
inline int block_idx_y() { return static_cast<int>(cuda_emu::block_idx().y); }
inline int block_idx_z() { return static_cast<int>(cuda_emu::block_idx().z); }

inline char *dynamic_smem() { return cuda_emu::dynamic_smem(); }
// Yields the 32-bit shared-window address that stmatrix_x4 takes; a host pointer would not fit in
// it.
inline uint32_t smem_address(const void *p) { return cuda_emu::cvta_to_shared(p); }

inline void syncthreads() { cuda_emu::syncthreads(); }
inline void named_barrier_sync(int id, int count) { cuda_emu::bar_sync(id, count); }
// Counts the caller in without blocking, whereas named_barrier_sync waits until `count` threads
// have arrived; both sides must pass the same id and count.
inline void named_barrier_arrive(int id, int count) { cuda_emu::bar_arrive(id, count); }

// The mask names all 32 lanes, so the whole warp must take part. Each lane receives the value of
// lane ^ lane_mask: with mask 1, lanes 4 and 5 swap.
inline float shfl_xor(float v, int lane_mask) { return cuda_emu::shfl_xor_sync(0xffffffffu, v, lane_mask); }
inline int shfl_xor(int v, int lane_mask) { return cuda_emu::shfl_xor_sync(0xffffffffu, v, lane_mask); }
inline int shfl_idx(int v, int src_lane) { return cuda_emu::shfl_sync(0xffffffffu, v, src_lane); }
inline void syncwarp() { cuda_emu::syncwarp(); }
inline bool warp_all(bool predicate) { return cuda_emu::vote_all_sync(0xffffffffu, predicate); }

inline void cp_async_16(void *smem_dst, const void *gmem_src) { cuda_emu::cp_async_16(smem_dst, gmem_src); }
inline void cp_async_16_or_zero(void *smem_dst, const void *gmem_src, bool copy) {
    // The size counts the bytes really copied and the rest of the 16 are zero-filled, so 0 writes
    // 16 zero bytes.
    cuda_emu::cp_async_16(smem_dst, gmem_src, copy ? 16 : 0);
}
inline void cp_async_commit() { cuda_emu::cp_async_commit(); }
template <int N>
inline void cp_async_wait() {
    // Waits until at most N of the latest committed groups are still pending; 0 waits for all of
    // them. N stays a template argument because the PTX instruction needs an immediate.
    cuda_emu::cp_async_wait(N);
}
// Belongs between ordinary writes to shared memory and an MMA that reads them through a
// descriptor, since the hardware does not order the two by itself.
inline void fence_proxy_async() { cuda_emu::fence_proxy_async(); }

inline void wgmma_fence() { cuda_emu::wgmma_fence(); }
inline void wgmma_commit() { cuda_emu::wgmma_commit(); }
template <int N>
inline void wgmma_wait() {
    cuda_emu::wgmma_wait(N);
}

// Registers are memory here: nothing can move across the emulated MMA.
template <int N>
inline void fence_operands(float (&)[N]) {}

namespace emu_atoms {

// Element types other than bfloat16_t select kF16.
template <class Element>
constexpr cuda_emu::MmaElement mma_element() {
    return std::is_same_v<Element, cutlass::bfloat16_t> ? cuda_emu::MmaElement::kBF16 : cuda_emu::MmaElement::kF16;
}
constexpr cuda_emu::MmaMajor mma_major(cute::GMMA::Major m) {
    return m == cute::GMMA::Major::K ? cuda_emu::MmaMajor::kK : cuda_emu::MmaMajor::kMN;
}

// Addresses of the accumulator references that lead an atom's argument list.
template <class Tuple, size_t... I>
void accumulator_addresses(float **d, Tuple &args, std::index_sequence<I...>) {
    ((d[I] = &std::get<I>(args)), ...);
}


// Register signature of CuTe's m64n64k16 SS atoms: descriptor A, descriptor B,
// 32 accumulators, then the accumulate flag.
template <class Element, cute::GMMA::Major MajorA, cute::GMMA::Major MajorB>
struct MMA_64x64x16_SS {
    using DRegisters = void;
    using ARegisters = uint64_t[1];
    using BRegisters = uint64_t[1];
    using CRegisters = float[32];

    // A 64x64 result spread over the 128 threads of a warpgroup is 4096 / 128 = 32 floats per
    // thread, hence 32 accumulators.
    template <class... D>
    static void fma(uint64_t const &desc_a, uint64_t const &desc_b, D &&...d_and_scale) {
        static_assert(sizeof...(D) == 33, "32 accumulators and the scale");
        float *d[32];
        // The tuple holds references, so the addresses taken from it are those of the caller's
        // accumulators and the MMA writes its result straight into them.
        auto args = std::forward_as_tuple(d_and_scale...);
        accumulator_addresses(d, args, std::make_index_sequence<32>{});
        // Element 32 follows the accumulators 0..31. Zero overwrites them with A * B; otherwise
        // the product is added to what they hold.
        const bool scale_d = std::get<32>(args) != cute::GMMA::ScaleOut::Zero;
        cuda_emu::wgmma_ss(mma_element<Element>(), 64, desc_a, mma_major(MajorA), desc_b, mma_major(MajorB), d, scale_d);
    }
};

// Register signature of CuTe's m64nNk16 RS atoms (N = 128, 256): four A
// registers, descriptor B, N / 2 accumulators, then the accumulate flag.
template <class Element, int N, cute::GMMA::Major MajorB>
struct MMA_64xNx16_RS {
    // 64 * N results over 128 threads: 128 floats per thread for N = 256, 64 for N = 128 and 32
    // for N = 64.
    static constexpr int kAccumulators = N / 2;
    using DRegisters = void;
    using ARegisters = uint32_t[4];
    using BRegisters = uint64_t[1];
    using CRegisters = float[kAccumulators];

    // A is 64x16 elements of 16 bits, so each of the 128 threads holds 8 of them, two to a
    // register: a0 to a3.
    template <class... D>
    static void fma(uint32_t const &a0, uint32_t const &a1, uint32_t const &a2, uint32_t const &a3,
                    uint64_t const &desc_b, D &&...d_and_scale) {
        static_assert(sizeof...(D) == kAccumulators + 1, "N / 2 accumulators and the scale");
        float *d[kAccumulators];
        auto args = std::forward_as_tuple(d_and_scale...);
        accumulator_addresses(d, args, std::make_index_sequence<kAccumulators>{});
        const bool scale_d = std::get<kAccumulators>(args) != cute::GMMA::ScaleOut::Zero;
        const uint32_t a[4] = {a0, a1, a2, a3};
        cuda_emu::wgmma_rs(mma_element<Element>(), N, a, desc_b, mma_major(MajorB), d, scale_d);
    }
};

}  // namespace emu_atoms

// One template covers both element types because the atoms pick the element themselves. RS64K
// differs from the wider RS atoms in reading B as K-major, not MN-major.
template <class Element>
struct MmaAtoms {
    using SS64 = emu_atoms::MMA_64x64x16_SS<Element, cute::GMMA::Major::K, cute::GMMA::Major::K>;
    using RS256 = emu_atoms::MMA_64xNx16_RS<Element, 256, cute::GMMA::Major::MN>;
    using RS128 = emu_atoms::MMA_64xNx16_RS<Element, 128, cute::GMMA::Major::MN>;
    using RS64K = emu_atoms::MMA_64xNx16_RS<Element, 64, cute::GMMA::Major::K>;
};

// Two floats rounded to nearest even and packed, the first in the low half:
// the emulator's cvt.rn.bf16x2 / cvt.rn.f16x2, which takes the high half first.
template <class Element>
inline uint32_t pack_rn(float lo, float hi) {
    static_assert(std::is_same_v<Element, cutlass::bfloat16_t> || std::is_same_v<Element, cutlass::half_t>, "a 16-bit float");
    // The arguments are swapped to keep `lo` in the low half: bfloat16 pack_rn(1.0f, 2.0f) gives
    // 0x40003F80.
    if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) return cuda_emu::cvt_rn_bf16x2_f32(hi, lo);
    else return cuda_emu::cvt_rn_f16x2_f32(hi, lo);
}

inline uint32_t e4m3x2_to_f16x2(uint16_t packed) { return cuda_emu::cvt_rn_f16x2_e4m3x2(packed); }
inline float f16_to_f32(uint16_t h) { return cuda_emu::cvt_f32_f16(h); }
// With x = 0x33221100, y = 0x77665544 and selector 0x5410, the lowest nibble picks the lowest
// result byte, giving 0x55441100: the low halves of x and y.
inline uint32_t byte_perm(uint32_t x, uint32_t y, uint32_t selector) { return cuda_emu::prmt(x, y, selector); }

// mul.rz.f32: the exact product (a double holds it) truncated to float.
inline float mul_rz(float a, float b) {
    // Two 24-bit significands multiply to at most 48 bits, within a double's 53, so nothing is
    // rounded yet.
    const double exact = static_cast<double>(a) * static_cast<double>(b);
    const float nearest = static_cast<float>(exact);
    // The cast may have rounded away from zero; one step back then gives the truncated value. For
    // (1 + 2^-23) * 1.5 the cast ties up to 1.5 + 2^-22 and the step returns 1.5 + 2^-23. A finite
    // product that overflowed to infinity becomes the largest float, while a NaN fails the
    // comparison and passes through.
    return std::fabs(static_cast<double>(nearest)) > std::fabs(exact) ? std::nextafter(nearest, 0.0f) : nearest;
}
// Rounds once, after the addition; a separate multiply and add would round twice and could differ
// in the last bit.
inline float fma_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline uint32_t float_bits(float f) {
    uint32_t u;
    // Copying the bytes keeps the bit pattern without breaking the aliasing rules, as a pointer
    // cast would: 1.0f gives 0x3F800000.
    std::memcpy(&u, &f, sizeof u);
    return u;
}
inline float bits_float(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// A warp-wide store: the lanes together write four 8x8 matrices of 16-bit elements, 512 bytes,
// each register carrying two elements.
inline void stmatrix_x4(uint32_t smem_addr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3) {
    cuda_emu::stmatrix_x4(smem_addr, r0, r1, r2, r3);
}

inline float ex2_approx(float x) { return cuda_emu::ex2_approx(x); }
// Subnormal inputs are flushed to zero, unlike in ex2_approx, which keeps them.
inline float lg2_approx(float x) { return cuda_emu::lg2_approx_ftz(x); }
inline float expf_full(float x) { return std::exp(x); }
inline float logf_full(float x) { return std::log(x); }

template <class... Args>
inline int device_printf(const char *format, Args... args) {
    return cuda_emu::device_printf(format, args...);
}
// Control does not come back, so code after a failed check may rely on its condition.
[[noreturn]] inline void trap() { cuda_emu::trap(); }

}  // namespace quirl::dev

// The emulation atoms carry the layouts of the CuTe atoms they stand for.
namespace cute {
// Inheriting the whole CuTe traits class lets code that asks MMA_Traits for an atom's layouts
// compile unchanged with an emulation atom.
template <class Element, GMMA::Major A, GMMA::Major B>
struct MMA_Traits<quirl::dev::emu_atoms::MMA_64x64x16_SS<Element, A, B>>
    : MMA_Traits<std::conditional_t<std::is_same_v<Element, cutlass::bfloat16_t>, SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<A, B>,
                                    SM90::GMMA::MMA_64x64x16_F32F16F16_SS<A, B>>> {};
// CuTe names a separate atom for each width, so each N needs its own specialization, and another N
// would find no layouts here. A is fixed to K-major because it comes from registers.
template <class Element, GMMA::Major B>
struct MMA_Traits<quirl::dev::emu_atoms::MMA_64xNx16_RS<Element, 256, B>>
    : MMA_Traits<std::conditional_t<std::is_same_v<Element, cutlass::bfloat16_t>,
                                    SM90::GMMA::MMA_64x256x16_F32BF16BF16_RS<GMMA::Major::K, B>,
                                    SM90::GMMA::MMA_64x256x16_F32F16F16_RS<GMMA::Major::K, B>>> {};
template <class Element, GMMA::Major B>
struct MMA_Traits<quirl::dev::emu_atoms::MMA_64xNx16_RS<Element, 128, B>>
    : MMA_Traits<std::conditional_t<std::is_same_v<Element, cutlass::bfloat16_t>,
                                    SM90::GMMA::MMA_64x128x16_F32BF16BF16_RS<GMMA::Major::K, B>,
                                    SM90::GMMA::MMA_64x128x16_F32F16F16_RS<GMMA::Major::K, B>>> {};
template <class Element, GMMA::Major B>
struct MMA_Traits<quirl::dev::emu_atoms::MMA_64xNx16_RS<Element, 64, B>>
    : MMA_Traits<std::conditional_t<std::is_same_v<Element, cutlass::bfloat16_t>,
                                    SM90::GMMA::MMA_64x64x16_F32BF16BF16_RS<GMMA::Major::K, B>,
                                    SM90::GMMA::MMA_64x64x16_F32F16F16_RS<GMMA::Major::K, B>>> {};
}  // namespace cute
