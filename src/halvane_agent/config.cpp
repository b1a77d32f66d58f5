#include "halvane_agent/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "halvane/delivery/reach.h"
#include "halvane/net/address.h"
#include "halvane/text/text.h"

extern char** environ;

namespace halvane_agent::config {
namespace {

using halvane::net::Address;
using halvane::net::Network;

constexpr const char* SERVER = "HALVANE_AGENT_SERVER";
constexpr const char* STATE_DIR = "HALVANE_AGENT_STATE_DIR";
constexpr const char* PUBLISH_IP = "HALVANE_AGENT_PUBLISH_IP";
constexpr const char* MEDIA_PORT = "HALVANE_AGENT_MEDIA_PORT";
constexpr const char* HOMEKIT_PORT = "HALVANE_AGENT_HOMEKIT_PORT";
constexpr const char* CLIAIRPLAY_PATH = "HALVANE_AGENT_CLIAIRPLAY_PATH";
constexpr const char* SPEAKER_SUBNETS = "HALVANE_AGENT_SPEAKER_SUBNETS";
constexpr const char* LOG_LEVEL = "HALVANE_AGENT_LOG_LEVEL";

constexpr const char* NOT_A_URL = "is not a URL";

const std::string FIX_SERVER =
    "set HALVANE_AGENT_SERVER to the server's public address, such as https://server.example.com";
const std::string FIX_STATE_DIR =
    "set HALVANE_AGENT_STATE_DIR to an absolute directory the hub's user can write, or leave it unset for the "
    "system's own";
const std::string FIX_PUBLISH_IP =
    "set HALVANE_AGENT_PUBLISH_IP to this machine's own LAN address, such as 192.168.20.5, or leave it unset";
const std::string FIX_SPEAKER_SUBNETS =
    "set HALVANE_AGENT_SPEAKER_SUBNETS to the speakers' own LAN subnets, comma-separated, each /22 or narrower, "
    "such as 192.168.20.0/24, or leave it empty for mDNS alone";
const std::string FIX_LOG_LEVEL =
    "set HALVANE_AGENT_LOG_LEVEL to debug, info, warning or error, or leave it unset";

// The advice names the limits and defaults in force.
std::string port_fix(const char* name, int default_port) {
  return std::string("set ") + name + " to a free TCP port from " + std::to_string(PORT_MIN) + " to " +
         std::to_string(PORT_MAX) + ", or leave it unset for " + std::to_string(default_port);
}
const std::string FIX_MEDIA_PORT = port_fix(MEDIA_PORT, DEFAULT_MEDIA_PORT);
const std::string FIX_HOMEKIT_PORT = port_fix(HOMEKIT_PORT, DEFAULT_HOMEKIT_PORT);
const std::string FIX_CLIAIRPLAY_PATH =
    "set HALVANE_AGENT_CLIAIRPLAY_PATH to the absolute path of the cliairplay binary, or leave it unset for " +
    std::string(DEFAULT_CLIAIRPLAY_PATH);

// ---- Unicode facts (Unicode 14 character database) ---------------------------------------------------------

struct CodeRange {
  char32_t first;
  char32_t last;
};

// The zero of every run of ten decimal digits (general category Nd).
constexpr char32_t DECIMAL_ZEROS[] = {
    0x30, 0x660, 0x6F0, 0x7C0, 0x966, 0x9E6, 0xA66, 0xAE6, 0xB66, 0xBE6,
    0xC66, 0xCE6, 0xD66, 0xDE6, 0xE50, 0xED0, 0xF20, 0x1040, 0x1090, 0x17E0,
    0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620,
    0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10, 0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};
// Code points beyond ASCII that are not printable: controls, format characters, surrogates, private use,
// unassigned, and the separators (the space alone is printable).
constexpr CodeRange NOT_PRINTABLE[] = {
    {0x80, 0xA0}, {0xAD, 0xAD}, {0x378, 0x379}, {0x380, 0x383}, {0x38B, 0x38B},
    {0x38D, 0x38D}, {0x3A2, 0x3A2}, {0x530, 0x530}, {0x557, 0x558}, {0x58B, 0x58C},
    {0x590, 0x590}, {0x5C8, 0x5CF}, {0x5EB, 0x5EE}, {0x5F5, 0x605}, {0x61C, 0x61C},
    {0x6DD, 0x6DD}, {0x70E, 0x70F}, {0x74B, 0x74C}, {0x7B2, 0x7BF}, {0x7FB, 0x7FC},
    {0x82E, 0x82F}, {0x83F, 0x83F}, {0x85C, 0x85D}, {0x85F, 0x85F}, {0x86B, 0x86F},
    {0x88F, 0x897}, {0x8E2, 0x8E2}, {0x984, 0x984}, {0x98D, 0x98E}, {0x991, 0x992},
    {0x9A9, 0x9A9}, {0x9B1, 0x9B1}, {0x9B3, 0x9B5}, {0x9BA, 0x9BB}, {0x9C5, 0x9C6},
    {0x9C9, 0x9CA}, {0x9CF, 0x9D6}, {0x9D8, 0x9DB}, {0x9DE, 0x9DE}, {0x9E4, 0x9E5},
    {0x9FF, 0xA00}, {0xA04, 0xA04}, {0xA0B, 0xA0E}, {0xA11, 0xA12}, {0xA29, 0xA29},
    {0xA31, 0xA31}, {0xA34, 0xA34}, {0xA37, 0xA37}, {0xA3A, 0xA3B}, {0xA3D, 0xA3D},
    {0xA43, 0xA46}, {0xA49, 0xA4A}, {0xA4E, 0xA50}, {0xA52, 0xA58}, {0xA5D, 0xA5D},
    {0xA5F, 0xA65}, {0xA77, 0xA80}, {0xA84, 0xA84}, {0xA8E, 0xA8E}, {0xA92, 0xA92},
    {0xAA9, 0xAA9}, {0xAB1, 0xAB1}, {0xAB4, 0xAB4}, {0xABA, 0xABB}, {0xAC6, 0xAC6},
    {0xACA, 0xACA}, {0xACE, 0xACF}, {0xAD1, 0xADF}, {0xAE4, 0xAE5}, {0xAF2, 0xAF8},
    {0xB00, 0xB00}, {0xB04, 0xB04}, {0xB0D, 0xB0E}, {0xB11, 0xB12}, {0xB29, 0xB29},
    {0xB31, 0xB31}, {0xB34, 0xB34}, {0xB3A, 0xB3B}, {0xB45, 0xB46}, {0xB49, 0xB4A},
    {0xB4E, 0xB54}, {0xB58, 0xB5B}, {0xB5E, 0xB5E}, {0xB64, 0xB65}, {0xB78, 0xB81},
    {0xB84, 0xB84}, {0xB8B, 0xB8D}, {0xB91, 0xB91}, {0xB96, 0xB98}, {0xB9B, 0xB9B},
    {0xB9D, 0xB9D}, {0xBA0, 0xBA2}, {0xBA5, 0xBA7}, {0xBAB, 0xBAD}, {0xBBA, 0xBBD},
    {0xBC3, 0xBC5}, {0xBC9, 0xBC9}, {0xBCE, 0xBCF}, {0xBD1, 0xBD6}, {0xBD8, 0xBE5},
    {0xBFB, 0xBFF}, {0xC0D, 0xC0D}, {0xC11, 0xC11}, {0xC29, 0xC29}, {0xC3A, 0xC3B},
    {0xC45, 0xC45}, {0xC49, 0xC49}, {0xC4E, 0xC54}, {0xC57, 0xC57}, {0xC5B, 0xC5C},
    {0xC5E, 0xC5F}, {0xC64, 0xC65}, {0xC70, 0xC76}, {0xC8D, 0xC8D}, {0xC91, 0xC91},
    {0xCA9, 0xCA9}, {0xCB4, 0xCB4}, {0xCBA, 0xCBB}, {0xCC5, 0xCC5}, {0xCC9, 0xCC9},
    {0xCCE, 0xCD4}, {0xCD7, 0xCDC}, {0xCDF, 0xCDF}, {0xCE4, 0xCE5}, {0xCF0, 0xCF0},
    {0xCF3, 0xCFF}, {0xD0D, 0xD0D}, {0xD11, 0xD11}, {0xD45, 0xD45}, {0xD49, 0xD49},
    {0xD50, 0xD53}, {0xD64, 0xD65}, {0xD80, 0xD80}, {0xD84, 0xD84}, {0xD97, 0xD99},
    {0xDB2, 0xDB2}, {0xDBC, 0xDBC}, {0xDBE, 0xDBF}, {0xDC7, 0xDC9}, {0xDCB, 0xDCE},
    {0xDD5, 0xDD5}, {0xDD7, 0xDD7}, {0xDE0, 0xDE5}, {0xDF0, 0xDF1}, {0xDF5, 0xE00},
    {0xE3B, 0xE3E}, {0xE5C, 0xE80}, {0xE83, 0xE83}, {0xE85, 0xE85}, {0xE8B, 0xE8B},
    {0xEA4, 0xEA4}, {0xEA6, 0xEA6}, {0xEBE, 0xEBF}, {0xEC5, 0xEC5}, {0xEC7, 0xEC7},
    {0xECE, 0xECF}, {0xEDA, 0xEDB}, {0xEE0, 0xEFF}, {0xF48, 0xF48}, {0xF6D, 0xF70},
    {0xF98, 0xF98}, {0xFBD, 0xFBD}, {0xFCD, 0xFCD}, {0xFDB, 0xFFF}, {0x10C6, 0x10C6},
    {0x10C8, 0x10CC}, {0x10CE, 0x10CF}, {0x1249, 0x1249}, {0x124E, 0x124F}, {0x1257, 0x1257},
    {0x1259, 0x1259}, {0x125E, 0x125F}, {0x1289, 0x1289}, {0x128E, 0x128F}, {0x12B1, 0x12B1},
    {0x12B6, 0x12B7}, {0x12BF, 0x12BF}, {0x12C1, 0x12C1}, {0x12C6, 0x12C7}, {0x12D7, 0x12D7},
    {0x1311, 0x1311}, {0x1316, 0x1317}, {0x135B, 0x135C}, {0x137D, 0x137F}, {0x139A, 0x139F},
    {0x13F6, 0x13F7}, {0x13FE, 0x13FF}, {0x1680, 0x1680}, {0x169D, 0x169F}, {0x16F9, 0x16FF},
    {0x1716, 0x171E}, {0x1737, 0x173F}, {0x1754, 0x175F}, {0x176D, 0x176D}, {0x1771, 0x1771},
    {0x1774, 0x177F}, {0x17DE, 0x17DF}, {0x17EA, 0x17EF}, {0x17FA, 0x17FF}, {0x180E, 0x180E},
    {0x181A, 0x181F}, {0x1879, 0x187F}, {0x18AB, 0x18AF}, {0x18F6, 0x18FF}, {0x191F, 0x191F},
    {0x192C, 0x192F}, {0x193C, 0x193F}, {0x1941, 0x1943}, {0x196E, 0x196F}, {0x1975, 0x197F},
    {0x19AC, 0x19AF}, {0x19CA, 0x19CF}, {0x19DB, 0x19DD}, {0x1A1C, 0x1A1D}, {0x1A5F, 0x1A5F},
    {0x1A7D, 0x1A7E}, {0x1A8A, 0x1A8F}, {0x1A9A, 0x1A9F}, {0x1AAE, 0x1AAF}, {0x1ACF, 0x1AFF},
    {0x1B4D, 0x1B4F}, {0x1B7F, 0x1B7F}, {0x1BF4, 0x1BFB}, {0x1C38, 0x1C3A}, {0x1C4A, 0x1C4C},
    {0x1C89, 0x1C8F}, {0x1CBB, 0x1CBC}, {0x1CC8, 0x1CCF}, {0x1CFB, 0x1CFF}, {0x1F16, 0x1F17},
    {0x1F1E, 0x1F1F}, {0x1F46, 0x1F47}, {0x1F4E, 0x1F4F}, {0x1F58, 0x1F58}, {0x1F5A, 0x1F5A},
    {0x1F5C, 0x1F5C}, {0x1F5E, 0x1F5E}, {0x1F7E, 0x1F7F}, {0x1FB5, 0x1FB5}, {0x1FC5, 0x1FC5},
    {0x1FD4, 0x1FD5}, {0x1FDC, 0x1FDC}, {0x1FF0, 0x1FF1}, {0x1FF5, 0x1FF5}, {0x1FFF, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x206F}, {0x2072, 0x2073}, {0x208F, 0x208F}, {0x209D, 0x209F},
    {0x20C1, 0x20CF}, {0x20F1, 0x20FF}, {0x218C, 0x218F}, {0x2427, 0x243F}, {0x244B, 0x245F},
    {0x2B74, 0x2B75}, {0x2B96, 0x2B96}, {0x2CF4, 0x2CF8}, {0x2D26, 0x2D26}, {0x2D28, 0x2D2C},
    {0x2D2E, 0x2D2F}, {0x2D68, 0x2D6E}, {0x2D71, 0x2D7E}, {0x2D97, 0x2D9F}, {0x2DA7, 0x2DA7},
    {0x2DAF, 0x2DAF}, {0x2DB7, 0x2DB7}, {0x2DBF, 0x2DBF}, {0x2DC7, 0x2DC7}, {0x2DCF, 0x2DCF},
    {0x2DD7, 0x2DD7}, {0x2DDF, 0x2DDF}, {0x2E5E, 0x2E7F}, {0x2E9A, 0x2E9A}, {0x2EF4, 0x2EFF},
    {0x2FD6, 0x2FEF}, {0x2FFC, 0x3000}, {0x3040, 0x3040}, {0x3097, 0x3098}, {0x3100, 0x3104},
    {0x3130, 0x3130}, {0x318F, 0x318F}, {0x31E4, 0x31EF}, {0x321F, 0x321F}, {0xA48D, 0xA48F},
    {0xA4C7, 0xA4CF}, {0xA62C, 0xA63F}, {0xA6F8, 0xA6FF}, {0xA7CB, 0xA7CF}, {0xA7D2, 0xA7D2},
    {0xA7D4, 0xA7D4}, {0xA7DA, 0xA7F1}, {0xA82D, 0xA82F}, {0xA83A, 0xA83F}, {0xA878, 0xA87F},
    {0xA8C6, 0xA8CD}, {0xA8DA, 0xA8DF}, {0xA954, 0xA95E}, {0xA97D, 0xA97F}, {0xA9CE, 0xA9CE},
    {0xA9DA, 0xA9DD}, {0xA9FF, 0xA9FF}, {0xAA37, 0xAA3F}, {0xAA4E, 0xAA4F}, {0xAA5A, 0xAA5B},
    {0xAAC3, 0xAADA}, {0xAAF7, 0xAB00}, {0xAB07, 0xAB08}, {0xAB0F, 0xAB10}, {0xAB17, 0xAB1F},
    {0xAB27, 0xAB27}, {0xAB2F, 0xAB2F}, {0xAB6C, 0xAB6F}, {0xABEE, 0xABEF}, {0xABFA, 0xABFF},
    {0xD7A4, 0xD7AF}, {0xD7C7, 0xD7CA}, {0xD7FC, 0xF8FF}, {0xFA6E, 0xFA6F}, {0xFADA, 0xFAFF},
    {0xFB07, 0xFB12}, {0xFB18, 0xFB1C}, {0xFB37, 0xFB37}, {0xFB3D, 0xFB3D}, {0xFB3F, 0xFB3F},
    {0xFB42, 0xFB42}, {0xFB45, 0xFB45}, {0xFBC3, 0xFBD2}, {0xFD90, 0xFD91}, {0xFDC8, 0xFDCE},
    {0xFDD0, 0xFDEF}, {0xFE1A, 0xFE1F}, {0xFE53, 0xFE53}, {0xFE67, 0xFE67}, {0xFE6C, 0xFE6F},
    {0xFE75, 0xFE75}, {0xFEFD, 0xFF00}, {0xFFBF, 0xFFC1}, {0xFFC8, 0xFFC9}, {0xFFD0, 0xFFD1},
    {0xFFD8, 0xFFD9}, {0xFFDD, 0xFFDF}, {0xFFE7, 0xFFE7}, {0xFFEF, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x1000C, 0x1000C}, {0x10027, 0x10027}, {0x1003B, 0x1003B}, {0x1003E, 0x1003E}, {0x1004E, 0x1004F},
    {0x1005E, 0x1007F}, {0x100FB, 0x100FF}, {0x10103, 0x10106}, {0x10134, 0x10136}, {0x1018F, 0x1018F},
    {0x1019D, 0x1019F}, {0x101A1, 0x101CF}, {0x101FE, 0x1027F}, {0x1029D, 0x1029F}, {0x102D1, 0x102DF},
    {0x102FC, 0x102FF}, {0x10324, 0x1032C}, {0x1034B, 0x1034F}, {0x1037B, 0x1037F}, {0x1039E, 0x1039E},
    {0x103C4, 0x103C7}, {0x103D6, 0x103FF}, {0x1049E, 0x1049F}, {0x104AA, 0x104AF}, {0x104D4, 0x104D7},
    {0x104FC, 0x104FF}, {0x10528, 0x1052F}, {0x10564, 0x1056E}, {0x1057B, 0x1057B}, {0x1058B, 0x1058B},
    {0x10593, 0x10593}, {0x10596, 0x10596}, {0x105A2, 0x105A2}, {0x105B2, 0x105B2}, {0x105BA, 0x105BA},
    {0x105BD, 0x105FF}, {0x10737, 0x1073F}, {0x10756, 0x1075F}, {0x10768, 0x1077F}, {0x10786, 0x10786},
    {0x107B1, 0x107B1}, {0x107BB, 0x107FF}, {0x10806, 0x10807}, {0x10809, 0x10809}, {0x10836, 0x10836},
    {0x10839, 0x1083B}, {0x1083D, 0x1083E}, {0x10856, 0x10856}, {0x1089F, 0x108A6}, {0x108B0, 0x108DF},
    {0x108F3, 0x108F3}, {0x108F6, 0x108FA}, {0x1091C, 0x1091E}, {0x1093A, 0x1093E}, {0x10940, 0x1097F},
    {0x109B8, 0x109BB}, {0x109D0, 0x109D1}, {0x10A04, 0x10A04}, {0x10A07, 0x10A0B}, {0x10A14, 0x10A14},
    {0x10A18, 0x10A18}, {0x10A36, 0x10A37}, {0x10A3B, 0x10A3E}, {0x10A49, 0x10A4F}, {0x10A59, 0x10A5F},
    {0x10AA0, 0x10ABF}, {0x10AE7, 0x10AEA}, {0x10AF7, 0x10AFF}, {0x10B36, 0x10B38}, {0x10B56, 0x10B57},
    {0x10B73, 0x10B77}, {0x10B92, 0x10B98}, {0x10B9D, 0x10BA8}, {0x10BB0, 0x10BFF}, {0x10C49, 0x10C7F},
    {0x10CB3, 0x10CBF}, {0x10CF3, 0x10CF9}, {0x10D28, 0x10D2F}, {0x10D3A, 0x10E5F}, {0x10E7F, 0x10E7F},
    {0x10EAA, 0x10EAA}, {0x10EAE, 0x10EAF}, {0x10EB2, 0x10EFF}, {0x10F28, 0x10F2F}, {0x10F5A, 0x10F6F},
    {0x10F8A, 0x10FAF}, {0x10FCC, 0x10FDF}, {0x10FF7, 0x10FFF}, {0x1104E, 0x11051}, {0x11076, 0x1107E},
    {0x110BD, 0x110BD}, {0x110C3, 0x110CF}, {0x110E9, 0x110EF}, {0x110FA, 0x110FF}, {0x11135, 0x11135},
    {0x11148, 0x1114F}, {0x11177, 0x1117F}, {0x111E0, 0x111E0}, {0x111F5, 0x111FF}, {0x11212, 0x11212},
    {0x1123F, 0x1127F}, {0x11287, 0x11287}, {0x11289, 0x11289}, {0x1128E, 0x1128E}, {0x1129E, 0x1129E},
    {0x112AA, 0x112AF}, {0x112EB, 0x112EF}, {0x112FA, 0x112FF}, {0x11304, 0x11304}, {0x1130D, 0x1130E},
    {0x11311, 0x11312}, {0x11329, 0x11329}, {0x11331, 0x11331}, {0x11334, 0x11334}, {0x1133A, 0x1133A},
    {0x11345, 0x11346}, {0x11349, 0x1134A}, {0x1134E, 0x1134F}, {0x11351, 0x11356}, {0x11358, 0x1135C},
    {0x11364, 0x11365}, {0x1136D, 0x1136F}, {0x11375, 0x113FF}, {0x1145C, 0x1145C}, {0x11462, 0x1147F},
    {0x114C8, 0x114CF}, {0x114DA, 0x1157F}, {0x115B6, 0x115B7}, {0x115DE, 0x115FF}, {0x11645, 0x1164F},
    {0x1165A, 0x1165F}, {0x1166D, 0x1167F}, {0x116BA, 0x116BF}, {0x116CA, 0x116FF}, {0x1171B, 0x1171C},
    {0x1172C, 0x1172F}, {0x11747, 0x117FF}, {0x1183C, 0x1189F}, {0x118F3, 0x118FE}, {0x11907, 0x11908},
    {0x1190A, 0x1190B}, {0x11914, 0x11914}, {0x11917, 0x11917}, {0x11936, 0x11936}, {0x11939, 0x1193A},
    {0x11947, 0x1194F}, {0x1195A, 0x1199F}, {0x119A8, 0x119A9}, {0x119D8, 0x119D9}, {0x119E5, 0x119FF},
    {0x11A48, 0x11A4F}, {0x11AA3, 0x11AAF}, {0x11AF9, 0x11BFF}, {0x11C09, 0x11C09}, {0x11C37, 0x11C37},
    {0x11C46, 0x11C4F}, {0x11C6D, 0x11C6F}, {0x11C90, 0x11C91}, {0x11CA8, 0x11CA8}, {0x11CB7, 0x11CFF},
    {0x11D07, 0x11D07}, {0x11D0A, 0x11D0A}, {0x11D37, 0x11D39}, {0x11D3B, 0x11D3B}, {0x11D3E, 0x11D3E},
    {0x11D48, 0x11D4F}, {0x11D5A, 0x11D5F}, {0x11D66, 0x11D66}, {0x11D69, 0x11D69}, {0x11D8F, 0x11D8F},
    {0x11D92, 0x11D92}, {0x11D99, 0x11D9F}, {0x11DAA, 0x11EDF}, {0x11EF9, 0x11FAF}, {0x11FB1, 0x11FBF},
    {0x11FF2, 0x11FFE}, {0x1239A, 0x123FF}, {0x1246F, 0x1246F}, {0x12475, 0x1247F}, {0x12544, 0x12F8F},
    {0x12FF3, 0x12FFF}, {0x1342F, 0x143FF}, {0x14647, 0x167FF}, {0x16A39, 0x16A3F}, {0x16A5F, 0x16A5F},
    {0x16A6A, 0x16A6D}, {0x16ABF, 0x16ABF}, {0x16ACA, 0x16ACF}, {0x16AEE, 0x16AEF}, {0x16AF6, 0x16AFF},
    {0x16B46, 0x16B4F}, {0x16B5A, 0x16B5A}, {0x16B62, 0x16B62}, {0x16B78, 0x16B7C}, {0x16B90, 0x16E3F},
    {0x16E9B, 0x16EFF}, {0x16F4B, 0x16F4E}, {0x16F88, 0x16F8E}, {0x16FA0, 0x16FDF}, {0x16FE5, 0x16FEF},
    {0x16FF2, 0x16FFF}, {0x187F8, 0x187FF}, {0x18CD6, 0x18CFF}, {0x18D09, 0x1AFEF}, {0x1AFF4, 0x1AFF4},
    {0x1AFFC, 0x1AFFC}, {0x1AFFF, 0x1AFFF}, {0x1B123, 0x1B14F}, {0x1B153, 0x1B163}, {0x1B168, 0x1B16F},
    {0x1B2FC, 0x1BBFF}, {0x1BC6B, 0x1BC6F}, {0x1BC7D, 0x1BC7F}, {0x1BC89, 0x1BC8F}, {0x1BC9A, 0x1BC9B},
    {0x1BCA0, 0x1CEFF}, {0x1CF2E, 0x1CF2F}, {0x1CF47, 0x1CF4F}, {0x1CFC4, 0x1CFFF}, {0x1D0F6, 0x1D0FF},
    {0x1D127, 0x1D128}, {0x1D173, 0x1D17A}, {0x1D1EB, 0x1D1FF}, {0x1D246, 0x1D2DF}, {0x1D2F4, 0x1D2FF},
    {0x1D357, 0x1D35F}, {0x1D379, 0x1D3FF}, {0x1D455, 0x1D455}, {0x1D49D, 0x1D49D}, {0x1D4A0, 0x1D4A1},
    {0x1D4A3, 0x1D4A4}, {0x1D4A7, 0x1D4A8}, {0x1D4AD, 0x1D4AD}, {0x1D4BA, 0x1D4BA}, {0x1D4BC, 0x1D4BC},
    {0x1D4C4, 0x1D4C4}, {0x1D506, 0x1D506}, {0x1D50B, 0x1D50C}, {0x1D515, 0x1D515}, {0x1D51D, 0x1D51D},
    {0x1D53A, 0x1D53A}, {0x1D53F, 0x1D53F}, {0x1D545, 0x1D545}, {0x1D547, 0x1D549}, {0x1D551, 0x1D551},
    {0x1D6A6, 0x1D6A7}, {0x1D7CC, 0x1D7CD}, {0x1DA8C, 0x1DA9A}, {0x1DAA0, 0x1DAA0}, {0x1DAB0, 0x1DEFF},
    {0x1DF1F, 0x1DFFF}, {0x1E007, 0x1E007}, {0x1E019, 0x1E01A}, {0x1E022, 0x1E022}, {0x1E025, 0x1E025},
    {0x1E02B, 0x1E0FF}, {0x1E12D, 0x1E12F}, {0x1E13E, 0x1E13F}, {0x1E14A, 0x1E14D}, {0x1E150, 0x1E28F},
    {0x1E2AF, 0x1E2BF}, {0x1E2FA, 0x1E2FE}, {0x1E300, 0x1E7DF}, {0x1E7E7, 0x1E7E7}, {0x1E7EC, 0x1E7EC},
    {0x1E7EF, 0x1E7EF}, {0x1E7FF, 0x1E7FF}, {0x1E8C5, 0x1E8C6}, {0x1E8D7, 0x1E8FF}, {0x1E94C, 0x1E94F},
    {0x1E95A, 0x1E95D}, {0x1E960, 0x1EC70}, {0x1ECB5, 0x1ED00}, {0x1ED3E, 0x1EDFF}, {0x1EE04, 0x1EE04},
    {0x1EE20, 0x1EE20}, {0x1EE23, 0x1EE23}, {0x1EE25, 0x1EE26}, {0x1EE28, 0x1EE28}, {0x1EE33, 0x1EE33},
    {0x1EE38, 0x1EE38}, {0x1EE3A, 0x1EE3A}, {0x1EE3C, 0x1EE41}, {0x1EE43, 0x1EE46}, {0x1EE48, 0x1EE48},
    {0x1EE4A, 0x1EE4A}, {0x1EE4C, 0x1EE4C}, {0x1EE50, 0x1EE50}, {0x1EE53, 0x1EE53}, {0x1EE55, 0x1EE56},
    {0x1EE58, 0x1EE58}, {0x1EE5A, 0x1EE5A}, {0x1EE5C, 0x1EE5C}, {0x1EE5E, 0x1EE5E}, {0x1EE60, 0x1EE60},
    {0x1EE63, 0x1EE63}, {0x1EE65, 0x1EE66}, {0x1EE6B, 0x1EE6B}, {0x1EE73, 0x1EE73}, {0x1EE78, 0x1EE78},
    {0x1EE7D, 0x1EE7D}, {0x1EE7F, 0x1EE7F}, {0x1EE8A, 0x1EE8A}, {0x1EE9C, 0x1EEA0}, {0x1EEA4, 0x1EEA4},
    {0x1EEAA, 0x1EEAA}, {0x1EEBC, 0x1EEEF}, {0x1EEF2, 0x1EFFF}, {0x1F02C, 0x1F02F}, {0x1F094, 0x1F09F},
    {0x1F0AF, 0x1F0B0}, {0x1F0C0, 0x1F0C0}, {0x1F0D0, 0x1F0D0}, {0x1F0F6, 0x1F0FF}, {0x1F1AE, 0x1F1E5},
    {0x1F203, 0x1F20F}, {0x1F23C, 0x1F23F}, {0x1F249, 0x1F24F}, {0x1F252, 0x1F25F}, {0x1F266, 0x1F2FF},
    {0x1F6D8, 0x1F6DC}, {0x1F6ED, 0x1F6EF}, {0x1F6FD, 0x1F6FF}, {0x1F774, 0x1F77F}, {0x1F7D9, 0x1F7DF},
    {0x1F7EC, 0x1F7EF}, {0x1F7F1, 0x1F7FF}, {0x1F80C, 0x1F80F}, {0x1F848, 0x1F84F}, {0x1F85A, 0x1F85F},
    {0x1F888, 0x1F88F}, {0x1F8AE, 0x1F8AF}, {0x1F8B2, 0x1F8FF}, {0x1FA54, 0x1FA5F}, {0x1FA6E, 0x1FA6F},
    {0x1FA75, 0x1FA77}, {0x1FA7D, 0x1FA7F}, {0x1FA87, 0x1FA8F}, {0x1FAAD, 0x1FAAF}, {0x1FABB, 0x1FABF},
    {0x1FAC6, 0x1FACF}, {0x1FADA, 0x1FADF}, {0x1FAE8, 0x1FAEF}, {0x1FAF7, 0x1FAFF}, {0x1FB93, 0x1FB93},
    {0x1FBCB, 0x1FBEF}, {0x1FBFA, 0x1FFFF}, {0x2A6E0, 0x2A6FF}, {0x2B739, 0x2B73F}, {0x2B81E, 0x2B81F},
    {0x2CEA2, 0x2CEAF}, {0x2EBE1, 0x2F7FF}, {0x2FA1E, 0x2FFFF}, {0x3134B, 0xE00FF}, {0xE01F0, 0x10FFFF},
};
// Code points whose compatibility decomposition holds "/", "?", "#", "@" or ":".
constexpr char32_t DECOMPOSE_TO_DELIMITER[] = {
    0x2047, 0x2048, 0x2049, 0x2100, 0x2101, 0x2105, 0x2106, 0x2A74, 0xFE13, 0xFE16,
    0xFE55, 0xFE56, 0xFE5F, 0xFE6B, 0xFF03, 0xFF0F, 0xFF1A, 0xFF1F, 0xFF20,
};

using Code = std::vector<char32_t>;
constexpr char32_t ESCAPED_BYTE_BASE = 0xDC00;  // an undecodable byte b stands as U+DC00 + b

// The text as code points; each byte of an ill-formed sequence becomes U+DC00 + the byte.
Code code_points(std::string_view text) {
  Code points;
  for (std::size_t at = 0; at < text.size();) {
    auto step = halvane::text::decode_step(text, at);
    if (step.valid) {
      points.push_back(step.code_point);
    } else {
      for (std::size_t i = 0; i < step.length; ++i) {
        points.push_back(ESCAPED_BYTE_BASE + static_cast<unsigned char>(text[at + i]));
      }
    }
    at += step.length;
  }
  return points;
}

int decimal_value(char32_t point) {
  auto after = std::upper_bound(std::begin(DECIMAL_ZEROS), std::end(DECIMAL_ZEROS), point);
  if (after == std::begin(DECIMAL_ZEROS)) return -1;
  char32_t zero = *std::prev(after);
  return point - zero < 10 ? static_cast<int>(point - zero) : -1;
}

bool printable(char32_t point) {
  if (point < 0x80) return point >= 0x20 && point != 0x7F;
  auto after = std::upper_bound(std::begin(NOT_PRINTABLE), std::end(NOT_PRINTABLE), point,
                                [](char32_t p, const CodeRange& range) { return p < range.first; });
  return after == std::begin(NOT_PRINTABLE) || point > std::prev(after)->last;
}

void append_utf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---- The server's address ----------------------------------------------------------------------------------

struct SplitUrl {
  std::string scheme;
  std::string host;  // lower case but for a zone; empty when there is none
  std::optional<long> port;
  bool user_part = false;      // an "@" in the location, even with nothing before it
  bool query_mark = false;     // a "?", even with nothing after it
  bool fragment_mark = false;  // a "#", even with nothing after it
};

// "v", hexadecimal digits, ".", and at least one more character: a future IP literal.
bool future_literal(std::string_view host) {
  if (host.size() < 4 || host.front() != 'v') return false;
  std::size_t at = 1;
  while (at < host.size() && hex_digit(host[at])) ++at;
  return at > 1 && at < host.size() && host[at] == '.' && at + 1 < host.size();
}

bool bracketed_host_allowed(std::string_view host) {
  if (!host.empty() && host.front() == 'v') return future_literal(host);
  auto address = Address::parse(host);
  return address && address->is_v6();
}

bool brackets_well_placed(std::string_view location) {
  const bool open = location.find('[') != std::string_view::npos;
  const bool close = location.find(']') != std::string_view::npos;
  if (open != close) return false;
  if (!open) return true;
  std::size_t at = location.rfind('@');
  std::string_view host_and_port = at == std::string_view::npos ? location : location.substr(at + 1);
  std::size_t bracket = host_and_port.find('[');
  std::string_view host;
  if (bracket != std::string_view::npos) {
    if (bracket != 0) return false;
    std::string_view inside = host_and_port.substr(1);
    std::size_t end = inside.find(']');
    host = inside.substr(0, end);
    std::string_view after = end == std::string_view::npos ? std::string_view() : inside.substr(end + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    host = host_and_port.substr(0, host_and_port.find(':'));
  }
  return bracketed_host_allowed(host);
}

// A location beyond ASCII whose compatibility form would bring in a delimiter names another place than it shows.
bool hides_a_delimiter(std::string_view location) {
  for (char32_t point : code_points(location)) {
    if (std::binary_search(std::begin(DECOMPOSE_TO_DELIMITER), std::end(DECOMPOSE_TO_DELIMITER), point)) return true;
  }
  return false;
}

std::optional<SplitUrl> split_url(std::string_view input) {
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\r' && c != '\n') text += c;
  }
  std::size_t lead = 0;
  while (lead < text.size() && static_cast<unsigned char>(text[lead]) <= 0x20) ++lead;
  std::string_view rest = std::string_view(text).substr(lead);

  SplitUrl split;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && ascii_letter(rest.front()) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    split.scheme = ascii_lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }

  std::string_view location;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    location = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::size_t hash = rest.find('#');
  split.fragment_mark = hash != std::string_view::npos;
  rest = rest.substr(0, hash);
  split.query_mark = rest.find('?') != std::string_view::npos;

  if (!brackets_well_placed(location) || hides_a_delimiter(location)) return std::nullopt;

  std::size_t at = location.rfind('@');
  split.user_part = at != std::string_view::npos;
  std::string_view host_info = split.user_part ? location.substr(at + 1) : location;
  std::string_view host;
  std::string_view port;
  std::size_t bracket = host_info.find('[');
  if (bracket != std::string_view::npos) {
    std::string_view inside = host_info.substr(bracket + 1);
    std::size_t end = inside.find(']');
    host = inside.substr(0, end);
    std::string_view after = end == std::string_view::npos ? std::string_view() : inside.substr(end + 1);
    std::size_t port_colon = after.find(':');
    port = port_colon == std::string_view::npos ? std::string_view() : after.substr(port_colon + 1);
  } else {
    std::size_t port_colon = host_info.find(':');
    host = host_info.substr(0, port_colon);
    port = port_colon == std::string_view::npos ? std::string_view() : host_info.substr(port_colon + 1);
  }
  std::size_t percent = host.find('%');
  split.host = ascii_lower(host.substr(0, percent)) +
               std::string(percent == std::string_view::npos ? std::string_view() : host.substr(percent));

  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), ascii_digit)) return std::nullopt;
    std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    if (digits.size() > 5) return std::nullopt;
    long value = digits.empty() ? 0 : std::stol(std::string(digits));
    if (value > 65535) return std::nullopt;
    split.port = value;
  }
  return split;
}

