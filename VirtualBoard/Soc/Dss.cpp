#include "Soc/Dss.h"

#include <algorithm>
#include <array>
#include <exception>

#include "Base/Util.h"
#include "Soc/GpioBanks.h"
#include "Soc/Pmic.h"
#include "Base/Clock.h"

namespace vb {

namespace {

using K = RegisterKind;
constexpr uint8_t R = acts::OnRead, W = acts::OnWrite;

// Every clock write may start or stop the display clocks.
const RegisterMap kClockRegisters{
    "the display clock control",
    {
        {Dss::CM_FCLKEN_DSS, "CM_FCLKEN_DSS", widths::W32, K::ReadWrite, 0, 0x7, nullptr, {}, W},
        {Dss::CM_ICLKEN_DSS, "CM_ICLKEN_DSS", widths::W32, K::ReadWrite, 0, 0x1, nullptr, {}, W},
        // The subsystem idles (both bits set) until its clocks run and have settled.
        {Dss::CM_IDLEST_DSS, "CM_IDLEST_DSS", widths::W32, K::ReadOnly, 0x3, 0, nullptr, {}, R},
        {Dss::CM_AUTOIDLE_DSS, "CM_AUTOIDLE_DSS", widths::W32, K::ReadWrite, 0, 0x1},
        {Dss::CM_CLKSEL_DSS,
         "CM_CLKSEL_DSS",
         widths::W32,
         K::ReadWrite,
         0x00001002,
         ~0u,
         nullptr,
         {},
         W},
        {Dss::CM_SLEEPDEP_DSS, "CM_SLEEPDEP_DSS", widths::W32, K::ReadWrite, 0, 0x6},
        {Dss::CM_CLKSTCTRL_DSS, "CM_CLKSTCTRL_DSS", widths::W32, K::ReadWrite, 0, 0x3},
        {Dss::CM_CLKSTST_DSS, "CM_CLKSTST_DSS", widths::W32, K::ReadOnly, 0, 0, nullptr, {}, R},
    }};

// Every controller write is refused while the subsystem is in reset, and GoLcd latches them all.
const RegisterMap kSubsystemRegisters{
    "the display subsystem",
    {
        {0x000, "DSS_REVISIONNUMBER", widths::W32, K::ReadOnly, 0x00000020, 0},
        // The soft-reset bit clears itself.
        {0x010, "DSS_SYSCONFIG", widths::W32, K::ReadWrite, 0, 0, nullptr, {}, W},
        {0x014, "DSS_SYSSTATUS", widths::W32, K::ReadOnly, 1, 0, nullptr, {}, R},
        {0x018, "DSS_IRQSTATUS", widths::W32, K::ReadOnly, 0x00000000, 0},
        {0x040, "DSS_CONTROL", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x044, "DSS_SDI_CONTROL", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x048, "DSS_PLL_CONTROL", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x05C, "DSS_SDI_STATUS", widths::W32, K::ReadOnly, 0x00000000, 0},
        {0x400, "DISPC_REVISION", widths::W32, K::ReadOnly, 0x00000030, 0},
        {0x410,
         "DISPC_SYSCONFIG",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         0x0000331D,
         nullptr,
         {},
         W},
        {0x414, "DISPC_SYSSTATUS", widths::W32, K::ReadOnly, 0x00000001, 0},
        {0x418, "DISPC_IRQSTATUS", widths::W32, K::WriteOneToClear, 0, 0x0001FFFF, nullptr, {}, W},
        {0x41C,
         "DISPC_IRQENABLE",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         0x0001FFFF,
         nullptr,
         {},
         W},
        {0x440, "DISPC_CONTROL", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x444, "DISPC_CONFIG", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x44C, "DISPC_DEFAULT_COLOR0", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x450, "DISPC_DEFAULT_COLOR1", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x454, "DISPC_TRANS_COLOR0", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x458, "DISPC_TRANS_COLOR1", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x45C, "DISPC_LINE_STATUS", widths::W32, K::ReadOnly, 0x00000000, 0},
        {0x460, "DISPC_LINE_NUMBER", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x464, "DISPC_TIMING_H", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x468, "DISPC_TIMING_V", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x46C, "DISPC_POL_FREQ", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x470, "DISPC_DIVISOR", widths::W32, K::ReadWrite, 0x00010001, ~0u, nullptr, {}, W},
        {0x474, "DISPC_GLOBAL_ALPHA", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x478, "DISPC_SIZE_DIG", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x47C, "DISPC_SIZE_LCD", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x480, "DISPC_GFX_BA0", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x484, "DISPC_GFX_BA1", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x488, "DISPC_GFX_POSITION", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x48C, "DISPC_GFX_SIZE", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x4A0, "DISPC_GFX_ATTRIBUTES", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x4A4,
         "DISPC_GFX_FIFO_THRESHOLD",
         widths::W32,
         K::ReadWrite,
         0x03FC03BC,
         ~0u,
         nullptr,
         {},
         W},
        {0x4A8, "DISPC_GFX_FIFO_SIZE_STATUS", widths::W32, K::ReadOnly, 0x00000400, 0},
        {0x4AC, "DISPC_GFX_ROW_INC", widths::W32, K::ReadWrite, 0x00000001, ~0u, nullptr, {}, W},
        {0x4B0, "DISPC_GFX_PIXEL_INC", widths::W32, K::ReadWrite, 0x00000001, ~0u, nullptr, {}, W},
        {0x4B4,
         "DISPC_GFX_WINDOW_SKIP",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x4B8, "DISPC_GFX_TABLE_BA", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x4BC, "DISPC_VID1_BA0", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x4C0, "DISPC_VID1_BA1", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x4C4, "DISPC_VID1_POSITION", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x4C8, "DISPC_VID1_SIZE", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x4CC,
         "DISPC_VID1_ATTRIBUTES",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x4D0,
         "DISPC_VID1_FIFO_THRESHOLD",
         widths::W32,
         K::ReadWrite,
         0x03FC03BC,
         ~0u,
         nullptr,
         {},
         W},
        {0x4D4, "DISPC_VID1_FIFO_SIZE_STATUS", widths::W32, K::ReadOnly, 0x00000400, 0},
        {0x4D8, "DISPC_VID1_ROW_INC", widths::W32, K::ReadWrite, 0x00000001, ~0u, nullptr, {}, W},
        {0x4DC, "DISPC_VID1_PIXEL_INC", widths::W32, K::ReadWrite, 0x00000001, ~0u, nullptr, {}, W},
        {0x4E0, "DISPC_VID1_FIR", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x4E4,
         "DISPC_VID1_PICTURE_SIZE",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x4E8, "DISPC_VID1_ACCU0", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x4EC, "DISPC_VID1_ACCU1", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x4F0,
         "DISPC_VID1_FIR_COEF_H0",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x4F4,
         "DISPC_VID1_FIR_COEF_HV0",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x4F8,
         "DISPC_VID1_FIR_COEF_H1",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x4FC,
         "DISPC_VID1_FIR_COEF_HV1",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x500,
         "DISPC_VID1_FIR_COEF_H2",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x504,
         "DISPC_VID1_FIR_COEF_HV2",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x508,
         "DISPC_VID1_FIR_COEF_H3",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x50C,
         "DISPC_VID1_FIR_COEF_HV3",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x510,
         "DISPC_VID1_FIR_COEF_H4",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x514,
         "DISPC_VID1_FIR_COEF_HV4",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x518,
         "DISPC_VID1_FIR_COEF_H5",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x51C,
         "DISPC_VID1_FIR_COEF_HV5",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x520,
         "DISPC_VID1_FIR_COEF_H6",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x524,
         "DISPC_VID1_FIR_COEF_HV6",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x528,
         "DISPC_VID1_FIR_COEF_H7",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x52C,
         "DISPC_VID1_FIR_COEF_HV7",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x530,
         "DISPC_VID1_CONV_COEF0",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x534,
         "DISPC_VID1_CONV_COEF1",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x538,
         "DISPC_VID1_CONV_COEF2",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x53C,
         "DISPC_VID1_CONV_COEF3",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x540,
         "DISPC_VID1_CONV_COEF4",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x54C, "DISPC_VID2_BA0", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x550, "DISPC_VID2_BA1", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x554, "DISPC_VID2_POSITION", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x558, "DISPC_VID2_SIZE", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x55C,
         "DISPC_VID2_ATTRIBUTES",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x560,
         "DISPC_VID2_FIFO_THRESHOLD",
         widths::W32,
         K::ReadWrite,
         0x03FC03BC,
         ~0u,
         nullptr,
         {},
         W},
        {0x564, "DISPC_VID2_FIFO_SIZE_STATUS", widths::W32, K::ReadOnly, 0x00000400, 0},
        {0x568, "DISPC_VID2_ROW_INC", widths::W32, K::ReadWrite, 0x00000001, ~0u, nullptr, {}, W},
        {0x56C, "DISPC_VID2_PIXEL_INC", widths::W32, K::ReadWrite, 0x00000001, ~0u, nullptr, {}, W},
        {0x570, "DISPC_VID2_FIR", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x574,
         "DISPC_VID2_PICTURE_SIZE",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x578, "DISPC_VID2_ACCU0", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x57C, "DISPC_VID2_ACCU1", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x580,
         "DISPC_VID2_FIR_COEF_H0",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x584,
         "DISPC_VID2_FIR_COEF_HV0",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x588,
         "DISPC_VID2_FIR_COEF_H1",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x58C,
         "DISPC_VID2_FIR_COEF_HV1",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x590,
         "DISPC_VID2_FIR_COEF_H2",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x594,
         "DISPC_VID2_FIR_COEF_HV2",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x598,
         "DISPC_VID2_FIR_COEF_H3",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x59C,
         "DISPC_VID2_FIR_COEF_HV3",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5A0,
         "DISPC_VID2_FIR_COEF_H4",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5A4,
         "DISPC_VID2_FIR_COEF_HV4",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5A8,
         "DISPC_VID2_FIR_COEF_H5",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5AC,
         "DISPC_VID2_FIR_COEF_HV5",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5B0,
         "DISPC_VID2_FIR_COEF_H6",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5B4,
         "DISPC_VID2_FIR_COEF_HV6",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5B8,
         "DISPC_VID2_FIR_COEF_H7",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5BC,
         "DISPC_VID2_FIR_COEF_HV7",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5C0,
         "DISPC_VID2_CONV_COEF0",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5C4,
         "DISPC_VID2_CONV_COEF1",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5C8,
         "DISPC_VID2_CONV_COEF2",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5CC,
         "DISPC_VID2_CONV_COEF3",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5D0,
         "DISPC_VID2_CONV_COEF4",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5D4, "DISPC_DATA_CYCLE1", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x5D8, "DISPC_DATA_CYCLE2", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x5DC, "DISPC_DATA_CYCLE3", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x5E0,
         "DISPC_VID1_FIR_COEF_V0",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5E4,
         "DISPC_VID1_FIR_COEF_V1",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5E8,
         "DISPC_VID1_FIR_COEF_V2",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5EC,
         "DISPC_VID1_FIR_COEF_V3",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5F0,
         "DISPC_VID1_FIR_COEF_V4",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5F4,
         "DISPC_VID1_FIR_COEF_V5",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5F8,
         "DISPC_VID1_FIR_COEF_V6",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x5FC,
         "DISPC_VID1_FIR_COEF_V7",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x600,
         "DISPC_VID2_FIR_COEF_V0",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x604,
         "DISPC_VID2_FIR_COEF_V1",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x608,
         "DISPC_VID2_FIR_COEF_V2",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x60C,
         "DISPC_VID2_FIR_COEF_V3",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x610,
         "DISPC_VID2_FIR_COEF_V4",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x614,
         "DISPC_VID2_FIR_COEF_V5",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x618,
         "DISPC_VID2_FIR_COEF_V6",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x61C,
         "DISPC_VID2_FIR_COEF_V7",
         widths::W32,
         K::ReadWrite,
         0x00000000,
         ~0u,
         nullptr,
         {},
         W},
        {0x620, "DISPC_CPR_COEF_R", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x624, "DISPC_CPR_COEF_G", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x628, "DISPC_CPR_COEF_B", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x62C, "DISPC_GFX_PRELOAD", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x630, "DISPC_VID1_PRELOAD", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
        {0x634, "DISPC_VID2_PRELOAD", widths::W32, K::ReadWrite, 0x00000000, ~0u, nullptr, {}, W},
    }};

uint32_t Width(uint32_t packed) {
  return (packed & 0x7FF) + 1;
}
uint32_t Height(uint32_t packed) {
  return ((packed >> 16) & 0x7FF) + 1;
}
// DISPC_TIMING_H holds all three fields minus one; DISPC_TIMING_V only the sync width, its
// porches as they are.
Dss::Timing UnpackHorizontal(uint32_t packed) {
  return {(packed & 0xFF) + 1, ((packed >> 8) & 0xFFF) + 1, ((packed >> 20) & 0xFFF) + 1};
}
Dss::Timing UnpackVertical(uint32_t packed) {
  return {(packed & 0xFF) + 1, (packed >> 8) & 0xFFF, (packed >> 20) & 0xFFF};
}

std::string Mhz(uint64_t hz) {
  return Str("%llu.%03llu MHz", static_cast<unsigned long long>(hz / 1'000'000),
             static_cast<unsigned long long>(hz % 1'000'000 / 1000));
}

} // namespace

// The panel's modes as its data sheet gives them: the pixel clock it locks to, and the sync
// widths and porches in pixel clocks and lines, each minimum, typical and maximum.
const std::array<PanelMode, 3> kPanelModes = {{
    {640,
     480,
     22'000'000,
     27'000'000,
     {10, 96, 110},
     {8, 16, 40},
     {40, 48, 56},
     {1, 2, 4},
     {2, 10, 20},
     {25, 33, 40}},
    {800,
     600,
     36'000'000,
     42'000'000,
     {20, 120, 140},
     {16, 56, 60},
     {56, 64, 72},
     {1, 5, 6},
     {20, 37, 40},
     {15, 22, 30}},
    {1024,
     768,
     60'000'000,
     75'000'000,
     {10, 96, 140},
     {8, 16, 40},
     {40, 48, 56},
     {1, 2, 6},
     {2, 10, 20},
     {25, 33, 40}},
}};

class Dss::ClockBlock final : public RegisterFile {
public:
  ClockBlock() : RegisterFile(kClockRegisters) {}
};

class Dss::SubsystemBlock final : public RegisterFile {
public:
  SubsystemBlock() : RegisterFile(kSubsystemRegisters) {}
  void Annotate(std::string text) { Note(std::move(text)); }
};

Dss::Dss(GpioBanks& gpio, const Pmic& pmic, const VirtualClock* clock)
    : gpio_(gpio), pmic_(pmic), clockBlock_(std::make_unique<ClockBlock>()),
      subsystemBlock_(std::make_unique<SubsystemBlock>()), clock_(clock) {
  shadow_ = subsystemBlock_->Values();
  for (const vb::Register& reg : kClockRegisters.All())
    if (reg.behaviour & acts::OnWrite)
      clockBlock_->OnWrite(
          reg.offset, [this, offset = reg.offset](uint32_t value) { WriteClock(offset, value); });
  clockBlock_->OnRead(CM_IDLEST_DSS, [this] { return Active() ? 0u : 0x3u; });
  clockBlock_->OnRead(CM_CLKSTST_DSS, [this] { return Clocked() ? 1u : 0u; });
  for (const vb::Register& reg : kSubsystemRegisters.All())
    if (reg.behaviour & acts::OnWrite)
      subsystemBlock_->OnWrite(reg.offset, [this, offset = reg.offset](uint32_t value) {
        WriteSubsystem(offset, value);
      });
  subsystemBlock_->OnRead(DSS_SYSSTATUS, [this] { return ReadSysStatus(); });
}

void Dss::PanelLineChanged() {
  const PanelPower p = Panel();
  const bool enabled = p.gpioOutput && p.gpioHigh;
  if (enabled && !panelEnabled_) {
    if (!p.suppliesOn)
      SequenceProblem("the panel's enable line (GPIO bank 6 pin 10) was raised before its "
                      "supplies were on: the panel takes its supplies first");
    if (latched_ && (Latched(DISPC_CONTROL) & LcdEnable))
      SequenceProblem("the LCD output drove the panel's signals before its enable line was "
                      "raised: the panel takes its signals last");
  }
  panelEnabled_ = enabled;
}

void Dss::RaiseEvents(uint32_t flags) {
  subsystemBlock_->Set(DISPC_IRQSTATUS, subsystemBlock_->Get(DISPC_IRQSTATUS) | flags);
}

const RegisterMap& Dss::ClockRegisters() {
  return kClockRegisters;
}

const RegisterMap& Dss::SubsystemRegisters() {
  return kSubsystemRegisters;
}

uint64_t Dss::NowNs() const {
  return clock_ ? clock_->NowNs() : 0;
}

bool Dss::Clocked() const {
  return clockBlock_->Is(EN_DSS1) && clockBlock_->Is(EN_DSS);
}

void Dss::SequenceProblem(std::string what) {
  if (std::find(sequenceProblems_.begin(), sequenceProblems_.end(), what) ==
      sequenceProblems_.end())
    sequenceProblems_.push_back(std::move(what));
}

Dss::~Dss() = default;

void Dss::MapOn(Bus& bus) {
  bus.Map("display clocks", ClockBase, ClockSize, *clockBlock_);
  bus.Map("display subsystem", Base, Size, *subsystemBlock_);
}

void Dss::WriteClock(uint32_t offset, uint32_t value) {
  const bool wasClocked = Clocked();
  if (offset == CM_CLKSEL_DSS && value != clockBlock_->Get(CM_CLKSEL_DSS) &&
      clockBlock_->Is(EN_DSS1))
    SequenceProblem("the display clock divisor (CM_CLKSEL_DSS) was changed while the display "
                    "functional clock ran");
  clockBlock_->Store(offset, value);
  if (!wasClocked && Clocked())
    clockedSinceNs_ = NowNs();
}

uint32_t Dss::ReadSysStatus() {
  const uint32_t value = Resetting() ? 0 : RESETDONE.Mask();
  // The reset runs on the functional clock: without it, it never ends.
  if (resetBusy_ != 0 && Clocked() && !faults_.resetNeverDone)
    --resetBusy_;
  return value;
}

void Dss::WriteSubsystem(uint32_t offset, uint32_t value) {
  if (offset == DSS_SYSCONFIG) {
    if (!(value & SOFTRESET.Mask()))
      return;
    const uint64_t now = NowNs();
    if (clock_ && Clocked() && now - clockedSinceNs_ < ClockSettleNs) {
      SequenceProblem(Str("the soft reset came %llu ns after the display clocks came on, before "
                          "they had settled (%llu ns): it was lost",
                          static_cast<unsigned long long>(now - clockedSinceNs_),
                          static_cast<unsigned long long>(ClockSettleNs)));
      subsystemBlock_->Annotate("reset lost: the clocks have not settled");
      return;
    }
    SoftReset();
    return;
  }
  if (Resetting()) {
    SequenceProblem(Str("%s was written while the soft reset still ran: the write was lost",
                        kSubsystemRegisters.At(offset).name));
    subsystemBlock_->Annotate("lost: the subsystem is in reset");
    return;
  }
  if (offset == DISPC_CONTROL && (value & GoLcd)) {
    // The hardware takes every setting at once and clears the bit when it has.
    subsystemBlock_->Store(offset, value & ~GoLcd);
    shadow_ = subsystemBlock_->Values();
    latched_ = true;
    if (wave_) {
      const State s = Inspect();
      if (s.lcdEnabled && s.clocksOn)
        wave_->Scan(NowNs(), {s.pixelHz, s.lcdWidth, s.lcdHeight, s.horizontal.syncWidth,
                              s.horizontal.frontPorch, s.horizontal.backPorch, s.vertical.syncWidth,
                              s.vertical.frontPorch, s.vertical.backPorch});
    }
    return;
  }
  subsystemBlock_->Store(offset, value);
}

void Dss::SoftReset() {
  subsystemBlock_->ResetAll();
  shadow_ = subsystemBlock_->Values();
  latched_ = false;
  resetBusy_ = ResetBusyReads;
  resetStartNs_ = NowNs();
  ++softResets_;
}

bool Dss::Active() const {
  return Clocked() && (!clock_ || NowNs() >= clockedSinceNs_ + ClockSettleNs);
}

bool Dss::Resetting() const {
  if (resetBusy_ == 0)
    return false;
  // Polled or not, a clocked reset is over after a while.
  return !clock_ || faults_.resetNeverDone || !Clocked() ||
         NowNs() < std::max(resetStartNs_, clockedSinceNs_) + ClockSettleNs;
}

uint32_t Dss::Latched(uint32_t offset) const {
  return shadow_.at(static_cast<size_t>(kSubsystemRegisters.IndexOf(offset)));
}

bool Dss::Programmed() const {
  const auto& values = subsystemBlock_->Values();
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] != kSubsystemRegisters.All()[i].reset)
      return true;
  return false;
}

