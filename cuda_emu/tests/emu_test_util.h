// Helpers shared by the emulator's tests. Everything here is written from the
// PTX definitions, independently of the emulator's own decoding.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cuda_emu/cuda_emu.h"

namespace emu_test {

// Plain loads and stores reach the hazard checker through the compiler's
// thread-sanitizer instrumentation of the kernel code; the AddressSanitizer
// build cannot have it, so tests that need it are skipped there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPlainAccessesChecked = true;
#else
constexpr bool kPlainAccessesChecked = false;
#endif
#define SKIP_UNLESS_PLAIN_ACCESSES_CHECKED() \
    if (!::emu_test::kPlainAccessesChecked) GTEST_SKIP() << "plain shared-memory accesses are not instrumented in this build"

// Every test starts and ends on a clean device: sticky errors do not leak.
class EmuTest : public ::testing::Test {
protected:
    void SetUp() override {
        cuda_emu::reset_device();
        cuda_emu::set_schedule_seed(1);
    }
    void TearDown() override { cuda_emu::reset_device(); }
};

inline uint32_t lane() { return cuda_emu::thread_idx().x % 32; }
inline unsigned tid() { return cuda_emu::thread_idx().x; }

// Descriptor fields packed as the PTX ISA's matrix-descriptor table gives them.
inline uint64_t make_desc(uint32_t start, uint32_t lbo, uint32_t sbo, int swizzle_code) {
    auto enc = [](uint32_t v) { return static_cast<uint64_t>((v & 0x3FFFF) >> 4); };
    return enc(start) | (enc(lbo) << 16) | (enc(sbo) << 32) | (static_cast<uint64_t>(swizzle_code & 3) << 62);
}

inline uint16_t to_bf16(float f) {  // round to nearest even
    uint32_t u;
    std::memcpy(&u, &f, 4);
    u += 0x7fffu + ((u >> 16) & 1u);
    return static_cast<uint16_t>(u >> 16);
}
inline float from_bf16(uint16_t h) {
    uint32_t u = static_cast<uint32_t>(h) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
// Exact for the small integers and halves the tests use.
inline uint16_t to_f16(float f) {
    if (f == 0.0f) return std::signbit(f) ? 0x8000 : 0;
    int e;
    const float m = std::frexp(std::fabs(f), &e);  // f = m * 2^e, m in [0.5, 1)
    const uint16_t sign = f < 0 ? 0x8000 : 0;
    const int exp = e - 1 + 15;
    const auto man = static_cast<uint16_t>(std::lround((m * 2.0f - 1.0f) * 1024.0f));
    return static_cast<uint16_t>(sign | (exp << 10) | man);
}
inline float from_f16(uint16_t h) {
    const int exp = (h >> 10) & 0x1f, man = h & 0x3ff;
    const float v = exp == 0 ? std::ldexp(static_cast<float>(man), -24)
                             : std::ldexp(static_cast<float>(man | 0x400), exp - 25);
    return (h & 0x8000) ? -v : v;
}

// Accumulator fragment of m64nNk16: register i of warp-group thread t.
inline int frag_row(int t, int i) { return 16 * (t / 32) + (t % 32) / 4 + 8 * ((i >> 1) & 1); }
inline int frag_col(int t, int i) { return 8 * (i >> 2) + 2 * (t % 4) + (i & 1); }

// An address as the emulator's reports print it.
inline std::string hex_address(const void *p) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%zx", static_cast<size_t>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

// Registers host buffers as device allocations for a scope: every global
// access of a launch is then checked against them, as in the library's
// launches. A report reached from a plain access must still name its rule.
struct LiveAllocations {
    std::vector<const void *> bases;
    LiveAllocations(std::initializer_list<std::pair<const void *, size_t>> buffers) {
        for (const auto &b : buffers) {
            cuda_emu::register_allocation(b.first, b.second);
            bases.push_back(b.first);
        }
    }
    ~LiveAllocations() {
        for (const void *b : bases) cuda_emu::unregister_allocation(b);
    }
    LiveAllocations(const LiveAllocations &) = delete;
    LiveAllocations &operator=(const LiveAllocations &) = delete;
};

inline void expect_launch_fails(cuda_emu::Error expected, const std::string &report_part) {
    EXPECT_EQ(cuda_emu::get_last_error(), expected);
    EXPECT_NE(cuda_emu::last_failure_report().find(report_part), std::string::npos)
        << "report was: " << cuda_emu::last_failure_report();
}

}  // namespace emu_test