bool loopback(const std::string& host) {
  if (host == "localhost") return true;
  auto address = Address::parse(host);
  if (!address) return false;
  auto in_127 = [](const Address& v4) { return (v4.v4_value() >> 24) == 127; };
  if (address->is_v4()) return in_127(*address);
  if (address->without_zone() == *Address::parse("::1")) return true;
  auto mapped = address->ipv4_mapped();
  return mapped && in_127(*mapped);
}

// ---- The readers -------------------------------------------------------------------------------------------

class Readers {
 public:
  Readers(const Environment& environment, std::vector<ConfigProblem>& problems)
      : environment_(environment), problems_(problems) {}

  std::string server() {
    std::string value(read(SERVER));
    if (value.empty()) {
      add(SERVER, "is not set", STATUS_MISSING, FIX_SERVER);
      return {};
    }
    if (auto problem = server_url_problem(value)) {
      add(SERVER, *problem, STATUS_INVALID, FIX_SERVER);
      return {};
    }
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
  }

  std::filesystem::path state_dir(const platform::Platform& platform) {
    std::string_view value = read(STATE_DIR);
    if (value.empty()) return platform.state_dir();
    if (absolute_path(value, platform)) return std::filesystem::path(std::string(value));
    add(STATE_DIR, "must be an absolute path", STATUS_INVALID, FIX_STATE_DIR);
    return {};
  }