uint32_t Dss::Register(uint32_t address) const {
  if (address - ClockBase < ClockSize && kClockRegisters.Find(address - ClockBase))
    return clockBlock_->Get(address - ClockBase);
  if (address - Base < Size && kSubsystemRegisters.Find(address - Base)) {
    if (address - Base == DSS_SYSSTATUS)
      return Resetting() ? 0 : RESETDONE.Mask();
    return subsystemBlock_->Get(address - Base);
  }
  throw BusFault(Str("bus fault: the display subsystem has no register at 0x%08X", address));
}

Dss::PanelPower Dss::Panel() const {
  PanelPower p;
  p.gpioOutput = gpio_.IsOutput(PanelGpioBank, PanelGpioPin);
  p.gpioHigh = gpio_.Level(PanelGpioBank, PanelGpioPin);
  p.supplyA = pmic_.Register(Pmic::PANEL_SUPPLY_A);
  p.supplyB = pmic_.Register(Pmic::PANEL_SUPPLY_B);
  p.supplyC = pmic_.Register(Pmic::PANEL_SUPPLY_C);
  p.supplyD = pmic_.Register(Pmic::PANEL_SUPPLY_D);
  p.suppliesOn = p.supplyA == 0x20 && p.supplyB == 0x05 && (p.supplyC & 0x04) && p.supplyD == 0x04;
  return p;
}

