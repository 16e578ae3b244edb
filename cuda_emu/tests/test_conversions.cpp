// cvt.rn.f16x2.e4m3x2 and cvt.f32.f16 against decodings written here from the
// format definitions (e4m3: bias 7, subnormals at exponent 0, NaN at S.1111.111,
// no infinity) and the compiler's own binary16 type; cvt.rn.f16.f32 and
// cvt.rn.bf16.f32 against the compiler's binary16 conversion and the C
// library's round-to-nearest-even.
#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "emu_test_util.h"

namespace {

// The value an e4m3 byte stands for, by the format's formula.
double e4m3_value(uint8_t v) {
    const int sign = v >> 7, exponent = (v >> 3) & 0xf, mantissa = v & 0x7;
    if (exponent == 0xf && mantissa == 0x7) return NAN;
    const double magnitude = exponent == 0 ? std::ldexp(mantissa / 8.0, -6) : std::ldexp(1.0 + mantissa / 8.0, exponent - 7);
    return sign ? -magnitude : magnitude;
}

double f16_value(uint16_t bits) {
    _Float16 h;
    std::memcpy(&h, &bits, sizeof h);
    return static_cast<double>(h);
}

// Catches a wrong exponent bias, a lost or misplaced subnormal, a dropped sign
// of zero, a NaN decoded as a number (or 0x7f/0xff as 480), and the two bytes
// landing in the wrong halves: every byte in both halves, next to every other.
TEST(Conversions, E4m3PairsDecodeExactlyIntoTheirHalves) {
    int nans = 0;
    for (int lo = 0; lo < 256; ++lo) {
        for (int hi = 0; hi < 256; ++hi) {
            const uint32_t d = cuda_emu::cvt_rn_f16x2_e4m3x2(static_cast<uint16_t>(lo | (hi << 8)));
            const uint16_t halves[2] = {static_cast<uint16_t>(d & 0xffff), static_cast<uint16_t>(d >> 16)};
            const int bytes[2] = {lo, hi};
            for (int k = 0; k < 2; ++k) {
                const double want = e4m3_value(static_cast<uint8_t>(bytes[k]));
                const double got = f16_value(halves[k]);
                if (std::isnan(want)) {
                    ASSERT_TRUE(std::isnan(got)) << "byte " << bytes[k] << " half " << k;
                    nans += lo == hi && k == 0;
                } else {
                    ASSERT_EQ(got, want) << "byte " << bytes[k] << " half " << k;
                    ASSERT_EQ(std::signbit(got), std::signbit(want)) << "byte " << bytes[k] << " half " << k;
                }
            }
        }
    }
    EXPECT_EQ(nans, 2);  // 0x7f and 0xff only
}

// The named points of the format, as a reader checks them by hand.
TEST(Conversions, E4m3LandmarkValues) {
    struct Case {
        uint8_t byte;
        double value;
    };
    const Case cases[] = {
        {0x00, 0.0}, {0x80, -0.0}, {0x01, std::ldexp(1.0, -9)}, {0x07, 7 * std::ldexp(1.0, -9)},
        {0x08, std::ldexp(1.0, -6)}, {0x38, 1.0}, {0x7e, 448.0}, {0xfe, -448.0}, {0x77, 240.0},
    };
    for (const Case &c : cases) {
        const double got = f16_value(static_cast<uint16_t>(cuda_emu::cvt_rn_f16x2_e4m3x2(c.byte) & 0xffff));
        EXPECT_EQ(got, c.value) << "byte " << int(c.byte);
        EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << "byte " << int(c.byte);
    }
}

// Catches a lost subnormal, a wrong bias or an infinity turned NaN: all 2^16 patterns.
TEST(Conversions, F16ToF32IsExact) {
    for (int bits = 0; bits < 65536; ++bits) {
        const double want = f16_value(static_cast<uint16_t>(bits));
        const float got = cuda_emu::cvt_f32_f16(static_cast<uint16_t>(bits));
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << bits;
        } else {
            ASSERT_EQ(static_cast<double>(got), want) << bits;
            ASSERT_EQ(std::signbit(got), std::signbit(want)) << bits;
        }
    }
}