  std::optional<std::string> publish_ip() {
    std::string_view value = read(PUBLISH_IP);
    if (value.empty()) return std::nullopt;
    if (auto address = Address::parse(value)) return address->text();
    add(PUBLISH_IP, "is not an IP address", STATUS_INVALID, FIX_PUBLISH_IP);
    return std::nullopt;
  }

  int port(const char* name, int default_port, const std::string& fix) {
    std::string_view value = read(name);
    if (value.empty()) return default_port;
    auto number = whole_number(value);
    if (!number) {
      add(name, "must be a whole number", STATUS_INVALID, fix);
      return default_port;
    }
    if (*number < PORT_MIN || *number > PORT_MAX) {
      add(name, "must be from " + std::to_string(PORT_MIN) + " to " + std::to_string(PORT_MAX), STATUS_INVALID,
          fix);
      return default_port;
    }
    return static_cast<int>(*number);
  }

  std::string cliairplay_path(const platform::Platform& platform) {
    // A system that cannot run the sender never refuses to start over its path.
    if (!platform.airplay()) return {};
    auto own = platform.default_cliairplay_path();
    std::string fallback = own && !own->empty() ? *own : std::string(DEFAULT_CLIAIRPLAY_PATH);
    std::string_view value = read(CLIAIRPLAY_PATH);
    if (value.empty()) return fallback;
    if (absolute_path(value, platform)) return std::string(value);
    add(CLIAIRPLAY_PATH, "must be an absolute path", STATUS_INVALID, FIX_CLIAIRPLAY_PATH);
    return fallback;
  }