Dss::State Dss::Inspect() const {
  State s;
  s.clocksOn = Clocked();
  s.displayClockDivisor = clockBlock_->Get(CLKSEL_DSS1);
  const uint32_t divisor = Latched(DISPC_DIVISOR);
  s.pixelClockDivisor = PCD.Get(divisor);
  s.logicClockDivisor = LCD.Get(divisor);
  s.latched = latched_;
  s.pending = latched_ && subsystemBlock_->Values() != shadow_;
  const uint32_t control = Latched(DISPC_CONTROL), attributes = Latched(DISPC_GFX_ATTRIBUTES);
  s.lcdEnabled = latched_ && (control & LcdEnable);
  s.gfxEnabled = latched_ && (attributes & GfxEnable);
  s.lcdWidth = Width(Latched(DISPC_SIZE_LCD));
  s.lcdHeight = Height(Latched(DISPC_SIZE_LCD));
  s.gfxWidth = Width(Latched(DISPC_GFX_SIZE));
  s.gfxHeight = Height(Latched(DISPC_GFX_SIZE));
  s.horizontal = UnpackHorizontal(Latched(DISPC_TIMING_H));
  s.vertical = UnpackVertical(Latched(DISPC_TIMING_V));
  s.pixelFormat = GFXFORMAT.Get(attributes);
  s.base = Latched(DISPC_GFX_BA0);
  s.preload = PRELOADVALUE.Get(Latched(DISPC_GFX_PRELOAD));
  s.loadMode = LOADMODE.Get(Latched(DISPC_CONFIG));
  s.dataLines = TFTDATALINES.Get(control);
  s.activeMatrix = (control & ActiveMatrix) != 0;
  if (s.clocksOn && s.displayClockDivisor != 0 && s.logicClockDivisor != 0 &&
      s.pixelClockDivisor != 0)
    s.pixelHz = ClockSourceHz / s.displayClockDivisor / s.logicClockDivisor / s.pixelClockDivisor;
  for (const PanelMode& mode : kPanelModes)
    if (mode.width == s.lcdWidth && mode.height == s.lcdHeight)
      s.mode = &mode;
  s.panel = Panel();

  auto& p = s.problems;
  if (!latched_) {
    p.push_back(Programmed() ? "the settings were never made to take effect (control bit 5 not set)"
                             : "the display controller is not programmed");
  } else {
    if (s.pending)
      p.push_back("registers changed after the settings last took effect (control bit 5)");
    if (!s.lcdEnabled)
      p.push_back("the LCD output is off");
    if (!s.gfxEnabled)
      p.push_back("the graphics layer is off");
    if (s.pixelFormat != FormatRgb16)
      p.push_back(Str("the graphics layer's pixel format is %u, not 16-bit 5:6:5 (%u)",
                      s.pixelFormat, FormatRgb16));
    if (s.gfxWidth > s.lcdWidth || s.gfxHeight > s.lcdHeight)
      p.push_back(Str("the graphics layer (%u x %u) is larger than the LCD output (%u x %u)",
                      s.gfxWidth, s.gfxHeight, s.lcdWidth, s.lcdHeight));
    else if (s.gfxWidth < s.lcdWidth || s.gfxHeight < s.lcdHeight)
      p.push_back(Str("the graphics layer (%u x %u) does not fill the LCD output (%u x %u)",
                      s.gfxWidth, s.gfxHeight, s.lcdWidth, s.lcdHeight));
    if (s.base == 0) {
      p.push_back("the graphics layer's base is 0");
    } else if (extent_) {
      const uint64_t needed = uint64_t{s.gfxWidth} * s.gfxHeight * 2;
      const uint64_t held = extent_(s.base);
      if (held == 0)
        p.push_back(Str("the graphics layer's base 0x%08X lies in no allocated memory", s.base));
      else if (needed > held)
        p.push_back(Str("the graphics layer needs %llu bytes at 0x%08X, the frame buffer holds "
                        "%llu there",
                        static_cast<unsigned long long>(needed), s.base,
                        static_cast<unsigned long long>(held)));
    }
    if (s.preload == 0)
      p.push_back("the graphics layer's preload is 0: the first pixels of each frame come from an "
                  "empty FIFO");
    else if (s.preload > GfxFifoEntries)
      p.push_back(Str("the graphics layer's preload is %u, more than its FIFO's %u entries",
                      s.preload, GfxFifoEntries));
    if (s.loadMode != LoadModeFrameOnly)
      p.push_back(Str("the load mode (DISPC_CONFIG bits 1-2) is %u, not %u (frame data only): "
                      "the first frame words are taken as a palette",
                      s.loadMode, LoadModeFrameOnly));
    if (s.lcdEnabled)
      PanelProblems(s, p);
  }
  if (s.lcdEnabled && !s.clocksOn)
    p.push_back("the display clocks are off");
  if (s.lcdEnabled && !s.panel.On())
    p.push_back("the panel is not powered");
  for (const std::string& problem : sequenceProblems_)
    p.push_back(problem);
  s.scanning = s.lcdEnabled && s.gfxEnabled && s.pixelFormat == FormatRgb16 && s.base != 0;
  return s;
}

