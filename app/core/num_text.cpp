// Number text: parsing and the output forms of numbers and values.
#include "core/num_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace tamso {

namespace {

// ---- UTF-8 ------------------------------------------------------------------

struct Decoded {
    char32_t cp = 0;
    std::size_t len = 1;
    bool ok = false;  // false: the byte at the position starts no valid sequence
};

// Decodes one character at `pos`. Overlong forms and values beyond U+10FFFF
// are refused; encoded surrogates are decoded as the code points they name
// (they are never printable, never digits and never white space, so every
// caller treats them sensibly).
Decoded decode_at(std::string_view s, std::size_t pos) {
    Decoded d;
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        d.cp = b0;
        d.ok = true;
        return d;
    }
    std::size_t n;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return d;
    }
    if (pos + n > s.size()) return d;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return d;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF) return d;
    d.cp = cp;
    d.len = n;
    d.ok = true;
    return d;
}

// ---- Character classes ------------------------------------------------------

// The zero of every run of ten decimal digits (general category Nd) in
// Unicode 14.0; each run holds the digits 0 to 9 in order.
constexpr char32_t kDigitZeros[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// The digit value of a decimal digit of any script, or -1.
int digit_value(char32_t c) {
    const auto* end = std::end(kDigitZeros);
    const auto* it = std::upper_bound(std::begin(kDigitZeros), end, c);
    if (it == std::begin(kDigitZeros)) return -1;
    const char32_t zero = *(it - 1);
    return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

struct Range {
    char32_t lo, hi;
};

// Characters that are not printable (Unicode 14.0): controls, format
// characters, surrogates, private use, unassigned code points and every
// separator except the plain space. Sorted, disjoint, inclusive ranges.
constexpr Range kUnprintable[] = {
    {0x0, 0x1F}, {0x7F, 0xA0}, {0xAD, 0xAD}, {0x378, 0x379}, {0x380, 0x383}, {0x38B, 0x38B},
    {0x38D, 0x38D}, {0x3A2, 0x3A2}, {0x530, 0x530}, {0x557, 0x558}, {0x58B, 0x58C}, {0x590, 0x590},
    {0x5C8, 0x5CF}, {0x5EB, 0x5EE}, {0x5F5, 0x605}, {0x61C, 0x61C}, {0x6DD, 0x6DD}, {0x70E, 0x70F},
    {0x74B, 0x74C}, {0x7B2, 0x7BF}, {0x7FB, 0x7FC}, {0x82E, 0x82F}, {0x83F, 0x83F}, {0x85C, 0x85D},
    {0x85F, 0x85F}, {0x86B, 0x86F}, {0x88F, 0x897}, {0x8E2, 0x8E2}, {0x984, 0x984}, {0x98D, 0x98E},
    {0x991, 0x992}, {0x9A9, 0x9A9}, {0x9B1, 0x9B1}, {0x9B3, 0x9B5}, {0x9BA, 0x9BB}, {0x9C5, 0x9C6},
    {0x9C9, 0x9CA}, {0x9CF, 0x9D6}, {0x9D8, 0x9DB}, {0x9DE, 0x9DE}, {0x9E4, 0x9E5}, {0x9FF, 0xA00},
    {0xA04, 0xA04}, {0xA0B, 0xA0E}, {0xA11, 0xA12}, {0xA29, 0xA29}, {0xA31, 0xA31}, {0xA34, 0xA34},
    {0xA37, 0xA37}, {0xA3A, 0xA3B}, {0xA3D, 0xA3D}, {0xA43, 0xA46}, {0xA49, 0xA4A}, {0xA4E, 0xA50},
    {0xA52, 0xA58}, {0xA5D, 0xA5D}, {0xA5F, 0xA65}, {0xA77, 0xA80}, {0xA84, 0xA84}, {0xA8E, 0xA8E},
    {0xA92, 0xA92}, {0xAA9, 0xAA9}, {0xAB1, 0xAB1}, {0xAB4, 0xAB4}, {0xABA, 0xABB}, {0xAC6, 0xAC6},
    {0xACA, 0xACA}, {0xACE, 0xACF}, {0xAD1, 0xADF}, {0xAE4, 0xAE5}, {0xAF2, 0xAF8}, {0xB00, 0xB00},
    {0xB04, 0xB04}, {0xB0D, 0xB0E}, {0xB11, 0xB12}, {0xB29, 0xB29}, {0xB31, 0xB31}, {0xB34, 0xB34},
    {0xB3A, 0xB3B}, {0xB45, 0xB46}, {0xB49, 0xB4A}, {0xB4E, 0xB54}, {0xB58, 0xB5B}, {0xB5E, 0xB5E},
    {0xB64, 0xB65}, {0xB78, 0xB81}, {0xB84, 0xB84}, {0xB8B, 0xB8D}, {0xB91, 0xB91}, {0xB96, 0xB98},
    {0xB9B, 0xB9B}, {0xB9D, 0xB9D}, {0xBA0, 0xBA2}, {0xBA5, 0xBA7}, {0xBAB, 0xBAD}, {0xBBA, 0xBBD},
    {0xBC3, 0xBC5}, {0xBC9, 0xBC9}, {0xBCE, 0xBCF}, {0xBD1, 0xBD6}, {0xBD8, 0xBE5}, {0xBFB, 0xBFF},
    {0xC0D, 0xC0D}, {0xC11, 0xC11}, {0xC29, 0xC29}, {0xC3A, 0xC3B}, {0xC45, 0xC45}, {0xC49, 0xC49},
    {0xC4E, 0xC54}, {0xC57, 0xC57}, {0xC5B, 0xC5C}, {0xC5E, 0xC5F}, {0xC64, 0xC65}, {0xC70, 0xC76},
    {0xC8D, 0xC8D}, {0xC91, 0xC91}, {0xCA9, 0xCA9}, {0xCB4, 0xCB4}, {0xCBA, 0xCBB}, {0xCC5, 0xCC5},
    {0xCC9, 0xCC9}, {0xCCE, 0xCD4}, {0xCD7, 0xCDC}, {0xCDF, 0xCDF}, {0xCE4, 0xCE5}, {0xCF0, 0xCF0},
    {0xCF3, 0xCFF}, {0xD0D, 0xD0D}, {0xD11, 0xD11}, {0xD45, 0xD45}, {0xD49, 0xD49}, {0xD50, 0xD53},
    {0xD64, 0xD65}, {0xD80, 0xD80}, {0xD84, 0xD84}, {0xD97, 0xD99}, {0xDB2, 0xDB2}, {0xDBC, 0xDBC},
    {0xDBE, 0xDBF}, {0xDC7, 0xDC9}, {0xDCB, 0xDCE}, {0xDD5, 0xDD5}, {0xDD7, 0xDD7}, {0xDE0, 0xDE5},
    {0xDF0, 0xDF1}, {0xDF5, 0xE00}, {0xE3B, 0xE3E}, {0xE5C, 0xE80}, {0xE83, 0xE83}, {0xE85, 0xE85},
    {0xE8B, 0xE8B}, {0xEA4, 0xEA4}, {0xEA6, 0xEA6}, {0xEBE, 0xEBF}, {0xEC5, 0xEC5}, {0xEC7, 0xEC7},
    {0xECE, 0xECF}, {0xEDA, 0xEDB}, {0xEE0, 0xEFF}, {0xF48, 0xF48}, {0xF6D, 0xF70}, {0xF98, 0xF98},
    {0xFBD, 0xFBD}, {0xFCD, 0xFCD}, {0xFDB, 0xFFF}, {0x10C6, 0x10C6}, {0x10C8, 0x10CC},
    {0x10CE, 0x10CF}, {0x1249, 0x1249}, {0x124E, 0x124F}, {0x1257, 0x1257}, {0x1259, 0x1259},
    {0x125E, 0x125F}, {0x1289, 0x1289}, {0x128E, 0x128F}, {0x12B1, 0x12B1}, {0x12B6, 0x12B7},
    {0x12BF, 0x12BF}, {0x12C1, 0x12C1}, {0x12C6, 0x12C7}, {0x12D7, 0x12D7}, {0x1311, 0x1311},
    {0x1316, 0x1317}, {0x135B, 0x135C}, {0x137D, 0x137F}, {0x139A, 0x139F}, {0x13F6, 0x13F7},
    {0x13FE, 0x13FF}, {0x1680, 0x1680}, {0x169D, 0x169F}, {0x16F9, 0x16FF}, {0x1716, 0x171E},
    {0x1737, 0x173F}, {0x1754, 0x175F}, {0x176D, 0x176D}, {0x1771, 0x1771}, {0x1774, 0x177F},
    {0x17DE, 0x17DF}, {0x17EA, 0x17EF}, {0x17FA, 0x17FF}, {0x180E, 0x180E}, {0x181A, 0x181F},
    {0x1879, 0x187F}, {0x18AB, 0x18AF}, {0x18F6, 0x18FF}, {0x191F, 0x191F}, {0x192C, 0x192F},
    {0x193C, 0x193F}, {0x1941, 0x1943}, {0x196E, 0x196F}, {0x1975, 0x197F}, {0x19AC, 0x19AF},
    {0x19CA, 0x19CF}, {0x19DB, 0x19DD}, {0x1A1C, 0x1A1D}, {0x1A5F, 0x1A5F}, {0x1A7D, 0x1A7E},
    {0x1A8A, 0x1A8F}, {0x1A9A, 0x1A9F}, {0x1AAE, 0x1AAF}, {0x1ACF, 0x1AFF}, {0x1B4D, 0x1B4F},
    {0x1B7F, 0x1B7F}, {0x1BF4, 0x1BFB}, {0x1C38, 0x1C3A}, {0x1C4A, 0x1C4C}, {0x1C89, 0x1C8F},
    {0x1CBB, 0x1CBC}, {0x1CC8, 0x1CCF}, {0x1CFB, 0x1CFF}, {0x1F16, 0x1F17}, {0x1F1E, 0x1F1F},
    {0x1F46, 0x1F47}, {0x1F4E, 0x1F4F}, {0x1F58, 0x1F58}, {0x1F5A, 0x1F5A}, {0x1F5C, 0x1F5C},
    {0x1F5E, 0x1F5E}, {0x1F7E, 0x1F7F}, {0x1FB5, 0x1FB5}, {0x1FC5, 0x1FC5}, {0x1FD4, 0x1FD5},
    {0x1FDC, 0x1FDC}, {0x1FF0, 0x1FF1}, {0x1FF5, 0x1FF5}, {0x1FFF, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x206F}, {0x2072, 0x2073}, {0x208F, 0x208F}, {0x209D, 0x209F}, {0x20C1, 0x20CF},
    {0x20F1, 0x20FF}, {0x218C, 0x218F}, {0x2427, 0x243F}, {0x244B, 0x245F}, {0x2B74, 0x2B75},
    {0x2B96, 0x2B96}, {0x2CF4, 0x2CF8}, {0x2D26, 0x2D26}, {0x2D28, 0x2D2C}, {0x2D2E, 0x2D2F},
    {0x2D68, 0x2D6E}, {0x2D71, 0x2D7E}, {0x2D97, 0x2D9F}, {0x2DA7, 0x2DA7}, {0x2DAF, 0x2DAF},
    {0x2DB7, 0x2DB7}, {0x2DBF, 0x2DBF}, {0x2DC7, 0x2DC7}, {0x2DCF, 0x2DCF}, {0x2DD7, 0x2DD7},
    {0x2DDF, 0x2DDF}, {0x2E5E, 0x2E7F}, {0x2E9A, 0x2E9A}, {0x2EF4, 0x2EFF}, {0x2FD6, 0x2FEF},
    {0x2FFC, 0x3000}, {0x3040, 0x3040}, {0x3097, 0x3098}, {0x3100, 0x3104}, {0x3130, 0x3130},
    {0x318F, 0x318F}, {0x31E4, 0x31EF}, {0x321F, 0x321F}, {0xA48D, 0xA48F}, {0xA4C7, 0xA4CF},
    {0xA62C, 0xA63F}, {0xA6F8, 0xA6FF}, {0xA7CB, 0xA7CF}, {0xA7D2, 0xA7D2}, {0xA7D4, 0xA7D4},
    {0xA7DA, 0xA7F1}, {0xA82D, 0xA82F}, {0xA83A, 0xA83F}, {0xA878, 0xA87F}, {0xA8C6, 0xA8CD},
    {0xA8DA, 0xA8DF}, {0xA954, 0xA95E}, {0xA97D, 0xA97F}, {0xA9CE, 0xA9CE}, {0xA9DA, 0xA9DD},
    {0xA9FF, 0xA9FF}, {0xAA37, 0xAA3F}, {0xAA4E, 0xAA4F}, {0xAA5A, 0xAA5B}, {0xAAC3, 0xAADA},
    {0xAAF7, 0xAB00}, {0xAB07, 0xAB08}, {0xAB0F, 0xAB10}, {0xAB17, 0xAB1F}, {0xAB27, 0xAB27},
    {0xAB2F, 0xAB2F}, {0xAB6C, 0xAB6F}, {0xABEE, 0xABEF}, {0xABFA, 0xABFF}, {0xD7A4, 0xD7AF},
    {0xD7C7, 0xD7CA}, {0xD7FC, 0xF8FF}, {0xFA6E, 0xFA6F}, {0xFADA, 0xFAFF}, {0xFB07, 0xFB12},
    {0xFB18, 0xFB1C}, {0xFB37, 0xFB37}, {0xFB3D, 0xFB3D}, {0xFB3F, 0xFB3F}, {0xFB42, 0xFB42},
    {0xFB45, 0xFB45}, {0xFBC3, 0xFBD2}, {0xFD90, 0xFD91}, {0xFDC8, 0xFDCE}, {0xFDD0, 0xFDEF},
    {0xFE1A, 0xFE1F}, {0xFE53, 0xFE53}, {0xFE67, 0xFE67}, {0xFE6C, 0xFE6F}, {0xFE75, 0xFE75},
    {0xFEFD, 0xFF00}, {0xFFBF, 0xFFC1}, {0xFFC8, 0xFFC9}, {0xFFD0, 0xFFD1}, {0xFFD8, 0xFFD9},
    {0xFFDD, 0xFFDF}, {0xFFE7, 0xFFE7}, {0xFFEF, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x1000C, 0x1000C},
    {0x10027, 0x10027}, {0x1003B, 0x1003B}, {0x1003E, 0x1003E}, {0x1004E, 0x1004F},
    {0x1005E, 0x1007F}, {0x100FB, 0x100FF}, {0x10103, 0x10106}, {0x10134, 0x10136},
    {0x1018F, 0x1018F}, {0x1019D, 0x1019F}, {0x101A1, 0x101CF}, {0x101FE, 0x1027F},
    {0x1029D, 0x1029F}, {0x102D1, 0x102DF}, {0x102FC, 0x102FF}, {0x10324, 0x1032C},
    {0x1034B, 0x1034F}, {0x1037B, 0x1037F}, {0x1039E, 0x1039E}, {0x103C4, 0x103C7},
    {0x103D6, 0x103FF}, {0x1049E, 0x1049F}, {0x104AA, 0x104AF}, {0x104D4, 0x104D7},
    {0x104FC, 0x104FF}, {0x10528, 0x1052F}, {0x10564, 0x1056E}, {0x1057B, 0x1057B},
    {0x1058B, 0x1058B}, {0x10593, 0x10593}, {0x10596, 0x10596}, {0x105A2, 0x105A2},
    {0x105B2, 0x105B2}, {0x105BA, 0x105BA}, {0x105BD, 0x105FF}, {0x10737, 0x1073F},
    {0x10756, 0x1075F}, {0x10768, 0x1077F}, {0x10786, 0x10786}, {0x107B1, 0x107B1},
    {0x107BB, 0x107FF}, {0x10806, 0x10807}, {0x10809, 0x10809}, {0x10836, 0x10836},
    {0x10839, 0x1083B}, {0x1083D, 0x1083E}, {0x10856, 0x10856}, {0x1089F, 0x108A6},
    {0x108B0, 0x108DF}, {0x108F3, 0x108F3}, {0x108F6, 0x108FA}, {0x1091C, 0x1091E},
    {0x1093A, 0x1093E}, {0x10940, 0x1097F}, {0x109B8, 0x109BB}, {0x109D0, 0x109D1},
    {0x10A04, 0x10A04}, {0x10A07, 0x10A0B}, {0x10A14, 0x10A14}, {0x10A18, 0x10A18},
    {0x10A36, 0x10A37}, {0x10A3B, 0x10A3E}, {0x10A49, 0x10A4F}, {0x10A59, 0x10A5F},
    {0x10AA0, 0x10ABF}, {0x10AE7, 0x10AEA}, {0x10AF7, 0x10AFF}, {0x10B36, 0x10B38},
    {0x10B56, 0x10B57}, {0x10B73, 0x10B77}, {0x10B92, 0x10B98}, {0x10B9D, 0x10BA8},
    {0x10BB0, 0x10BFF}, {0x10C49, 0x10C7F}, {0x10CB3, 0x10CBF}, {0x10CF3, 0x10CF9},
    {0x10D28, 0x10D2F}, {0x10D3A, 0x10E5F}, {0x10E7F, 0x10E7F}, {0x10EAA, 0x10EAA},
    {0x10EAE, 0x10EAF}, {0x10EB2, 0x10EFF}, {0x10F28, 0x10F2F}, {0x10F5A, 0x10F6F},
    {0x10F8A, 0x10FAF}, {0x10FCC, 0x10FDF}, {0x10FF7, 0x10FFF}, {0x1104E, 0x11051},
    {0x11076, 0x1107E}, {0x110BD, 0x110BD}, {0x110C3, 0x110CF}, {0x110E9, 0x110EF},
    {0x110FA, 0x110FF}, {0x11135, 0x11135}, {0x11148, 0x1114F}, {0x11177, 0x1117F},
    {0x111E0, 0x111E0}, {0x111F5, 0x111FF}, {0x11212, 0x11212}, {0x1123F, 0x1127F},
    {0x11287, 0x11287}, {0x11289, 0x11289}, {0x1128E, 0x1128E}, {0x1129E, 0x1129E},
    {0x112AA, 0x112AF}, {0x112EB, 0x112EF}, {0x112FA, 0x112FF}, {0x11304, 0x11304},
    {0x1130D, 0x1130E}, {0x11311, 0x11312}, {0x11329, 0x11329}, {0x11331, 0x11331},
    {0x11334, 0x11334}, {0x1133A, 0x1133A}, {0x11345, 0x11346}, {0x11349, 0x1134A},
    {0x1134E, 0x1134F}, {0x11351, 0x11356}, {0x11358, 0x1135C}, {0x11364, 0x11365},
    {0x1136D, 0x1136F}, {0x11375, 0x113FF}, {0x1145C, 0x1145C}, {0x11462, 0x1147F},
    {0x114C8, 0x114CF}, {0x114DA, 0x1157F}, {0x115B6, 0x115B7}, {0x115DE, 0x115FF},
    {0x11645, 0x1164F}, {0x1165A, 0x1165F}, {0x1166D, 0x1167F}, {0x116BA, 0x116BF},
    {0x116CA, 0x116FF}, {0x1171B, 0x1171C}, {0x1172C, 0x1172F}, {0x11747, 0x117FF},
    {0x1183C, 0x1189F}, {0x118F3, 0x118FE}, {0x11907, 0x11908}, {0x1190A, 0x1190B},
    {0x11914, 0x11914}, {0x11917, 0x11917}, {0x11936, 0x11936}, {0x11939, 0x1193A},
    {0x11947, 0x1194F}, {0x1195A, 0x1199F}, {0x119A8, 0x119A9}, {0x119D8, 0x119D9},
    {0x119E5, 0x119FF}, {0x11A48, 0x11A4F}, {0x11AA3, 0x11AAF}, {0x11AF9, 0x11BFF},
    {0x11C09, 0x11C09}, {0x11C37, 0x11C37}, {0x11C46, 0x11C4F}, {0x11C6D, 0x11C6F},
    {0x11C90, 0x11C91}, {0x11CA8, 0x11CA8}, {0x11CB7, 0x11CFF}, {0x11D07, 0x11D07},
    {0x11D0A, 0x11D0A}, {0x11D37, 0x11D39}, {0x11D3B, 0x11D3B}, {0x11D3E, 0x11D3E},
    {0x11D48, 0x11D4F}, {0x11D5A, 0x11D5F}, {0x11D66, 0x11D66}, {0x11D69, 0x11D69},
    {0x11D8F, 0x11D8F}, {0x11D92, 0x11D92}, {0x11D99, 0x11D9F}, {0x11DAA, 0x11EDF},
    {0x11EF9, 0x11FAF}, {0x11FB1, 0x11FBF}, {0x11FF2, 0x11FFE}, {0x1239A, 0x123FF},
    {0x1246F, 0x1246F}, {0x12475, 0x1247F}, {0x12544, 0x12F8F}, {0x12FF3, 0x12FFF},
    {0x1342F, 0x143FF}, {0x14647, 0x167FF}, {0x16A39, 0x16A3F}, {0x16A5F, 0x16A5F},
    {0x16A6A, 0x16A6D}, {0x16ABF, 0x16ABF}, {0x16ACA, 0x16ACF}, {0x16AEE, 0x16AEF},
    {0x16AF6, 0x16AFF}, {0x16B46, 0x16B4F}, {0x16B5A, 0x16B5A}, {0x16B62, 0x16B62},
    {0x16B78, 0x16B7C}, {0x16B90, 0x16E3F}, {0x16E9B, 0x16EFF}, {0x16F4B, 0x16F4E},
    {0x16F88, 0x16F8E}, {0x16FA0, 0x16FDF}, {0x16FE5, 0x16FEF}, {0x16FF2, 0x16FFF},
    {0x187F8, 0x187FF}, {0x18CD6, 0x18CFF}, {0x18D09, 0x1AFEF}, {0x1AFF4, 0x1AFF4},
    {0x1AFFC, 0x1AFFC}, {0x1AFFF, 0x1AFFF}, {0x1B123, 0x1B14F}, {0x1B153, 0x1B163},
    {0x1B168, 0x1B16F}, {0x1B2FC, 0x1BBFF}, {0x1BC6B, 0x1BC6F}, {0x1BC7D, 0x1BC7F},
    {0x1BC89, 0x1BC8F}, {0x1BC9A, 0x1BC9B}, {0x1BCA0, 0x1CEFF}, {0x1CF2E, 0x1CF2F},
    {0x1CF47, 0x1CF4F}, {0x1CFC4, 0x1CFFF}, {0x1D0F6, 0x1D0FF}, {0x1D127, 0x1D128},
    {0x1D173, 0x1D17A}, {0x1D1EB, 0x1D1FF}, {0x1D246, 0x1D2DF}, {0x1D2F4, 0x1D2FF},
    {0x1D357, 0x1D35F}, {0x1D379, 0x1D3FF}, {0x1D455, 0x1D455}, {0x1D49D, 0x1D49D},
    {0x1D4A0, 0x1D4A1}, {0x1D4A3, 0x1D4A4}, {0x1D4A7, 0x1D4A8}, {0x1D4AD, 0x1D4AD},
    {0x1D4BA, 0x1D4BA}, {0x1D4BC, 0x1D4BC}, {0x1D4C4, 0x1D4C4}, {0x1D506, 0x1D506},
    {0x1D50B, 0x1D50C}, {0x1D515, 0x1D515}, {0x1D51D, 0x1D51D}, {0x1D53A, 0x1D53A},
    {0x1D53F, 0x1D53F}, {0x1D545, 0x1D545}, {0x1D547, 0x1D549}, {0x1D551, 0x1D551},
    {0x1D6A6, 0x1D6A7}, {0x1D7CC, 0x1D7CD}, {0x1DA8C, 0x1DA9A}, {0x1DAA0, 0x1DAA0},
    {0x1DAB0, 0x1DEFF}, {0x1DF1F, 0x1DFFF}, {0x1E007, 0x1E007}, {0x1E019, 0x1E01A},
    {0x1E022, 0x1E022}, {0x1E025, 0x1E025}, {0x1E02B, 0x1E0FF}, {0x1E12D, 0x1E12F},
    {0x1E13E, 0x1E13F}, {0x1E14A, 0x1E14D}, {0x1E150, 0x1E28F}, {0x1E2AF, 0x1E2BF},
    {0x1E2FA, 0x1E2FE}, {0x1E300, 0x1E7DF}, {0x1E7E7, 0x1E7E7}, {0x1E7EC, 0x1E7EC},
    {0x1E7EF, 0x1E7EF}, {0x1E7FF, 0x1E7FF}, {0x1E8C5, 0x1E8C6}, {0x1E8D7, 0x1E8FF},
    {0x1E94C, 0x1E94F}, {0x1E95A, 0x1E95D}, {0x1E960, 0x1EC70}, {0x1ECB5, 0x1ED00},
    {0x1ED3E, 0x1EDFF}, {0x1EE04, 0x1EE04}, {0x1EE20, 0x1EE20}, {0x1EE23, 0x1EE23},
    {0x1EE25, 0x1EE26}, {0x1EE28, 0x1EE28}, {0x1EE33, 0x1EE33}, {0x1EE38, 0x1EE38},
    {0x1EE3A, 0x1EE3A}, {0x1EE3C, 0x1EE41}, {0x1EE43, 0x1EE46}, {0x1EE48, 0x1EE48},
    {0x1EE4A, 0x1EE4A}, {0x1EE4C, 0x1EE4C}, {0x1EE50, 0x1EE50}, {0x1EE53, 0x1EE53},
    {0x1EE55, 0x1EE56}, {0x1EE58, 0x1EE58}, {0x1EE5A, 0x1EE5A}, {0x1EE5C, 0x1EE5C},
    {0x1EE5E, 0x1EE5E}, {0x1EE60, 0x1EE60}, {0x1EE63, 0x1EE63}, {0x1EE65, 0x1EE66},
    {0x1EE6B, 0x1EE6B}, {0x1EE73, 0x1EE73}, {0x1EE78, 0x1EE78}, {0x1EE7D, 0x1EE7D},
    {0x1EE7F, 0x1EE7F}, {0x1EE8A, 0x1EE8A}, {0x1EE9C, 0x1EEA0}, {0x1EEA4, 0x1EEA4},
    {0x1EEAA, 0x1EEAA}, {0x1EEBC, 0x1EEEF}, {0x1EEF2, 0x1EFFF}, {0x1F02C, 0x1F02F},
    {0x1F094, 0x1F09F}, {0x1F0AF, 0x1F0B0}, {0x1F0C0, 0x1F0C0}, {0x1F0D0, 0x1F0D0},
    {0x1F0F6, 0x1F0FF}, {0x1F1AE, 0x1F1E5}, {0x1F203, 0x1F20F}, {0x1F23C, 0x1F23F},
    {0x1F249, 0x1F24F}, {0x1F252, 0x1F25F}, {0x1F266, 0x1F2FF}, {0x1F6D8, 0x1F6DC},
    {0x1F6ED, 0x1F6EF}, {0x1F6FD, 0x1F6FF}, {0x1F774, 0x1F77F}, {0x1F7D9, 0x1F7DF},
    {0x1F7EC, 0x1F7EF}, {0x1F7F1, 0x1F7FF}, {0x1F80C, 0x1F80F}, {0x1F848, 0x1F84F},
    {0x1F85A, 0x1F85F}, {0x1F888, 0x1F88F}, {0x1F8AE, 0x1F8AF}, {0x1F8B2, 0x1F8FF},
    {0x1FA54, 0x1FA5F}, {0x1FA6E, 0x1FA6F}, {0x1FA75, 0x1FA77}, {0x1FA7D, 0x1FA7F},
    {0x1FA87, 0x1FA8F}, {0x1FAAD, 0x1FAAF}, {0x1FABB, 0x1FABF}, {0x1FAC6, 0x1FACF},
    {0x1FADA, 0x1FADF}, {0x1FAE8, 0x1FAEF}, {0x1FAF7, 0x1FAFF}, {0x1FB93, 0x1FB93},
    {0x1FBCB, 0x1FBEF}, {0x1FBFA, 0x1FFFF}, {0x2A6E0, 0x2A6FF}, {0x2B739, 0x2B73F},
    {0x2B81E, 0x2B81F}, {0x2CEA2, 0x2CEAF}, {0x2EBE1, 0x2F7FF}, {0x2FA1E, 0x2FFFF},
    {0x3134B, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool is_printable(char32_t c) {
    const auto* end = std::end(kUnprintable);
    // The first range whose upper end is at or beyond c.
    const auto* it = std::lower_bound(std::begin(kUnprintable), end, c,
                                      [](const Range& r, char32_t v) { return r.hi < v; });
    return it == end || c < it->lo;
}

// ---- Number text to ASCII ---------------------------------------------------

// The stripped text with every decimal digit of any script replaced by its
// ASCII digit. No value when the text is not valid UTF-8 or holds a
// character outside ASCII that is not a digit.
std::optional<std::string> to_ascii_number_text(std::string_view text) {
    const std::string stripped = strip_ws(text);
    std::string out;
    out.reserve(stripped.size());
    for (std::size_t pos = 0; pos < stripped.size();) {
        const Decoded d = decode_at(stripped, pos);
        if (!d.ok) return std::nullopt;
        pos += d.len;
        if (d.cp < 0x80) {
            out += static_cast<char>(d.cp);
            continue;
        }
        const int dv = digit_value(d.cp);
        if (dv < 0) return std::nullopt;
        out += static_cast<char>('0' + dv);
    }
    return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits with single underscores between digits at `pos`; appends the
// digits to `out` and returns the number read, or -1 on a misplaced
// underscore (doubled, leading or trailing). Zero digits read is not an
// error here: the caller decides whether digits were required.
long long read_digit_part(const std::string& s, std::size_t& pos, std::string& out) {
    long long n = 0;
    if (pos < s.size() && s[pos] == '_') return -1;
    while (pos < s.size()) {
        if (is_ascii_digit(s[pos])) {
            out += s[pos++];
            ++n;
        } else if (s[pos] == '_') {
            if (pos + 1 >= s.size() || !is_ascii_digit(s[pos + 1])) return -1;
            ++pos;
        } else {
            break;
        }
    }
    return n;
}

bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// ---- Output helpers ---------------------------------------------------------

std::string printf_double(const char* fmt, int precision, double v) {
    char small[64];
    const int n = std::snprintf(small, sizeof small, fmt, precision, v);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt, precision, v);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// printf's "%[+].*e", "%[+].*E" and "%[+].*f" of a finite value, by
// std::to_chars, which is held to give printf's digits.
std::string to_chars_double(double v, std::chars_format form, int precision, bool plus, bool upper) {
    std::string out;
    char small[64];
    char* first = small;
    char* last = small + sizeof small;
    if (plus && !std::signbit(v)) *first++ = '+';
    auto res = std::to_chars(first, last, v, form, precision);
    if (res.ec == std::errc()) {
        out.assign(small, res.ptr);
    } else {
        // Long fixed forms: up to 309 integer digits and 400 decimals.
        out.resize(800);
        char* begin = out.data();
        if (plus && !std::signbit(v)) *begin++ = '+';
        res = std::to_chars(begin, out.data() + out.size(), v, form, precision);
        out.resize(static_cast<std::size_t>(res.ptr - out.data()));
    }
    if (upper) {
        for (char& c : out)
            if (c == 'e') {
                c = 'E';
                break;
            }
    }
    return out;
}

// The longest repr of a finite double ("-0.00012345678901234567" and the
// like), with room to spare.
constexpr std::size_t kReprChars = 48;

// The exact powers of ten a double holds: 10^0 to 10^22.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The significant digits of a number's shortest round-trip form and the
// decimal exponent of the first.
struct ShortestDigits {
    char digits[24];
    int count = 0;
    int exp10 = 0;
};

// The shortest round-trip digits of a > 0 found by arithmetic, when they
// number at most 15 and the last stands at 10^-22 or above (short
// decimals, instrument readings): false otherwise. Two decimals of at most
// 15 significant digits never read as one double, so a decimal N * 10^-k of
// at most 15 digits that reads back as `a` is the shortest form.
bool shortest_by_arithmetic(double a, ShortestDigits& out) {
    if (!(a >= 1e-22 && a < 1e15)) return false;
    int e2 = 0;
    std::frexp(a, &e2);  // a in [2^(e2-1), 2^e2)
    // At most floor(log10(a)), and at most one below it.
    const int e10 = static_cast<int>(std::floor((e2 - 1) * 0.30102999566398120));
    // N of 15 digits, or fewer where 10^22 is the largest exact scale.
    for (int k = std::min(22, 14 - e10), tries = 0; tries < 2 && k >= 0; ++tries, --k) {
        // When such an N exists, a * 10^k lies within 0.2 of it.
        const double n = std::nearbyint(a * kExactPow10[k]);
        if (n >= 1e15) continue;  // the estimate was one low: one scale less
        // n and 10^k are exact, so the quotient is n * 10^-k read back.
        if (n == 0 || n / kExactPow10[k] != a) return false;
        // The trailing zeros go first (readings have many), then the digits.
        auto m = static_cast<std::uint64_t>(n);
        int zeros = 0;
        for (const auto& [step, count] : {std::pair<std::uint64_t, int>{100000000, 8}, {10000, 4}, {100, 2}, {10, 1}})
            if (m % step == 0) m /= step, zeros += count;
        out.count = static_cast<int>(std::to_chars(out.digits, out.digits + sizeof out.digits, m).ptr - out.digits);
        out.exp10 = out.count + zeros - 1 - k;
        return true;
    }
    return false;
}

// printf's ".6E" of a finite value, by arithmetic where a * 10^k for the k
// that leaves seven digits before the point can be made exactly (k from 0
// to 22): the exact product p + err rounded to the nearest integer, ties to
// even as printf rounds the exact binary value. No value elsewhere.
std::optional<std::string> e6_by_arithmetic(double v, bool plus) {
    const double a = std::fabs(v);
    if (!(a >= 1e-15 && a < 1e6)) return std::nullopt;
    int e2 = 0;
    std::frexp(a, &e2);
    const int e10 = static_cast<int>(std::floor((e2 - 1) * 0.30102999566398120));  // floor(log10(a)) or one less
    for (int k = 6 - e10, tries = 0; tries < 3 && k >= 0; ++tries, --k) {
        const double p = a * kExactPow10[k];
        const double err = std::fma(a, kExactPow10[k], -p);
        // p is below 2^52, so the half integers near it are doubles and the
        // exact product lies on p's side of each; only a p exactly halfway
        // leaves the choice to err.
        double n = std::nearbyint(p);
        const double frac = p - n;
        if (frac == 0.5 && err > 0) n += 1;
        if (frac == -0.5 && err < 0) n -= 1;
        if (n >= 1e7) continue;  // eight digits: one scale less
        char digits[8] = {};
        std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(n));
        const int exp10 = 6 - k;
        char buf[24];
        char* o = buf;
        if (std::signbit(v))
            *o++ = '-';
        else if (plus)
            *o++ = '+';
        *o++ = digits[0];
        *o++ = '.';
        std::memcpy(o, digits + 1, 6);
        o += 6;
        *o++ = 'E';
        *o++ = exp10 < 0 ? '-' : '+';
        const int ae = exp10 < 0 ? -exp10 : exp10;
        if (ae < 10) *o++ = '0';
        o = std::to_chars(o, buf + sizeof buf, ae).ptr;
        return std::string(buf, o);
    }
    return std::nullopt;
}

// The same digits from to_chars' shortest scientific form, for any finite a.
void shortest_by_to_chars(double a, ShortestDigits& out) {
    char sci[32];
    const char* const sci_end = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific).ptr;
    // "d[.ddd]e<sign>XX"
    const char* p = sci;
    out.count = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') out.digits[out.count++] = *p;
    const bool exp_negative = p[1] == '-';
    int exp10 = 0;
    for (const char* q = p + 2; q < sci_end; ++q) exp10 = exp10 * 10 + (*q - '0');
    out.exp10 = exp_negative ? -exp10 : exp10;
}

// Writes the shortest round-trip form of a finite value into `buf` (at least
// kReprChars long) and returns its length: positional with at least one
// decimal when the decimal exponent lies in [-4, 16), else the exponent form
// (one digit, the others after a point, an exponent of at least two digits).
std::size_t repr_chars(char* buf, double v) {
    char* o = buf;
    if (std::signbit(v)) *o++ = '-';
    ShortestDigits d;
    if (!shortest_by_arithmetic(std::fabs(v), d)) shortest_by_to_chars(std::fabs(v), d);
    const char* const digits = d.digits;
    const int n = d.count;
    const int exp10 = d.exp10;

    if (exp10 < -4 || exp10 >= 16) {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
            o += n - 1;
        }
        *o++ = 'e';
        *o++ = exp10 < 0 ? '-' : '+';
        const int a = exp10 < 0 ? -exp10 : exp10;
        if (a < 10) *o++ = '0';
        o = std::to_chars(o, buf + kReprChars, a).ptr;
        return static_cast<std::size_t>(o - buf);
    }
    const int point = exp10 + 1;  // digits before the decimal point
    if (point <= 0) {
        *o++ = '0';
        *o++ = '.';
        for (int k = 0; k < -point; ++k) *o++ = '0';
        std::memcpy(o, digits, static_cast<std::size_t>(n));
        o += n;
    } else if (point >= n) {
        std::memcpy(o, digits, static_cast<std::size_t>(n));
        o += n;
        for (int k = n; k < point; ++k) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
    } else {
        std::memcpy(o, digits, static_cast<std::size_t>(point));
        o += point;
        *o++ = '.';
        std::memcpy(o, digits + point, static_cast<std::size_t>(n - point));
        o += n - point;
    }
    return static_cast<std::size_t>(o - buf);
}

// The word for a non-finite value, with the sign a format gives it.
std::string non_finite_word(double v, bool plus, bool upper) {
    std::string w;
    if (std::isnan(v)) {
        if (plus) w.push_back('+');
        w.append(upper ? "NAN" : "nan");
    } else {
        if (v < 0)
            w.push_back('-');
        else if (plus)
            w.push_back('+');
        w.append(upper ? "INF" : "inf");
    }
    return w;
}

int clamp_decimals(int decimals) { return std::clamp(decimals, 0, 400); }

void append_hex(std::string& out, unsigned value, int digits) {
    static const char* const hex = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) out += hex[(value >> (4 * i)) & 0xF];
}

// True when a record key is written as a bare integer: the canonical decimal
// form of an integer (no leading zeros, no plus, not "-0").
bool is_integer_key(const std::string& k) {
    std::size_t i = 0;
    if (i < k.size() && k[i] == '-') ++i;
    if (i >= k.size()) return false;
    if (k[i] == '0') return k.size() == 1;
    for (; i < k.size(); ++i)
        if (!is_ascii_digit(k[i])) return false;
    return true;
}

void write_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t pos = 0; pos < s.size();) {
        const Decoded d = decode_at(s, pos);
        // A byte that starts no valid sequence is written as the low
        // surrogate that stands for an undecodable byte, so nothing is lost
        // and the line stays plain ASCII.
        const char32_t cp = d.ok ? d.cp : 0xDC00 + static_cast<unsigned char>(s[pos]);
        pos += d.ok ? d.len : 1;
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else {
            const char32_t c = cp - 0x10000;
            out += "\\u";
            append_hex(out, 0xD800 + (c >> 10), 4);
            out += "\\u";
            append_hex(out, 0xDC00 + (c & 0x3FF), 4);
        }
    }
    out += '"';
}

