// Data conversions (cvt) between the narrow floating-point formats, from the
// PTX ISA's definitions of the formats: e4m3 is 1 sign bit, 4 exponent bits
// (bias 7) and 3 mantissa bits, with subnormals at exponent 0, no infinity and
// NaN at exponent and mantissa all ones; f16 is IEEE binary16 and bf16 the
// upper half of binary32. Narrowing rounds to nearest, ties to even (.rn), in
// unsigned integer arithmetic on the bits.
#include <cstring>

#include "cuda_emu/device.h"

namespace cuda_emu {

namespace {

constexpr uint16_t kF16CanonicalNaN = 0x7fff;  // what cvt writes for a NaN of any format

// One e4m3 value as binary16 bits. Every e4m3 value is a binary16 value: the
// normals 2^-6 ... 448 and the subnormals m 2^-9 are all binary16 normals, so
// the conversion is exact and the rounding mode never applies.
uint16_t e4m3_to_f16_bits(uint8_t v) {
    const uint16_t sign = static_cast<uint16_t>(v & 0x80) << 8;
    const int exponent = (v >> 3) & 0xf;
    int mantissa = v & 0x7;
    if (exponent == 0xf && mantissa == 0x7) return kF16CanonicalNaN;
    if (exponent == 0 && mantissa == 0) return sign;  // signed zero
    int e = exponent - 7;                             // unbiased
    if (exponent == 0) {
        // Subnormal m 2^-9: normalise the mantissa (0.m 2^-6).
        e = -6;
        while (!(mantissa & 0x8)) {
            mantissa <<= 1;
            --e;
        }
        mantissa &= 0x7;
    }
    return static_cast<uint16_t>(sign | ((e + 15) << 10) | (mantissa << 7));
}

uint32_t float_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// m 2^-shift rounded to an integer, ties to even; shift in 1..31.
uint32_t shift_right_rn(uint32_t m, int shift) {
    const uint32_t kept = m >> shift, rest = m & ((1u << shift) - 1u), half = 1u << (shift - 1);
    return kept + (rest > half || (rest == half && (kept & 1u)));
}

}  // namespace

uint16_t cvt_rn_f16_f32(float f) {
    const uint32_t x = float_bits(f);
    const auto sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    const uint32_t a = x & 0x7fffffffu;
    if (a > 0x7f800000u) return kF16CanonicalNaN;
    // 65520 = 65504 + half an ulp: the tie goes to the even neighbour, 2^16, which is infinite.
    if (a >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);
    if (a >= 0x38800000u) {
        // A binary16 normal (at least 2^-14): rebias the exponent by 127 - 15 and
        // round the 23 mantissa bits to 10. A carry out of the mantissa steps the
        // exponent, which is the correctly rounded result.
        const uint32_t rebiased = a - (112u << 23);
        return static_cast<uint16_t>(sign | shift_right_rn(rebiased, 13));
    }
    // A binary16 subnormal or zero: the value in units of 2^-24. For a binary32
    // exponent field e the value is m 2^(e - 150), so m 2^(e - 126) units.
    const int e = static_cast<int>(a >> 23);
    if (e < 102) return sign;  // below 2^-25: less than half the smallest subnormal
    const uint32_t m = (a & 0x7fffffu) | 0x800000u;
    return static_cast<uint16_t>(sign | shift_right_rn(m, 126 - e));  // 0x400 when it rounds up to 2^-14
}

uint16_t cvt_rn_bf16_f32(float f) {
    const uint32_t x = float_bits(f);
    const uint32_t a = x & 0x7fffffffu;
    if (a > 0x7f800000u) return kF16CanonicalNaN;
    // The upper 16 bits rounded on the lower 16; a carry steps the exponent, up to infinity.
    return static_cast<uint16_t>(((x >> 16) & 0x8000u) | shift_right_rn(a, 16));
}

uint32_t cvt_rn_f16x2_f32(float a, float b) {
    return static_cast<uint32_t>(cvt_rn_f16_f32(b)) | static_cast<uint32_t>(cvt_rn_f16_f32(a)) << 16;
}

uint32_t cvt_rn_bf16x2_f32(float a, float b) {
    return static_cast<uint32_t>(cvt_rn_bf16_f32(b)) | static_cast<uint32_t>(cvt_rn_bf16_f32(a)) << 16;
}

uint32_t cvt_rn_f16x2_e4m3x2(uint16_t packed) {
    const uint32_t lo = e4m3_to_f16_bits(static_cast<uint8_t>(packed & 0xff));
    const uint32_t hi = e4m3_to_f16_bits(static_cast<uint8_t>(packed >> 8));
    return lo | (hi << 16);
}

uint32_t prmt(uint32_t a, uint32_t b, uint32_t selector) {
    const uint64_t bytes = static_cast<uint64_t>(b) << 32 | a;
    uint32_t d = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t nibble = (selector >> (4 * i)) & 0xf;
        uint32_t byte = static_cast<uint32_t>(bytes >> (8 * (nibble & 7))) & 0xff;
        if (nibble & 8) byte = (byte & 0x80) ? 0xff : 0x00;
        d |= byte << (8 * i);
    }
    return d;
}

float cvt_f32_f16(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    const int exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = mantissa ? 0x7fffffffu : (sign | 0x7f800000u);  // canonical NaN, or infinity
    } else if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // binary16 subnormal m 2^-24: a binary32 normal
            int e = -14;
            while (!(mantissa & 0x400)) {
                mantissa <<= 1;
                --e;
            }
            bits = sign | static_cast<uint32_t>(e + 127) << 23 | (mantissa & 0x3ff) << 13;
        }
    } else {
        bits = sign | static_cast<uint32_t>(exponent - 15 + 127) << 23 | mantissa << 13;
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace cuda_emu