// ---- narrowing to 16 bits: cvt.rn.f16.f32 and cvt.rn.bf16.f32 -------------------

constexpr uint16_t kCanonicalNaN = 0x7fff;  // what cvt writes for a NaN

float float_of(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

uint16_t compiler_f16(float f) {
    const _Float16 h = static_cast<_Float16>(f);
    uint16_t bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
}

// bf16 by the format's definition: 8 significant bits, exponents of binary32,
// subnormals in steps of 2^-133; the rounding is the C library's nearbyint in
// the default mode (to nearest, ties to even), in double, where it is exact.
uint16_t reference_bf16(float f) {
    if (std::isnan(f)) return kCanonicalNaN;
    const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
    const double a = std::fabs(static_cast<double>(f));
    if (std::isinf(a)) return sign | 0x7f80;
    if (a == 0.0) return sign;
    const int quantum = std::max(std::ilogb(a) - 7, -133);  // exponent of the last kept bit
    const double rounded = std::ldexp(std::nearbyint(std::ldexp(a, -quantum)), quantum);
    if (rounded > 0x1.fep127) return sign | 0x7f80;  // beyond the largest finite bf16
    uint32_t bits;
    const auto narrowed = static_cast<float>(rounded);  // exact: 8 significant bits
    std::memcpy(&bits, &narrowed, sizeof bits);
    return static_cast<uint16_t>(sign | ((bits >> 16) & 0x7fff));
}

void expect_narrowed(uint32_t input, uint16_t got, uint16_t want, const char *format) {
    const float f = float_of(input);
    if (std::isnan(f)) {
        ASSERT_EQ(got, kCanonicalNaN) << format << " of NaN 0x" << std::hex << input;
    } else {
        ASSERT_EQ(got, want) << format << " of 0x" << std::hex << input << " (" << f << ")";
    }
}

// The edges where a narrowing goes wrong: the sign of zero, the subnormal
// range (half the smallest subnormal is a tie to zero; the largest rounds up
// to the smallest normal), the smallest normal, ties to even and just past
// them, the largest finite value and the first magnitude that rounds to
// infinity, infinities and NaNs (a signalling NaN must not turn into
// infinity by truncation), and the tiny probabilities (2^-45) that overflowed
// a signed shift in the software conversion the emulator used before.
TEST(Conversions, NarrowingToSixteenBitsRoundsToNearestEven) {
    const uint32_t f16_edges[] = {
        0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007fffff,              // zeros, binary32 subnormals
        0x33000000, 0x33000001, 0x33800000, 0x33c00000, 0x34200000,              // 2^-25 (tie), above it, 2^-24, 1.5 and 2.5 units
        0x387fc000, 0x387fe000, 0xb87fe000, 0x387fffff, 0x38800000, 0xb8800000,  // largest subnormal, tie to 2^-14, 2^-14
        0x29000000, 0x29400000, 0xa9000000,                                     // 2^-45, 1.5 2^-45: the old overflow
        0x3f801000, 0x3f803000, 0x3f801001, 0x3f800fff, 0xbf803000,              // ties around 1 and just past them
        0x477fe000, 0x477fefff, 0x477ff000, 0xc77ff000, 0x477ff001, 0x47800000,  // 65504, below and at the tie to inf
        0x7f7fffff, 0x7f800000, 0xff800000,                                     // largest binary32, infinities
        0x7fc00000, 0xffc00000, 0x7f800001, 0x7fffffff,                         // quiet, negative and signalling NaN
    };
    for (uint32_t x : f16_edges)
        expect_narrowed(x, cuda_emu::cvt_rn_f16_f32(float_of(x)), compiler_f16(float_of(x)), "f16");
    const uint32_t bf16_edges[] = {
        0x00000000, 0x80000000, 0x00000001, 0x00008000, 0x00008001, 0x00018000,  // subnormal ties to even
        0x007f8000, 0x007fffff, 0x00800000, 0x80800000,                         // rounding up to the smallest normal, 2^-126
        0x3f808000, 0x3f818000, 0x3f808001, 0x3f807fff, 0xbf818000,              // ties around 1 and just past them
        0x29000000, 0x29400000,                                                 // the tiny probabilities
        0x7f7f7fff, 0x7f7f8000, 0xff7f8000, 0x7f7fffff, 0x7f800000, 0xff800000,  // the tie to infinity, infinities
        0x7fc00000, 0xffc00000, 0x7f800001, 0x7f80ffff,                         // NaNs, signalling ones truncating to inf
    };
    for (uint32_t x : bf16_edges)
        expect_narrowed(x, cuda_emu::cvt_rn_bf16_f32(float_of(x)), reference_bf16(float_of(x)), "bf16");
    // The edge table's own sanity: the references give the values the rules name.
    EXPECT_EQ(compiler_f16(float_of(0x33000000)), 0x0000);
    EXPECT_EQ(compiler_f16(float_of(0x387fe000)), 0x0400);
    EXPECT_EQ(compiler_f16(float_of(0x477ff000)), 0x7c00);
    EXPECT_EQ(reference_bf16(float_of(0x7f7f8000)), 0x7f80);
    EXPECT_EQ(reference_bf16(float_of(0x00018000)), 0x0002);
}

// Every 1021st binary32 pattern (all exponents, mantissas of every residue).
TEST(Conversions, NarrowingAgreesWithTheReferencesAcrossTheRange) {
    ASSERT_EQ(std::fegetround(), FE_TONEAREST);
    for (uint64_t x = 0; x <= 0xffffffffu; x += 1021) {
        const auto bits = static_cast<uint32_t>(x);
        const float f = float_of(bits);
        expect_narrowed(bits, cuda_emu::cvt_rn_f16_f32(f), compiler_f16(f), "f16");
        expect_narrowed(bits, cuda_emu::cvt_rn_bf16_f32(f), reference_bf16(f), "bf16");
    }
}

// The packing instructions take the upper half first (cvt.rn.f16x2.f32 d, a, b).
TEST(Conversions, PackedNarrowingPutsTheFirstOperandHigh) {
    EXPECT_EQ(cuda_emu::cvt_rn_f16x2_f32(1.0f, -2.0f), 0x3c00c000u);
    EXPECT_EQ(cuda_emu::cvt_rn_bf16x2_f32(1.0f, -2.0f), 0x3f80c000u);
}

// prmt.b32 picks bytes of {b, a}: catches a and b swapped (nibbles 0..3 are
// a's), the result bytes filled from the high nibble first, and the sign
// replication of a nibble's bit 3 missing or taken from the wrong bit.
TEST(Conversions, BytePermutePicksTheSelectedBytes) {
    struct Case {
        uint32_t a, b, selector, want;
    };
    const Case cases[] = {
        {0x33221100u, 0x77665544u, 0x3210u, 0x33221100u},  // identity: a as it is
        {0x33221100u, 0x77665544u, 0x7654u, 0x77665544u},  // b as it is
        {0x33221100u, 0x77665544u, 0x5140u, 0x55114400u},  // low bytes of a and b interleaved
        {0x33221100u, 0x77665544u, 0x7362u, 0x77336622u},  // high bytes of a and b interleaved
        {0x33221100u, 0x77665544u, 0x0123u, 0x00112233u},  // a reversed
        {0x00008000u, 0x0000007fu, 0x9804u, 0xff00007fu},  // bit 3: byte 1's sign fills, byte 0's does not
    };
    for (const Case &c : cases)
        EXPECT_EQ(cuda_emu::prmt(c.a, c.b, c.selector), c.want) << std::hex << "selector 0x" << c.selector;
}

}  // namespace