// An integer in decimal, as std::to_string writes it.
template <class Int>
void append_integer(std::string& out, Int v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

void append_json_real(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-Infinity" : "Infinity";
    } else {
        char buf[kReprChars];
        out.append(buf, repr_chars(buf, v));
    }
}

void append_json_integer(std::string& out, std::int64_t v) { append_integer(out, v); }
void append_json_integer(std::string& out, std::uint64_t v) { append_integer(out, v); }

namespace {

void write_json_value(std::string& out, const Record& v) {
    using T = Record::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded: out += "null"; return;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case T::number_integer: append_integer(out, v.get<std::int64_t>()); return;
        case T::number_unsigned: append_integer(out, v.get<std::uint64_t>()); return;
        case T::number_float: append_json_real(out, v.get<double>()); return;
        case T::string: write_json_string(out, v.get_ref<const std::string&>()); return;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write_json_value(out, item);
            }
            out += ']';
            return;
        }
        case T::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                write_json_string(out, key);
                out += ": ";
                write_json_value(out, item);
            }
            out += '}';
            return;
        }
        case T::binary: {
            out += '[';
            bool first = true;
            for (const auto byte : v.get_binary()) {
                if (!first) out += ", ";
                first = false;
                out += std::to_string(static_cast<unsigned>(byte));
            }
            out += ']';
            return;
        }
    }
    out += "null";
}