void Dss::PanelProblems(const State& s, std::vector<std::string>& p) const {
  if (!s.activeMatrix)
    p.push_back("the controller drives a passive-matrix (STN) panel; the panel is active-matrix "
                "(control bit 3)");
  static constexpr unsigned kLines[] = {12, 16, 18, 24};
  if (s.dataLines != 3)
    p.push_back(Str("the controller drives %u data lines; the panel takes 24 (control bits 8-9 "
                    "= 3)",
                    kLines[s.dataLines & 3]));
  if (s.clocksOn) {
    if (s.displayClockDivisor == 0 || s.displayClockDivisor > 16)
      p.push_back(Str("the display clock divisor (CM_CLKSEL_DSS bits 0-5) is %u: it takes 1 to 16",
                      s.displayClockDivisor));
    if (s.logicClockDivisor == 0)
      p.push_back("the logic clock divisor (DISPC_DIVISOR bits 16-23) is 0");
    if (s.pixelClockDivisor < 2)
      p.push_back(Str("the pixel clock divisor (DISPC_DIVISOR bits 0-7) is %u: it takes 2 to 255",
                      s.pixelClockDivisor));
  }
  if (!s.mode) {
    std::string modes;
    for (const PanelMode& mode : kPanelModes)
      modes += Str("%s%u x %u", modes.empty() ? "" : ", ", mode.width, mode.height);
    p.push_back(
        Str("the panel has no %u x %u mode (it takes %s)", s.lcdWidth, s.lcdHeight, modes.c_str()));
    return;
  }
  const PanelMode& m = *s.mode;
  if (s.clocksOn && s.pixelHz != 0 && (s.pixelHz < m.minPixelHz || s.pixelHz > m.maxPixelHz))
    p.push_back(Str("the pixel clock is %s (%llu MHz / %u / %u / %u); the panel's %u x %u mode "
                    "takes %s to %s",
                    Mhz(s.pixelHz).c_str(),
                    static_cast<unsigned long long>(ClockSourceHz / 1'000'000),
                    s.displayClockDivisor, s.logicClockDivisor, s.pixelClockDivisor, m.width,
                    m.height, Mhz(m.minPixelHz).c_str(), Mhz(m.maxPixelHz).c_str()));
  const struct {
    const char* what;
    uint32_t value;
    PanelMode::Range range;
  } timings[] = {
      {"horizontal sync width", s.horizontal.syncWidth, m.hSync},
      {"horizontal front porch", s.horizontal.frontPorch, m.hFrontPorch},
      {"horizontal back porch", s.horizontal.backPorch, m.hBackPorch},
      {"vertical sync width", s.vertical.syncWidth, m.vSync},
      {"vertical front porch", s.vertical.frontPorch, m.vFrontPorch},
      {"vertical back porch", s.vertical.backPorch, m.vBackPorch},
  };
  for (const auto& t : timings) {
    if (t.value >= t.range.min && t.value <= t.range.max)
      continue;
    if (t.range.min == t.range.max)
      p.push_back(Str("the %s is %u; the panel's %u x %u mode takes exactly %u", t.what, t.value,
                      m.width, m.height, t.range.min));
    else
      p.push_back(Str("the %s is %u; the panel's %u x %u mode takes %u to %u", t.what, t.value,
                      m.width, m.height, t.range.min, t.range.max));
  }
}