  std::vector<std::string> speaker_subnets() {
    auto found = environment_.find(SPEAKER_SUBNETS);
    std::string_view value = found == environment_.end() ? std::string_view() : std::string_view(found->second);
    std::vector<std::string> subnets;
    bool refused = false;
    for (std::size_t start = 0;;) {
      std::size_t comma = value.find(',', start);
      std::string_view entry = halvane::text::strip(value.substr(start, comma - start));
      if (!entry.empty()) {
        if (auto problem = speaker_subnet_problem(entry)) {
          add(SPEAKER_SUBNETS, *problem, STATUS_INVALID, FIX_SPEAKER_SUBNETS);
          refused = true;
        } else {
          std::string text = Network::parse(entry)->text();
          if (std::find(subnets.begin(), subnets.end(), text) == subnets.end()) subnets.push_back(text);
        }
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (refused) return {};
    return subnets;
  }

  std::string log_level() {
    std::string word = ascii_lower(read(LOG_LEVEL));
    if (word.empty()) return "info";
    static constexpr std::string_view LEVELS[] = {"critical", "fatal", "error", "warn",
                                                  "warning",  "info",  "debug", "notset"};
    if (std::find(std::begin(LEVELS), std::end(LEVELS), word) != std::end(LEVELS)) return word;
    add(LOG_LEVEL, config::quoted(word) + " is not a log level", STATUS_INVALID, FIX_LOG_LEVEL);
    return "info";
  }

 private:
  // The variable's value with white space removed at both ends; empty when it is unset.
  std::string_view read(const char* name) const {
    auto found = environment_.find(name);
    return found == environment_.end() ? std::string_view() : halvane::text::strip(found->second);
  }

  void add(const char* name, std::string problem, std::string_view status, const std::string& fix) {
    problems_.push_back(ConfigProblem{name, std::move(problem), std::string(status), fix});
  }

  // An absolute path by the rule of the system the hub runs on, holding no NUL character.
  static bool absolute_path(std::string_view value, const platform::Platform& platform) {
    if (value.find('\0') != std::string_view::npos) return false;
    if (platform.name() != "windows") return value.front() == '/';
    std::string path(value);
    for (std::size_t i = 0; i < path.size() && i < 3; ++i) {
      if (path[i] == '/') path[i] = '\\';
    }
    return path.front() == '\\' || (path.size() >= 3 && path[1] == ':' && path[2] == '\\');
  }

  // A whole number as a settings value may be written: an optional sign, then decimal digits of any script with
  // at most one "_" between two digits, leading zeros allowed. Values beyond any port saturate.
  static std::optional<long> whole_number(std::string_view value) {
    Code points = code_points(value);
    std::size_t at = 0;
    bool negative = false;
    if (at < points.size() && (points[at] == '+' || points[at] == '-')) negative = points[at++] == '-';
    long number = 0;
    bool digit_before = false;
    if (at == points.size()) return std::nullopt;
    for (; at < points.size(); ++at) {
      if (points[at] == '_') {
        if (!digit_before || at + 1 == points.size()) return std::nullopt;
        digit_before = false;
        continue;
      }
      int digit = decimal_value(points[at]);
      if (digit < 0) return std::nullopt;
      number = std::min<long>(number * 10 + digit, 10L * PORT_MAX);
      digit_before = true;
    }
    return negative ? -number : number;
  }

  static std::optional<std::string> speaker_subnet_problem(std::string_view entry) {
    auto network = Network::parse(entry);
    if (!network) return config::quoted(entry) + " is not a subnet in CIDR form, such as 192.168.20.0/24";
    if (network->host_bits() >= 63 || (1ULL << network->host_bits()) > SPEAKER_SUBNET_MAX_ADDRESSES) {
      return network->text() + " is wider than /22; name the speakers' own subnet, such as a /24";
    }
    if (auto internal = halvane::delivery::internal_overlap(*network)) {
      return network->text() + " overlaps " + internal->text() + ", which is never a household's speakers";
    }
    return std::nullopt;
  }

  const Environment& environment_;
  std::vector<ConfigProblem>& problems_;
};

}  // namespace

AgentConfigError::AgentConfigError(std::vector<ConfigProblem> problems)
    : halvane::Error("configuration invalid - " + std::to_string(problems.size()) + " problem(s)"),
      problems_(std::move(problems)) {}

std::string AgentConfigError::format_startup_block() const {
  std::string block =
      "halvane-hub: configuration invalid - " + std::to_string(problems_.size()) + " problem(s), not starting";
  for (const ConfigProblem& problem : problems_) {
    block += "\n\n  name:    " + problem.name;
    block += "\n  problem: " + problem.problem;
    block += "\n  status:  " + problem.status;
    block += "\n  fix:     " + problem.fix;
  }
  return block;
}

AgentConfig AgentConfig::from_env(const Environment& environment, const platform::Platform& platform) {
  std::vector<ConfigProblem> problems;
  Readers readers(environment, problems);
  AgentConfig config;
  config.server = readers.server();
  config.state_dir = readers.state_dir(platform);
  config.publish_ip = readers.publish_ip();
  config.media_port = readers.port(MEDIA_PORT, DEFAULT_MEDIA_PORT, FIX_MEDIA_PORT);
  config.homekit_port = readers.port(HOMEKIT_PORT, DEFAULT_HOMEKIT_PORT, FIX_HOMEKIT_PORT);
  config.cliairplay_path = readers.cliairplay_path(platform);
  config.speaker_subnets = readers.speaker_subnets();
  config.log_level = readers.log_level();
  config.platform_name = platform.name();
  config.airplay = platform.airplay();
  config.loopback_sender = platform.loopback_sender();
  if (!problems.empty()) throw AgentConfigError(std::move(problems));
  return config;
}

AgentConfig load_config(const Environment& environment, const platform::Platform& platform) {
  try {
    return AgentConfig::from_env(environment, platform);
  } catch (const AgentConfigError& error) {
    const std::string block = error.format_startup_block() + "\n";
    std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
}

AgentConfig load_config(const platform::Platform& platform) {
  Environment environment;
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  return load_config(environment, platform);
}

std::optional<std::string> server_url_problem(std::string_view url) {
  // Control characters, DEL, spaces and undecodable bytes could reach the request line; the split would only
  // hide some of them.
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return NOT_A_URL;
  }
  if (!halvane::text::valid_utf8(url)) return NOT_A_URL;
  auto split = split_url(url);
  if (!split) return NOT_A_URL;
  if (split->port == 0) return "names port 0, which nothing listens on";
  if ((split->scheme != "https" && split->scheme != "http") || split->host.empty()) {
    return "must be an https:// address";
  }
  if (split->user_part || split->query_mark || split->fragment_mark) {
    return "must be the server's address alone, with no user, query or fragment";
  }
  if (split->scheme == "http" && !loopback(split->host)) {
    return "must be https; plain http is accepted only for a server on this machine";
  }
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  const Code points = code_points(text);
  const bool single = std::find(points.begin(), points.end(), U'\'') != points.end();
  const bool double_quote = std::find(points.begin(), points.end(), U'"') != points.end();
  const char quote = single && !double_quote ? '"' : '\'';
  std::string out(1, quote);
  char escape[16];
  for (char32_t point : points) {
    if (point == static_cast<char32_t>(quote) || point == U'\\') {
      out += '\\';
      out += static_cast<char>(point);
    } else if (point == U'\t') {
      out += "\\t";
    } else if (point == U'\n') {
      out += "\\n";
    } else if (point == U'\r') {
      out += "\\r";
    } else if (printable(point)) {
      append_utf8(out, point);
    } else {
      const char* form = point <= 0xFF ? "\\x%02x" : point <= 0xFFFF ? "\\u%04x" : "\\U%08x";
      std::snprintf(escape, sizeof escape, form, static_cast<unsigned>(point));
      out += escape;
    }
  }
  out += quote;
  return out;
}

}  // namespace halvane_agent::config