// Without recursion, so that a value nested however deep (a client can send
// one) is written without exhausting the stack.
void repr_value_into(std::string& out, const Record& root, bool bare_int_keys) {
    using T = Record::value_t;
    struct Frame {
        const Record* container;
        Record::const_iterator it;
    };
    std::vector<Frame> open;
    const Record* next = &root;
    for (;;) {
        if (next) {
            const Record& v = *next;
            next = nullptr;
            switch (v.type()) {
                case T::null:
                case T::discarded: out += "None"; break;
                case T::boolean: out += py_bool(v.get<bool>()); break;
                case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
                case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
                case T::number_float: out += fmt_repr(v.get<double>()); break;
                case T::string: out += repr_string(v.get_ref<const std::string&>()); break;
                case T::array:
                    out += '[';
                    open.push_back({&v, v.begin()});
                    break;
                case T::object:
                    out += '{';
                    open.push_back({&v, v.begin()});
                    break;
                case T::binary:
                    out += "b'";
                    for (const auto byte : v.get_binary()) {
                        out += "\\x";
                        append_hex(out, byte, 2);
                    }
                    out += '\'';
                    break;
            }
        }
        if (open.empty()) return;
        Frame& f = open.back();
        if (f.it == f.container->end()) {
            out += f.container->is_array() ? ']' : '}';
            open.pop_back();
            continue;
        }
        if (f.it != f.container->begin()) out += ", ";
        if (f.container->is_object()) {
            const std::string& key = f.it.key();
            out += bare_int_keys && is_integer_key(key) ? key : repr_string(key);
            out += ": ";
        }
        next = &*f.it;
        ++f.it;
    }
}

}  // namespace