std::string Dss::Describe() const {
  const State s = Inspect();
  std::string out;
  out += Str("display clocks: %s, display clock divisor %u, pixel clock divisor %u, logic clock "
             "divisor %u\n",
             s.clocksOn ? "on" : "off", s.displayClockDivisor, s.pixelClockDivisor,
             s.logicClockDivisor);
  out += Str("settings: %s\n", !s.latched  ? "never made to take effect"
                               : s.pending ? "in effect, with later changes pending"
                                           : "in effect");
  out += Str("LCD output: %s, %u x %u, horizontal sync %u front porch %u back porch %u, vertical "
             "sync %u front porch %u back porch %u\n",
             s.lcdEnabled ? "on" : "off", s.lcdWidth, s.lcdHeight, s.horizontal.syncWidth,
             s.horizontal.frontPorch, s.horizontal.backPorch, s.vertical.syncWidth,
             s.vertical.frontPorch, s.vertical.backPorch);
  out += Str("graphics layer: %s, %u x %u, %s, base 0x%08X\n", s.gfxEnabled ? "on" : "off",
             s.gfxWidth, s.gfxHeight,
             s.pixelFormat == FormatRgb16 ? "16-bit 5:6:5"
                                          : Str("pixel format %u", s.pixelFormat).c_str(),
             s.base);
  out += Str("panel power: %s (GPIO bank %u pin %u %s %s; PMIC 0x4B8E=0x%02X 0x4B91=0x%02X "
             "0x499B=0x%02X 0x49A4=0x%02X)\n",
             s.panel.On() ? "on" : "off", PanelGpioBank, PanelGpioPin,
             s.panel.gpioOutput ? "output" : "input", s.panel.gpioHigh ? "high" : "low",
             s.panel.supplyA, s.panel.supplyB, s.panel.supplyC, s.panel.supplyD);
  if (s.problems.empty())
    out += "problems: none\n";
  for (const std::string& problem : s.problems)
    out += "problem: " + problem + "\n";
  return out;
}

