// cvt.rn.f16x2.e4m3x2 and cvt.f32.f16 against decodings written here from the
// format definitions (e4m3: bias 7, subnormals at exponent 0, NaN at S.1111.111,
// no infinity) and the compiler's own binary16 type.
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

}  // namespace