// ---- White space ------------------------------------------------------------

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string strip_ws(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        if (!d.ok || !is_unicode_space(d.cp)) {
            if (begin == text.size()) begin = pos;
            end = pos + d.len;
        }
        pos += d.len;
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

// ---- Parsing ----------------------------------------------------------------

namespace {

// White space that is a single ASCII byte: the ASCII part of the Unicode set.
bool is_ascii_space(char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// A plain ASCII number (ASCII white space around it, an optional sign,
// digits with an optional point, an optional exponent, no underscores). A
// mantissa of at most 2^53 with a power of ten up to 10^22 either way is
// one exact multiplication or division, so correctly rounded as it stands
// (instrument readings are such numbers); the others are read by
// from_chars. No value for any other text and for a value out of range:
// the general path decides those.
std::optional<double> parse_plain_number(std::string_view text) {
    const char* b = text.data();
    const char* e = b + text.size();
    while (b < e && is_ascii_space(*b)) ++b;
    while (e > b && is_ascii_space(e[-1])) --e;
    const char* p = b;
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* const mantissa = p;
    // The mantissa as the integer m times 10^scale, while m holds every
    // digit after the leading zeros.
    std::uint64_t m = 0;
    int kept = 0;
    bool whole = true;
    int scale = 0;
    std::size_t digits = 0;
    const auto take = [&](char c) {
        ++digits;
        if (m == 0 && c == '0') return;
        if (kept == 19) {
            whole = false;
            return;
        }
        m = m * 10 + static_cast<std::uint64_t>(c - '0');
        ++kept;
    };
    for (; p < e && is_ascii_digit(*p); ++p) take(*p);
    if (p < e && *p == '.')
        for (++p; p < e && is_ascii_digit(*p); ++p) {
            take(*p);
            if (scale > -1000000)
                --scale;
            else
                whole = false;  // beyond any exact power: from_chars decides
        }
    if (digits == 0) return std::nullopt;
    int exponent = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exp_negative = false;
        if (p < e && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
        const char* const exp_digits = p;
        for (; p < e && is_ascii_digit(*p); ++p) {
            if (exponent < 100000)
                exponent = exponent * 10 + (*p - '0');
            else
                whole = false;
        }
        if (p == exp_digits) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (p != e) return std::nullopt;
    double value = 0.0;
    const int e10 = scale + exponent;
    if (whole && m <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
        const auto exact = static_cast<double>(m);
        value = e10 < 0 ? exact / kExactPow10[-e10] : exact * kExactPow10[e10];
    } else {
        const auto res = std::from_chars(mantissa, e, value, std::chars_format::general);
        if (res.ec != std::errc() || res.ptr != e) return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
    if (auto v = parse_plain_number(text)) return v;
    return detail::parse_number_general(text);
}

std::optional<double> detail::parse_number_general(std::string_view text) {
    const auto ascii = to_ascii_number_text(text);
    if (!ascii) return std::nullopt;
    const std::string& s = *ascii;

    std::size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';

    const std::string_view rest = std::string_view(s).substr(pos);
    if (equals_nocase(rest, "inf") || equals_nocase(rest, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (equals_nocase(rest, "nan"))
        return negative ? -std::numeric_limits<double>::quiet_NaN()
                        : std::numeric_limits<double>::quiet_NaN();

    // Mantissa: digits [ "." [digits] ] | "." digits, underscores removed.
    std::string clean;
    clean.reserve(s.size());
    const long long int_digits = read_digit_part(s, pos, clean);
    if (int_digits < 0) return std::nullopt;
    long long frac_digits = 0;
    std::string frac;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        frac_digits = read_digit_part(s, pos, frac);
        if (frac_digits < 0) return std::nullopt;
    }
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    const std::string int_part = clean;
    if (!frac.empty()) clean += '.' + frac;

    // Exponent: (e|E) [sign] digits.
    long long exponent = 0;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        clean += 'e';
        ++pos;
        bool exp_negative = false;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
            exp_negative = s[pos] == '-';
            clean += s[pos++];
        }
        std::string exp_digits;
        const long long n = read_digit_part(s, pos, exp_digits);
        if (n <= 0) return std::nullopt;
        clean += exp_digits;
        for (const char c : exp_digits) {
            exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
        }
        if (exp_negative) exponent = -exponent;
    }
    if (pos != s.size()) return std::nullopt;

    double value = 0.0;
    const auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value,
                                     std::chars_format::general);
    if (res.ptr != clean.data() + clean.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        // Out of range: decide between overflow and underflow from the
        // decimal position of the first significant digit.
        long long magnitude = 0;
        const auto first_int = int_part.find_first_not_of('0');
        if (first_int != std::string::npos) {
            magnitude = static_cast<long long>(int_part.size() - first_int);
        } else {
            const auto first_frac = frac.find_first_not_of('0');
            magnitude = first_frac == std::string::npos ? -1'000'000'000'000LL
                                                        : -static_cast<long long>(first_frac);
        }
        value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
    const auto ascii = to_ascii_number_text(text);
    if (!ascii) return std::nullopt;
    const std::string& s = *ascii;
    std::size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
    std::string digits;
    const long long n = read_digit_part(s, pos, digits);
    if (n <= 0 || pos != s.size()) return std::nullopt;
    // Accumulate towards the negative side, which holds one value more.
    std::int64_t acc = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (const char c : digits) {
        const int d = c - '0';
        if (acc < (kMin + d) / 10) return std::nullopt;
        acc = acc * 10 - d;
    }
    if (negative) return acc;
    if (acc == kMin) return std::nullopt;
    return -acc;
}

// ---- Strict UTF-8 ------------------------------------------------------------------

int utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    int len;
    unsigned lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) { len = 3; lo = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEC) len = 3;
    else if (b == 0xED) { len = 3; hi = 0x9F; }
    else if (b >= 0xEE && b <= 0xEF) len = 3;
    else if (b == 0xF0) { len = 4; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) { len = 4; hi = 0x8F; }
    else return 0;
    for (int k = 1; k < len; ++k) {
        if (i + static_cast<std::size_t>(k) >= s.size()) return -1;
        const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) return 0;
    }
    return len;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const int n = utf8_sequence_length(s, i);
        if (n <= 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

// ---- Output forms -------------------------------------------------------------

std::string fmt_e6(double v) {
    if (!std::isfinite(v)) return non_finite_word(v, false, true);
    if (auto s = e6_by_arithmetic(v, false)) return std::move(*s);
    return to_chars_double(v, std::chars_format::scientific, 6, false, true);
}

std::string fmt_e6_signed(double v) {
    if (!std::isfinite(v)) return non_finite_word(v, true, true);
    if (auto s = e6_by_arithmetic(v, true)) return std::move(*s);
    return to_chars_double(v, std::chars_format::scientific, 6, true, true);
}

std::string fmt_g(double v) {
    if (!std::isfinite(v)) return non_finite_word(v, false, false);
    return printf_double("%.*g", 6, v);
}

std::string fmt_g(double v, int digits) {
    if (!std::isfinite(v)) return non_finite_word(v, false, false);
    return printf_double("%.*g", std::clamp(digits, 1, 17), v);
}

std::string fmt_plus_g(double v) {
    if (!std::isfinite(v)) return non_finite_word(v, true, false);
    return printf_double("%+.*g", 6, v);
}

std::string fmt_fixed(double v, int decimals, bool plus) {
    if (!std::isfinite(v)) return non_finite_word(v, plus, false);
    return to_chars_double(v, std::chars_format::fixed, clamp_decimals(decimals), plus, false);
}

std::string fmt_exp(double v, int decimals, bool plus) {
    if (!std::isfinite(v)) return non_finite_word(v, plus, false);
    return to_chars_double(v, std::chars_format::scientific, clamp_decimals(decimals), plus, false);
}

std::string fmt_exp_upper(double v, int decimals, bool plus) {
    if (!std::isfinite(v)) return non_finite_word(v, plus, true);
    return to_chars_double(v, std::chars_format::scientific, clamp_decimals(decimals), plus, true);
}

std::string fmt_count(double v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16) return fmt_fixed(v, 0);
    return fmt_repr(v);
}

std::string fmt_repr(double v) {
    if (!std::isfinite(v)) return non_finite_word(v, false, false);
    char buf[kReprChars];
    return std::string(buf, repr_chars(buf, v));
}

std::string plain_value(const Record& v) {
    if (v.is_string()) return v.get<std::string>();
    return repr_value(v);
}

// ---- Representation form ------------------------------------------------------

std::string repr_value(const Record& v) {
    std::string out;
    repr_value_into(out, v, true);
    return out;
}

std::string literal_value(const Record& v) {
    std::string out;
    repr_value_into(out, v, false);
    return out;
}

std::string repr_string(std::string_view text) {
    // Single quotes unless the text holds a single quote and no double quote.
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';

    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        if (!d.ok) {
            // An undecodable byte shows as the low surrogate that stands for it.
            out += "\\udc";
            append_hex(out, static_cast<unsigned char>(text[pos]), 2);
            ++pos;
            continue;
        }
        const char32_t cp = d.cp;
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (is_printable(cp)) {
            out.append(text.substr(pos, d.len));
        } else if (cp < 0x100) {
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp < 0x10000) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else {
            out += "\\U";
            append_hex(out, cp, 8);
        }
        pos += d.len;
    }
    out += quote;
    return out;
}

std::string py_bool(bool b) { return b ? "True" : "False"; }

// ---- JSON text form -------------------------------------------------------------

std::string write_json(const Record& v) {
    std::string out;
    write_json_value(out, v);
    return out;
}

void append_json(std::string& out, const Record& v) { write_json_value(out, v); }

// ---- Texts in messages -------------------------------------------------------------

namespace {
// Length of the well-formed UTF-8 sequence at pos, or 0.
std::size_t utf8_len_at(std::string_view s, std::size_t pos) {
    const int n = utf8_sequence_length(s, pos);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}
}  // namespace

std::string clipped(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < text.size(); ++chars) {
        if (chars == max_chars) return std::string(text.substr(0, pos)) + "\u2026";
        const std::size_t len = utf8_len_at(text, pos);
        pos += len == 0 ? 1 : len;
    }
    return std::string(text);
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t len = utf8_len_at(text, pos);
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++pos;
        } else {
            out.append(text.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

}  // namespace tamso