std::optional<Picture> Dss::ScanOut(std::string* why) const {
  const State s = Inspect();
  auto fail = [&](std::string reason) -> std::optional<Picture> {
    if (why)
      *why = std::move(reason);
    return std::nullopt;
  };
  if (!s.scanning) {
    std::string reason = "nothing is scanned out";
    for (const std::string& problem : s.problems)
      reason += "; " + problem;
    return fail(reason);
  }
  // A panel without power or without a pixel clock shows nothing, whatever is scanned.
  if (!s.panel.On())
    return fail("the panel shows nothing: it is not powered");
  if (!s.clocksOn || s.pixelHz == 0)
    return fail("the panel shows nothing: it gets no pixel clock (the display clocks are off)");
  if (!memory_)
    return fail("the display has no view of memory");

  std::vector<uint8_t> layer(size_t{s.gfxWidth} * s.gfxHeight * 2);
  try {
    memory_(s.base, layer);
  } catch (const std::exception& e) {
    return fail(Str("the frame buffer at 0x%08X cannot be read: %s", s.base, e.what()));
  }

  // The layer sits at the output's top left; the rest of the output shows black.
  Picture picture;
  picture.width = s.lcdWidth;
  picture.height = s.lcdHeight;
  picture.rgb.assign(size_t{s.lcdWidth} * s.lcdHeight * 3, 0);
  const uint32_t w = std::min(s.gfxWidth, s.lcdWidth), h = std::min(s.gfxHeight, s.lcdHeight);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = layer.data() + size_t{y} * s.gfxWidth * 2;
    uint8_t* out = picture.rgb.data() + size_t{y} * s.lcdWidth * 3;
    for (uint32_t x = 0; x < w; ++x) {
      const auto rgb = Rgb565ToRgb(static_cast<uint16_t>(row[2 * x] | (row[2 * x + 1] << 8)));
      std::copy(rgb.begin(), rgb.end(), out + size_t{x} * 3);
    }
  }
  if (why)
    why->clear();
  return picture;
}

} // namespace vb
