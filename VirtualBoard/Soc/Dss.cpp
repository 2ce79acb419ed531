/*
 * Models a display subsystem whose programmed registers take effect only when a frame starts, and
 * judges whether a panel would show a picture from them. Writes land in the live registers of two
 * blocks; setting GOLCD schedules TakeSettings for the next frame start, which copies the live
 * values into shadow_. Frame timing, Inspect and ScanOut work mostly from that copy, while the
 * output enable is read live. Clock and reset progress is worked out from time stamps when asked
 * for, so CatchUp has to run before a register access. Faults in the order of programming are
 * collected as they happen and reported with the rest by Inspect.
 */
#include "Soc/Dss.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

#include "Base/Util.h"
#include "Soc/GpioBanks.h"
#include "Soc/Pmic.h"
#include "Base/Clock.h"

namespace vb {

namespace {

using D = Dss;
using K = RegisterKind;
using F = FieldKind;
// Marks for the tables below. The constructor hangs a write handler on every register marked W,
// while those marked R get their own read handlers one by one.
constexpr uint8_t R = acts::OnRead, W = acts::OnWrite;

// DISPC_CONTROL, every field (bit 10 is reserved); the general-purpose inputs follow their pins.
std::vector<FieldSpec> ControlFields() {
  constexpr uint32_t C = D::DISPC_CONTROL;
  return {{D::LCDENABLE},
          {D::DIGITALENABLE},
          {BitField{C, "MONOCOLOR", 2}},
          {D::STNTFT},
          {BitField{C, "M8B", 4}},
          {D::GOLCD},
          {D::GODIGITAL},
          {BitField{C, "STDITHERENABLE", 7}},
          {D::TFTDATALINES},
          {BitField{C, "STALLMODE", 11}},
          {BitField{C, "OVERLAYOPTIMIZATION", 12}},
          {BitField{C, "GPIN0", 13}, F::ReadOnly},
          {BitField{C, "GPIN1", 14}, F::ReadOnly},
          {BitField{C, "GPOUT0", 15}},
          {BitField{C, "GPOUT1", 16}},
          {BitField{C, "HT", 17, 3}},
          {BitField{C, "TDMENABLE", 20}},
          {BitField{C, "TDMPARALLELMODE", 21, 2}},
          {BitField{C, "TDMCYCLEFORMAT", 23, 2}},
          {BitField{C, "TDMUNUSEDBITS", 25, 2}},
          {BitField{C, "PCKFREEENABLE", 27}},
          {BitField{C, "LCDENABLESIGNAL", 28}},
          {BitField{C, "LCDENABLEPOL", 29}},
          {BitField{C, "SPATIALTEMPORALDITHERINGFRAMES", 30, 2}}};
}

// Every clock write may start or stop the display clocks.
const RegisterMap kClockRegisters{
    "the display clock control",
    {
        {.offset = D::CM_FCLKEN_DSS,
         .name = "CM_FCLKEN_DSS",
         .fields = {{D::EN_DSS1}, {D::EN_DSS2}, {D::EN_TV}},
         .behaviour = W},
        {.offset = D::CM_ICLKEN_DSS,
         .name = "CM_ICLKEN_DSS",
         .fields = {{D::EN_DSS}},
         .behaviour = W},
        // The subsystem idles (both bits set) until its clocks run and have settled.
        {.offset = D::CM_IDLEST_DSS,
         .name = "CM_IDLEST_DSS",
         .kind = K::ReadOnly,
         .reset = 0x3,
         .fields = {{D::ST_DSS_STDBY, F::ReadOnly}, {D::ST_DSS_IDLE, F::ReadOnly}},
         .behaviour = R},
        {.offset = D::CM_AUTOIDLE_DSS, .name = "CM_AUTOIDLE_DSS", .fields = {{D::AUTO_DSS}}},
        {.offset = D::CM_CLKSEL_DSS,
         .name = "CM_CLKSEL_DSS",
         .reset = 0x00001002,
         .fields = {{D::CLKSEL_DSS1}, {D::CLKSEL_TV}},
         .behaviour = W},
        {.offset = D::CM_SLEEPDEP_DSS, .name = "CM_SLEEPDEP_DSS", .writable = 0x6},
        {.offset = D::CM_CLKSTCTRL_DSS, .name = "CM_CLKSTCTRL_DSS", .writable = 0x3},
        {.offset = D::CM_CLKSTST_DSS,
         .name = "CM_CLKSTST_DSS",
         .kind = K::ReadOnly,
         .fields = {{D::CLKACTIVITY_DSS, F::ReadOnly}},
         .behaviour = R},
    }};

// Every controller write is lost while the subsystem is in reset; the frame after GOLCD takes
// them all.
const RegisterMap kSubsystemRegisters{
    "the display subsystem",
    {
        {.offset = D::DSS_REVISIONNUMBER,
         .name = "DSS_REVISIONNUMBER",
         .kind = K::ReadOnly,
         .reset = 0x00000020},
        // The soft-reset bit clears itself.
        {.offset = D::DSS_SYSCONFIG,
         .name = "DSS_SYSCONFIG",
         .fields = {{D::AUTOIDLE}, {D::SOFTRESET}},
         .behaviour = W},
        {.offset = D::DSS_SYSSTATUS,
         .name = "DSS_SYSSTATUS",
         .kind = K::ReadOnly,
         .reset = 1,
         .fields = {{D::RESETDONE, F::ReadOnly}},
         .behaviour = R},
        {.offset = 0x018, .name = "DSS_IRQSTATUS", .kind = K::ReadOnly},
        {.offset = 0x040, .name = "DSS_CONTROL", .behaviour = W},
        {.offset = 0x044, .name = "DSS_SDI_CONTROL", .behaviour = W},
        {.offset = 0x048, .name = "DSS_PLL_CONTROL", .behaviour = W},
        {.offset = 0x05C, .name = "DSS_SDI_STATUS", .kind = K::ReadOnly},
        {.offset = 0x400, .name = "DISPC_REVISION", .kind = K::ReadOnly, .reset = 0x00000030},
        {.offset = 0x410, .name = "DISPC_SYSCONFIG", .writable = 0x0000331D, .behaviour = W},
        {.offset = 0x414, .name = "DISPC_SYSSTATUS", .kind = K::ReadOnly, .reset = 0x00000001},
        {.offset = D::DISPC_IRQSTATUS,
         .name = "DISPC_IRQSTATUS",
         .kind = K::WriteOneToClear,
         .writable = 0x0001FFFF,
         .behaviour = W},
        {.offset = 0x41C, .name = "DISPC_IRQENABLE", .writable = 0x0001FFFF, .behaviour = W},
        {.offset = D::DISPC_CONTROL,
         .name = "DISPC_CONTROL",
         .fields = ControlFields(),
         .behaviour = W},
        {.offset = D::DISPC_CONFIG, .name = "DISPC_CONFIG", .behaviour = W},
        {.offset = 0x44C, .name = "DISPC_DEFAULT_COLOR0", .behaviour = W},
        {.offset = 0x450, .name = "DISPC_DEFAULT_COLOR1", .behaviour = W},
        {.offset = 0x454, .name = "DISPC_TRANS_COLOR0", .behaviour = W},
        {.offset = 0x458, .name = "DISPC_TRANS_COLOR1", .behaviour = W},
        {.offset = 0x45C, .name = "DISPC_LINE_STATUS", .kind = K::ReadOnly},
        {.offset = 0x460, .name = "DISPC_LINE_NUMBER", .behaviour = W},
        {.offset = D::DISPC_TIMING_H,
         .name = "DISPC_TIMING_H",
         .fields = {{D::HSW}, {D::HFP}, {D::HBP}},
         .behaviour = W},
        {.offset = D::DISPC_TIMING_V,
         .name = "DISPC_TIMING_V",
         .fields = {{D::VSW}, {D::VFP}, {D::VBP}},
         .behaviour = W},
        {.offset = 0x46C, .name = "DISPC_POL_FREQ", .behaviour = W},
        {.offset = D::DISPC_DIVISOR,
         .name = "DISPC_DIVISOR",
         .reset = 0x00010001,
         .fields = {{D::PCD}, {D::LCD}},
         .behaviour = W},
        {.offset = 0x474, .name = "DISPC_GLOBAL_ALPHA", .behaviour = W},
        {.offset = 0x478, .name = "DISPC_SIZE_DIG", .behaviour = W},
        {.offset = D::DISPC_SIZE_LCD,
         .name = "DISPC_SIZE_LCD",
         .fields = {{D::PPL}, {D::LPP}},
         .behaviour = W},
        {.offset = D::DISPC_GFX_BA0, .name = "DISPC_GFX_BA0", .behaviour = W},
        {.offset = 0x484, .name = "DISPC_GFX_BA1", .behaviour = W},
        {.offset = 0x488, .name = "DISPC_GFX_POSITION", .behaviour = W},
        {.offset = D::DISPC_GFX_SIZE,
         .name = "DISPC_GFX_SIZE",
         .fields = {{D::GFXSIZEX}, {D::GFXSIZEY}},
         .behaviour = W},
        {.offset = D::DISPC_GFX_ATTRIBUTES, .name = "DISPC_GFX_ATTRIBUTES", .behaviour = W},
        {.offset = 0x4A4, .name = "DISPC_GFX_FIFO_THRESHOLD", .reset = 0x03FC03BC, .behaviour = W},
        {.offset = 0x4A8,
         .name = "DISPC_GFX_FIFO_SIZE_STATUS",
         .kind = K::ReadOnly,
         .reset = 0x00000400},
        {.offset = 0x4AC, .name = "DISPC_GFX_ROW_INC", .reset = 0x00000001, .behaviour = W},
        {.offset = 0x4B0, .name = "DISPC_GFX_PIXEL_INC", .reset = 0x00000001, .behaviour = W},
        {.offset = 0x4B4, .name = "DISPC_GFX_WINDOW_SKIP", .behaviour = W},
        {.offset = 0x4B8, .name = "DISPC_GFX_TABLE_BA", .behaviour = W},
        {.offset = 0x4BC, .name = "DISPC_VID1_BA0", .behaviour = W},
        {.offset = 0x4C0, .name = "DISPC_VID1_BA1", .behaviour = W},
        {.offset = 0x4C4, .name = "DISPC_VID1_POSITION", .behaviour = W},
        {.offset = 0x4C8, .name = "DISPC_VID1_SIZE", .behaviour = W},
        {.offset = 0x4CC, .name = "DISPC_VID1_ATTRIBUTES", .behaviour = W},
        {.offset = 0x4D0, .name = "DISPC_VID1_FIFO_THRESHOLD", .reset = 0x03FC03BC, .behaviour = W},
        {.offset = 0x4D4,
         .name = "DISPC_VID1_FIFO_SIZE_STATUS",
         .kind = K::ReadOnly,
         .reset = 0x00000400},
        {.offset = 0x4D8, .name = "DISPC_VID1_ROW_INC", .reset = 0x00000001, .behaviour = W},
        {.offset = 0x4DC, .name = "DISPC_VID1_PIXEL_INC", .reset = 0x00000001, .behaviour = W},
        {.offset = 0x4E0, .name = "DISPC_VID1_FIR", .behaviour = W},
        {.offset = 0x4E4, .name = "DISPC_VID1_PICTURE_SIZE", .behaviour = W},
        {.offset = 0x4E8, .name = "DISPC_VID1_ACCU0", .behaviour = W},
        {.offset = 0x4EC, .name = "DISPC_VID1_ACCU1", .behaviour = W},
        {.offset = 0x4F0, .name = "DISPC_VID1_FIR_COEF_H0", .behaviour = W},
        {.offset = 0x4F4, .name = "DISPC_VID1_FIR_COEF_HV0", .behaviour = W},
        {.offset = 0x4F8, .name = "DISPC_VID1_FIR_COEF_H1", .behaviour = W},
        {.offset = 0x4FC, .name = "DISPC_VID1_FIR_COEF_HV1", .behaviour = W},
        {.offset = 0x500, .name = "DISPC_VID1_FIR_COEF_H2", .behaviour = W},
        {.offset = 0x504, .name = "DISPC_VID1_FIR_COEF_HV2", .behaviour = W},
        {.offset = 0x508, .name = "DISPC_VID1_FIR_COEF_H3", .behaviour = W},
        {.offset = 0x50C, .name = "DISPC_VID1_FIR_COEF_HV3", .behaviour = W},
        {.offset = 0x510, .name = "DISPC_VID1_FIR_COEF_H4", .behaviour = W},
        {.offset = 0x514, .name = "DISPC_VID1_FIR_COEF_HV4", .behaviour = W},
        {.offset = 0x518, .name = "DISPC_VID1_FIR_COEF_H5", .behaviour = W},
        {.offset = 0x51C, .name = "DISPC_VID1_FIR_COEF_HV5", .behaviour = W},
        {.offset = 0x520, .name = "DISPC_VID1_FIR_COEF_H6", .behaviour = W},
        {.offset = 0x524, .name = "DISPC_VID1_FIR_COEF_HV6", .behaviour = W},
        {.offset = 0x528, .name = "DISPC_VID1_FIR_COEF_H7", .behaviour = W},
        {.offset = 0x52C, .name = "DISPC_VID1_FIR_COEF_HV7", .behaviour = W},
        {.offset = 0x530, .name = "DISPC_VID1_CONV_COEF0", .behaviour = W},
        {.offset = 0x534, .name = "DISPC_VID1_CONV_COEF1", .behaviour = W},
        {.offset = 0x538, .name = "DISPC_VID1_CONV_COEF2", .behaviour = W},
        {.offset = 0x53C, .name = "DISPC_VID1_CONV_COEF3", .behaviour = W},
        {.offset = 0x540, .name = "DISPC_VID1_CONV_COEF4", .behaviour = W},
        {.offset = 0x54C, .name = "DISPC_VID2_BA0", .behaviour = W},
        {.offset = 0x550, .name = "DISPC_VID2_BA1", .behaviour = W},
        {.offset = 0x554, .name = "DISPC_VID2_POSITION", .behaviour = W},
        {.offset = 0x558, .name = "DISPC_VID2_SIZE", .behaviour = W},
        {.offset = 0x55C, .name = "DISPC_VID2_ATTRIBUTES", .behaviour = W},
        {.offset = 0x560, .name = "DISPC_VID2_FIFO_THRESHOLD", .reset = 0x03FC03BC, .behaviour = W},
        {.offset = 0x564,
         .name = "DISPC_VID2_FIFO_SIZE_STATUS",
         .kind = K::ReadOnly,
         .reset = 0x00000400},
        {.offset = 0x568, .name = "DISPC_VID2_ROW_INC", .reset = 0x00000001, .behaviour = W},
        {.offset = 0x56C, .name = "DISPC_VID2_PIXEL_INC", .reset = 0x00000001, .behaviour = W},
        {.offset = 0x570, .name = "DISPC_VID2_FIR", .behaviour = W},
        {.offset = 0x574, .name = "DISPC_VID2_PICTURE_SIZE", .behaviour = W},
        {.offset = 0x578, .name = "DISPC_VID2_ACCU0", .behaviour = W},
        {.offset = 0x57C, .name = "DISPC_VID2_ACCU1", .behaviour = W},
        {.offset = 0x580, .name = "DISPC_VID2_FIR_COEF_H0", .behaviour = W},
        {.offset = 0x584, .name = "DISPC_VID2_FIR_COEF_HV0", .behaviour = W},
        {.offset = 0x588, .name = "DISPC_VID2_FIR_COEF_H1", .behaviour = W},
        {.offset = 0x58C, .name = "DISPC_VID2_FIR_COEF_HV1", .behaviour = W},
        {.offset = 0x590, .name = "DISPC_VID2_FIR_COEF_H2", .behaviour = W},
        {.offset = 0x594, .name = "DISPC_VID2_FIR_COEF_HV2", .behaviour = W},
        {.offset = 0x598, .name = "DISPC_VID2_FIR_COEF_H3", .behaviour = W},
        {.offset = 0x59C, .name = "DISPC_VID2_FIR_COEF_HV3", .behaviour = W},
        {.offset = 0x5A0, .name = "DISPC_VID2_FIR_COEF_H4", .behaviour = W},
        {.offset = 0x5A4, .name = "DISPC_VID2_FIR_COEF_HV4", .behaviour = W},
        {.offset = 0x5A8, .name = "DISPC_VID2_FIR_COEF_H5", .behaviour = W},
        {.offset = 0x5AC, .name = "DISPC_VID2_FIR_COEF_HV5", .behaviour = W},
        {.offset = 0x5B0, .name = "DISPC_VID2_FIR_COEF_H6", .behaviour = W},
        {.offset = 0x5B4, .name = "DISPC_VID2_FIR_COEF_HV6", .behaviour = W},
        {.offset = 0x5B8, .name = "DISPC_VID2_FIR_COEF_H7", .behaviour = W},
        {.offset = 0x5BC, .name = "DISPC_VID2_FIR_COEF_HV7", .behaviour = W},
        {.offset = 0x5C0, .name = "DISPC_VID2_CONV_COEF0", .behaviour = W},
        {.offset = 0x5C4, .name = "DISPC_VID2_CONV_COEF1", .behaviour = W},
        {.offset = 0x5C8, .name = "DISPC_VID2_CONV_COEF2", .behaviour = W},
        {.offset = 0x5CC, .name = "DISPC_VID2_CONV_COEF3", .behaviour = W},
        {.offset = 0x5D0, .name = "DISPC_VID2_CONV_COEF4", .behaviour = W},
        {.offset = 0x5D4, .name = "DISPC_DATA_CYCLE1", .behaviour = W},
        {.offset = 0x5D8, .name = "DISPC_DATA_CYCLE2", .behaviour = W},
        {.offset = 0x5DC, .name = "DISPC_DATA_CYCLE3", .behaviour = W},
        {.offset = 0x5E0, .name = "DISPC_VID1_FIR_COEF_V0", .behaviour = W},
        {.offset = 0x5E4, .name = "DISPC_VID1_FIR_COEF_V1", .behaviour = W},
        {.offset = 0x5E8, .name = "DISPC_VID1_FIR_COEF_V2", .behaviour = W},
        {.offset = 0x5EC, .name = "DISPC_VID1_FIR_COEF_V3", .behaviour = W},
        {.offset = 0x5F0, .name = "DISPC_VID1_FIR_COEF_V4", .behaviour = W},
        {.offset = 0x5F4, .name = "DISPC_VID1_FIR_COEF_V5", .behaviour = W},
        {.offset = 0x5F8, .name = "DISPC_VID1_FIR_COEF_V6", .behaviour = W},
        {.offset = 0x5FC, .name = "DISPC_VID1_FIR_COEF_V7", .behaviour = W},
        {.offset = 0x600, .name = "DISPC_VID2_FIR_COEF_V0", .behaviour = W},
        {.offset = 0x604, .name = "DISPC_VID2_FIR_COEF_V1", .behaviour = W},
        {.offset = 0x608, .name = "DISPC_VID2_FIR_COEF_V2", .behaviour = W},
        {.offset = 0x60C, .name = "DISPC_VID2_FIR_COEF_V3", .behaviour = W},
        {.offset = 0x610, .name = "DISPC_VID2_FIR_COEF_V4", .behaviour = W},
        {.offset = 0x614, .name = "DISPC_VID2_FIR_COEF_V5", .behaviour = W},
        {.offset = 0x618, .name = "DISPC_VID2_FIR_COEF_V6", .behaviour = W},
        {.offset = 0x61C, .name = "DISPC_VID2_FIR_COEF_V7", .behaviour = W},
        {.offset = 0x620, .name = "DISPC_CPR_COEF_R", .behaviour = W},
        {.offset = 0x624, .name = "DISPC_CPR_COEF_G", .behaviour = W},
        {.offset = 0x628, .name = "DISPC_CPR_COEF_B", .behaviour = W},
        {.offset = D::DISPC_GFX_PRELOAD,
         .name = "DISPC_GFX_PRELOAD",
         .fields = {{D::PRELOADVALUE}},
         .behaviour = W},
        {.offset = 0x630, .name = "DISPC_VID1_PRELOAD", .behaviour = W},
        {.offset = 0x634, .name = "DISPC_VID2_PRELOAD", .behaviour = W},
    }};

// DISPC_TIMING_H holds all three fields minus one; DISPC_TIMING_V only the sync width, its
// porches as they are.
Dss::Timing UnpackHorizontal(uint32_t packed) {
  // A sync field of 95 stands for 96 pixel clocks, and a porch field of 15 for 16.
  return {Dss::HSW.Get(packed) + 1, Dss::HFP.Get(packed) + 1, Dss::HBP.Get(packed) + 1};
}
// A sync field of 1 stands for 2 lines, but a porch field of 10 is 10 lines.
Dss::Timing UnpackVertical(uint32_t packed) {
  return {Dss::VSW.Get(packed) + 1, Dss::VFP.Get(packed), Dss::VBP.Get(packed)};
}

// Cuts to whole kilohertz instead of rounding: 25,175,000 gives 25.175 MHz, and 21,999,999 gives
// 21.999 MHz, so a clock just under a limit is never shown as equal to it.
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

// The clock registers answer whether or not the subsystem is clocked, since they are what turns it
// on. Both accesses settle a finished reset first, because a clock write can change what Resetting
// would say about it.
class Dss::ClockBlock final : public RegisterFile {
public:
  explicit ClockBlock(Dss& dss) : RegisterFile(kClockRegisters), dss_(dss) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    dss_.CatchUp();
    return RegisterFile::Read(offset, width);
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    dss_.CatchUp();
    RegisterFile::Write(offset, width, value);
  }

private:
  Dss& dss_;
};

// The subsystem answers only with its clocks on and settled.
class Dss::SubsystemBlock final : public RegisterFile {
public:
  explicit SubsystemBlock(Dss& dss) : RegisterFile(kSubsystemRegisters), dss_(dss) {}
  // Lets Dss attach a note to the access in hand, as it does for a write lost in reset.
  void Annotate(std::string text) { Note(std::move(text)); }
  uint32_t Read(uint32_t offset, unsigned width) override {
    // Throws before the register file is touched, so a refused access has no side effect.
    dss_.CheckAccess(offset, width, Dir::Read);
    return RegisterFile::Read(offset, width);
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    dss_.CheckAccess(offset, width, Dir::Write);
    RegisterFile::Write(offset, width, value);
  }

private:
  Dss& dss_;
};

// Board time is compulsory, as frames, clock settling and resets are all measured by it; a null
// clock throws before the blocks are built. The blocks receive a reference to a display still
// under construction and only keep it.
Dss::Dss(GpioBanks& gpio, const Pmic& pmic, VirtualClock* clock)
    : gpio_(gpio), pmic_(pmic),
      clock_(clock ? *clock : throw std::invalid_argument("the display needs board time")),
      clockBlock_(std::make_unique<ClockBlock>(*this)),
      subsystemBlock_(std::make_unique<SubsystemBlock>(*this)),
      nextFrame_(clock_, [this] { TakeSettings(); }) {
  // Until the first frame takes settings, the latched values are the reset values. Their divisors
  // of 1 give a frame length once the clocks run, which lets that first frame come at all.
  shadow_ = subsystemBlock_->Values();
  // A handler is responsible for storing the value itself, and so can inspect the old one first or
  // drop the write.
  for (const vb::Register& reg : kClockRegisters.All())
    if (reg.behaviour & acts::OnWrite)
      clockBlock_->OnWrite(
          reg.offset, [this, offset = reg.offset](uint32_t value) { WriteClock(offset, value); });
  // Worked out on each read, so a driver polling it sees the bits go from 3 to 0 as board time
  // passes, with no event needed.
  clockBlock_->OnRead(CM_IDLEST_DSS, [this] {
    const bool idle = !Active();
    return ST_DSS_STDBY.Of(idle) | ST_DSS_IDLE.Of(idle);
  });
  clockBlock_->OnRead(CM_CLKSTST_DSS, [this] { return CLKACTIVITY_DSS.Of(Clocked()); });
  // One handler serves all writable registers; the offset is captured by value for each, since the
  // loop variable does not outlive the loop.
  for (const vb::Register& reg : kSubsystemRegisters.All())
    if (reg.behaviour & acts::OnWrite)
      subsystemBlock_->OnWrite(reg.offset, [this, offset = reg.offset](uint32_t value) {
        WriteSubsystem(offset, value);
      });
  // RESETDONE follows the clock too, so a polling driver sees the reset end without a scheduled
  // event.
  subsystemBlock_->OnRead(DSS_SYSSTATUS, [this] { return RESETDONE.Of(!Resetting()); });
}

// Checks power-up order on the rising edge of the enable line, which counts as raised only when
// the pin is both an output and high. Both complaints can come from one edge, and a line that
// stays up is not checked again.
void Dss::PanelLineChanged() {
  const PanelPower p = Panel();
  const bool enabled = p.gpioOutput && p.gpioHigh;
  if (enabled && !panelEnabled_) {
    if (!p.suppliesOn)
      SequenceProblem("the panel's enable line (GPIO bank 6 pin 10) was raised before its "
                      "supplies were on: the panel takes its supplies first");
    if (Running())
      SequenceProblem("the LCD output drove the panel's signals before its enable line was "
                      "raised: the panel takes its signals last");
  }
  panelEnabled_ = enabled;
}

// Adds to the flags already pending. The register is write-one-to-clear, so each flag stays until
// the driver clears it.
void Dss::RaiseEvents(uint32_t flags) {
  subsystemBlock_->Set(DISPC_IRQSTATUS, subsystemBlock_->Get(DISPC_IRQSTATUS) | flags);
}

const RegisterMap& Dss::ClockRegisters() {
  return kClockRegisters;
}

const RegisterMap& Dss::SubsystemRegisters() {
  return kSubsystemRegisters;
}

// Needs the interface clock and the functional clock together; whether they have settled is left
// to Active.
bool Dss::Clocked() const {
  return clockBlock_->Is(EN_DSS1) && clockBlock_->Is(EN_DSS);
}

// Keeps each text once, in order of first occurrence, so a driver that repeats a mistake in a loop
// gives one line. SoftReset does not clear the list.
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

// Passes silently when the subsystem is active and otherwise throws a BusFault with the most
// specific reason. The injected fault is tested first because with it the clocks are on yet will
// not settle, and the elapsed-time message at the end would mislead.
void Dss::CheckAccess(uint32_t offset, unsigned width, Dir dir) {
  CatchUp();
  if (Active())
    return;
  const std::string access = AccessText(Base + offset, width, dir);
  const char* name = kSubsystemRegisters.At(offset).NameFor(dir);
  if (faults_.clocksNeverFunctional && Clocked())
    throw BusFault(Str("bus fault: %s: %s: the display subsystem is not functional "
                       "(CM_IDLEST_DSS): its clocks never settle",
                       access.c_str(), name));
  if (!Clocked())
    throw BusFault(Str("bus fault: %s: %s: the display subsystem's clocks are off "
                       "(CM_ICLKEN_DSS EN_DSS %u, CM_FCLKEN_DSS EN_DSS1 %u)",
                       access.c_str(), name, clockBlock_->Get(EN_DSS), clockBlock_->Get(EN_DSS1)));
  // What is left is clocks that are on but younger than ClockSettleNs, so the message can give
  // their age.
  throw BusFault(Str("bus fault: %s: %s: the display subsystem is not functional yet "
                     "(CM_IDLEST_DSS): its clocks came on %llu ns ago and take %llu ns to settle",
                     access.c_str(), name,
                     static_cast<unsigned long long>(NowNs() - clockedSinceNs_),
                     static_cast<unsigned long long>(ClockSettleNs)));
}

// Records that a reset has ended. Without this, turning the clocks off later would make Resetting
// true again, as it treats a reset without a clock as still running, and a long-finished reset
// would come back to life.
void Dss::CatchUp() {
  if (resetRunning_ && !Resetting())
    resetRunning_ = false;
}

// The clock state is taken before and after the store, as the settling time counts from the moment
// the second of the two enables goes on. Rewriting an enable that is already set does not restart
// it.
void Dss::WriteClock(uint32_t offset, uint32_t value) {
  const bool wasClocked = Clocked();
  // Writing back the same value passes; the comparison has to come before the store, which would
  // hide the change.
  if (offset == CM_CLKSEL_DSS && value != clockBlock_->Get(CM_CLKSEL_DSS) &&
      clockBlock_->Is(EN_DSS1))
    SequenceProblem("the display clock divisor (CM_CLKSEL_DSS) was changed while the display "
                    "functional clock ran");
  clockBlock_->Store(offset, value);
  if (!wasClocked && Clocked())
    clockedSinceNs_ = NowNs();
  // The write may have started or stopped the pixel clock or changed its rate, and the pending
  // frame start depends on all of these.
  OutputChanged();
}

// DSS_SYSCONFIG is handled ahead of the reset check, so a new soft reset can be requested while
// one is running and starts its time again. Every other write during a reset is dropped and noted.
void Dss::WriteSubsystem(uint32_t offset, uint32_t value) {
  if (offset == DSS_SYSCONFIG) {
    // The reset bit is stored as 0, so it reads back as already cleared, while progress shows in
    // DSS_SYSSTATUS.
    subsystemBlock_->Store(offset, SOFTRESET.Put(value, 0));
    if (SOFTRESET.Get(value))
      SoftReset();
    return;
  }
  if (Resetting()) {
    SequenceProblem(Str("%s was written while the soft reset still ran: the write was lost",
                        kSubsystemRegisters.At(offset).name));
    subsystemBlock_->Annotate("lost: the subsystem is in reset");
    return;
  }
  subsystemBlock_->Store(offset, value);
  // Only this register holds the live bits that start the output or ask for a latch. The size,
  // timing and divisor registers matter to the frame only after TakeSettings has copied them.
  if (offset == DISPC_CONTROL)
    OutputChanged();
}

// Puts the live and the latched registers back together, so no setting from before the reset can
// be shown or compared against. The final OutputChanged then reconsiders any frame start still
// scheduled.
void Dss::SoftReset() {
  subsystemBlock_->ResetAll();
  shadow_ = subsystemBlock_->Values();
  latched_ = false;
  resetRunning_ = true;
  resetStartNs_ = NowNs();
  ++softResets_;
  OutputChanged();
}

// Divides the source clock by the three divisors in turn, dropping fractions, and gives 0 for no
// clock. With the registers at reset, CM_CLKSEL_DSS divides by 2 and DISPC_DIVISOR by 1 and 1, so
// the result is half of ClockSourceHz.
uint64_t Dss::PixelHz(uint32_t divisor) const {
  const uint32_t clockDivisor = clockBlock_->Get(CLKSEL_DSS1), logic = LCD.Get(divisor),
                 pixel = PCD.Get(divisor);
  // Zero stands for no pixel clock throughout; the test also keeps a cleared divisor field from
  // dividing by zero below.
  if (!Clocked() || clockDivisor == 0 || logic == 0 || pixel == 0)
    return 0;
  return ClockSourceHz / clockDivisor / logic / pixel;
}

// Length of one frame under the latched settings, or 0 when there is no pixel clock. A 640 x 480
// picture with horizontal 96, 16 and 48 and vertical 2, 10 and 33 makes 800 clocks by 525 lines,
// or 420,000 clocks; at 25 MHz that is 16,800,000 ns.
uint64_t Dss::FrameNs() const {
  const uint64_t hz = PixelHz(Latched(DISPC_DIVISOR));
  if (hz == 0)
    return 0;
  const uint32_t size = Latched(DISPC_SIZE_LCD);
  const Timing h = UnpackHorizontal(Latched(DISPC_TIMING_H)),
               v = UnpackVertical(Latched(DISPC_TIMING_V));
  // The size fields hold one less than the size, hence the 1 added here and in the next line.
  // Widening first keeps the sums and the product below out of 32 bits.
  const uint64_t line = uint64_t{h.syncWidth} + h.frontPorch + h.backPorch + PPL.Get(size) + 1;
  const uint64_t lines = uint64_t{v.syncWidth} + v.frontPorch + v.backPorch + LPP.Get(size) + 1;
  // Rounds up and never gives 0, because 0 means no frames to Running, and OutputChanged divides
  // by this length.
  return std::max<uint64_t>(1, (line * lines * 1'000'000'000 + hz - 1) / hz);
}

// The enable is read live, since it acts as soon as it is written, while the frame length comes
// from the latched settings.
bool Dss::Running() const {
  return subsystemBlock_->Is(LCDENABLE) && FrameNs() != 0;
}

// Brings the frame schedule into line with the registers, and must be called after anything that
// changes the enable, GOLCD, the clocks or the latched settings. An event is scheduled only when a
// latch is wanted; frames without one pass uncounted, as their starts can be computed from
// frameStartNs_.
void Dss::OutputChanged() {
  const bool running = Running();
  if (running && !running_)
    frameStartNs_ = NowNs(); // the first frame starts as the output comes on
  running_ = running;
  // With no frames running, GOLCD simply stays set, and a later call schedules the latch once the
  // output comes on.
  if (!running || !subsystemBlock_->Is(GOLCD)) {
    nextFrame_.Cancel();
    return;
  }
  // Frames follow each other from the first; the settings wait for the next to start.
  const uint64_t frame = FrameNs(), now = NowNs();
  // Finds the first frame boundary strictly after now. With frames of 16,800,000 ns since time 0
  // and now at 20,000,000, one whole frame has passed and the latch falls at 33,600,000; a request
  // exactly on a boundary waits a whole frame.
  nextFrame_.At(frameStartNs_ + ((now - frameStartNs_) / frame + 1) * frame);
}

// Runs at a frame start. The frame base moves to now because the new settings may change the frame
// length, and boundaries must be counted from here.
void Dss::TakeSettings() {
  frameStartNs_ = NowNs();
  // Cleared before the copy, so the driver sees the request granted and the shadow does not hold
  // it as set.
  subsystemBlock_->Set(GOLCD, 0);
  shadow_ = subsystemBlock_->Values();
  latched_ = true;
  // Works with the new settings: a latched divisor of 0 stops the frames here, and with GOLCD
  // clear no further latch is scheduled.
  OutputChanged();
  if (wave_) {
    const State s = Inspect();
    // The waveform gets the settings just latched, and only if the output is on with its clocks,
    // so it shows no frame that was not driven.
    if (s.lcdEnabled && s.clocksOn)
      wave_->Scan(NowNs(), {s.pixelHz, s.lcdWidth, s.lcdHeight, s.horizontal.syncWidth,
                            s.horizontal.frontPorch, s.horizontal.backPorch, s.vertical.syncWidth,
                            s.vertical.frontPorch, s.vertical.backPorch});
  }
}

// The subsystem answers accesses from exactly ClockSettleNs after the clocks came on.
bool Dss::Active() const {
  return Clocked() && !faults_.clocksNeverFunctional && NowNs() >= clockedSinceNs_ + ClockSettleNs;
}

// The time runs from the later of the reset request and the clocks coming on: a reset asked for at
// 100 ns with clocks returning at 500 ns ends SoftResetNs after 500. It changes nothing, so const
// readers can call it, and CatchUp does the recording.
bool Dss::Resetting() const {
  if (!resetRunning_)
    return false;
  // The reset runs on the functional clock: without it, it does not end.
  return faults_.resetNeverDone || !Clocked() ||
         NowNs() < std::max(resetStartNs_, clockedSinceNs_) + SoftResetNs;
}

// The shadow has the same order as the register map, so a register's index there finds its latched
// value.
uint32_t Dss::Latched(uint32_t offset) const {
  return shadow_.at(static_cast<size_t>(kSubsystemRegisters.IndexOf(offset)));
}

// Tells a controller nobody touched from one that was set up without setting GOLCD; Inspect words
// its problem accordingly. Any register away from its reset value counts.
bool Dss::Programmed() const {
  const auto& values = subsystemBlock_->Values();
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] != kSubsystemRegisters.All()[i].reset)
      return true;
  return false;
}

// Looks a register up by address without the access checks, so it works with the clocks off and
// records nothing. The unsigned subtraction wraps for an address below a base and so fails the
// size test as well.
uint32_t Dss::Register(uint32_t address) const {
  if (address - ClockBase < ClockSize && kClockRegisters.Find(address - ClockBase))
    return clockBlock_->Get(address - ClockBase);
  if (address - Base < Size && kSubsystemRegisters.Find(address - Base)) {
    // The stored value is only the reset value; the status has to be worked out as the read
    // handler does.
    if (address - Base == DSS_SYSSTATUS)
      return RESETDONE.Of(!Resetting());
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
  // Three supplies must hold one exact value, while for supply C only bit 2 matters and its other
  // bits may be anything.
  p.suppliesOn = p.supplyA == 0x20 && p.supplyB == 0x05 && (p.supplyC & 0x04) && p.supplyD == 0x04;
  return p;
}

// Gathers the whole display state at this moment and lists what would keep a correct picture off
// the panel. It changes nothing. Geometry, format and divisors are the latched ones, so the report
// describes what is driven and not what was last written.
Dss::State Dss::Inspect() const {
  State s;
  s.clocksOn = Clocked();
  s.displayClockDivisor = clockBlock_->Get(CLKSEL_DSS1);
  const uint32_t divisor = Latched(DISPC_DIVISOR);
  s.pixelClockDivisor = PCD.Get(divisor);
  s.logicClockDivisor = LCD.Get(divisor);
  s.latched = latched_;
  s.goPending = subsystemBlock_->Is(GOLCD);
  // The output enables and the GO bits act as they are written: they are never waiting.
  const uint32_t immediate =
      LCDENABLE.Mask() | DIGITALENABLE.Mask() | GOLCD.Mask() | GODIGITAL.Mask();
  // Looks for a live value that differs from its latched one. Turning LCDENABLE off does not count
  // as pending, as that bit is masked out of DISPC_CONTROL; a changed porch in DISPC_TIMING_H
  // does. Before the first latch there is nothing to compare with, and the loop does not run.
  const auto& live = subsystemBlock_->Values();
  const size_t controlIndex = static_cast<size_t>(kSubsystemRegisters.IndexOf(DISPC_CONTROL));
  for (size_t i = 0; latched_ && i < live.size(); ++i)
    if ((live[i] ^ shadow_[i]) & (i == controlIndex ? ~immediate : ~0u))
      s.pending = true;
  const uint32_t control = Latched(DISPC_CONTROL), attributes = Latched(DISPC_GFX_ATTRIBUTES);
  s.lcdEnabled = subsystemBlock_->Is(LCDENABLE);
  // Asks for a latch as well, because the layer can only be shown by a frame that took its
  // settings.
  s.gfxEnabled = latched_ && GFXENABLE.Get(attributes);
  const uint32_t lcdSize = Latched(DISPC_SIZE_LCD), gfxSize = Latched(DISPC_GFX_SIZE);
  s.lcdWidth = PPL.Get(lcdSize) + 1;
  s.lcdHeight = LPP.Get(lcdSize) + 1;
  s.gfxWidth = GFXSIZEX.Get(gfxSize) + 1;
  s.gfxHeight = GFXSIZEY.Get(gfxSize) + 1;
  s.horizontal = UnpackHorizontal(Latched(DISPC_TIMING_H));
  s.vertical = UnpackVertical(Latched(DISPC_TIMING_V));
  s.pixelFormat = GFXFORMAT.Get(attributes);
  s.base = Latched(DISPC_GFX_BA0);
  s.preload = PRELOADVALUE.Get(Latched(DISPC_GFX_PRELOAD));
  s.loadMode = LOADMODE.Get(Latched(DISPC_CONFIG));
  s.dataLines = TFTDATALINES.Get(control);
  s.activeMatrix = STNTFT.Get(control);
  s.pixelHz = PixelHz(divisor);
  s.frameNs = FrameNs();
  // Only an exact match of width and height selects a mode; when there is none, PanelProblems
  // reports it and has no ranges to check.
  for (const PanelMode& mode : kPanelModes)
    if (mode.width == s.lcdWidth && mode.height == s.lcdHeight)
      s.mode = &mode;
  s.panel = Panel();

  auto& p = s.problems;
  // The clock divisor is no setting the controller takes: without a sound one no frame comes.
  if (s.lcdEnabled && s.clocksOn && (s.displayClockDivisor == 0 || s.displayClockDivisor > 16))
    p.push_back(Str("the display clock divisor (CM_CLKSEL_DSS bits 0-5) is %u: it takes 1 to 16",
                    s.displayClockDivisor));
  // Before the first latch the remaining settings are reset values and checking them would bury
  // the real cause, so only the reason for the missing latch is given.
  if (!latched_) {
    if (s.goPending && !s.lcdEnabled)
      p.push_back("the LCD output is off: no frame comes to take the settings (control bit 5 "
                  "stays set)");
    else if (s.goPending)
      p.push_back("the settings wait for the next frame (control bit 5 still set)");
    else
      p.push_back(Programmed()
                      ? "the settings were never made to take effect (control bit 5 not set)"
                      : "the display controller is not programmed");
  } else {
    // With control bit 5 set the next frame takes what changed.
    if (s.pending && !s.goPending)
      p.push_back("registers changed after the settings last took effect (control bit 5)");
    if (!s.lcdEnabled)
      p.push_back("the LCD output is off");
    if (!s.gfxEnabled)
      p.push_back("the graphics layer is off");
    if (s.pixelFormat != FormatRgb16)
      p.push_back(Str("the graphics layer's pixel format is %u, not 16-bit 5:6:5 (%u)",
                      s.pixelFormat, FormatRgb16));
    // Too large in one direction wins over too small in the other: a 1024 x 480 layer on an 800 x
    // 600 output is reported as larger only.
    if (s.gfxWidth > s.lcdWidth || s.gfxHeight > s.lcdHeight)
      p.push_back(Str("the graphics layer (%u x %u) is larger than the LCD output (%u x %u)",
                      s.gfxWidth, s.gfxHeight, s.lcdWidth, s.lcdHeight));
    else if (s.gfxWidth < s.lcdWidth || s.gfxHeight < s.lcdHeight)
      p.push_back(Str("the graphics layer (%u x %u) does not fill the LCD output (%u x %u)",
                      s.gfxWidth, s.gfxHeight, s.lcdWidth, s.lcdHeight));
    if (s.base == 0) {
      p.push_back("the graphics layer's base is 0");
    } else if (extent_) {
      // Two bytes a pixel, so 800 x 600 needs 960,000 bytes. The extent is counted from the
      // layer's base, and a result of 0 means that no allocation covers that address.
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
    // Timings are held against the panel only while they are driven.
    if (s.lcdEnabled)
      PanelProblems(s, p);
  }
  // These two checks hold with or without latched settings, so they stand outside the branches
  // above.
  if (s.lcdEnabled && !s.clocksOn)
    p.push_back("the display clocks are off");
  if (s.lcdEnabled && !s.panel.On())
    p.push_back("the panel is not powered");
  for (const std::string& problem : sequenceProblems_)
    p.push_back(problem);
  // Says only that the controller would fetch pixels. Clocks and panel power are not part of it,
  // and ScanOut tests those separately.
  s.scanning = s.lcdEnabled && s.gfxEnabled && s.pixelFormat == FormatRgb16 && s.base != 0;
  return s;
}

// Compares the latched output with what the panel accepts: its type and data width first, then the
// divisors, and last the ranges of the matching mode, which need a mode to exist.
void Dss::PanelProblems(const State& s, std::vector<std::string>& p) const {
  if (!s.activeMatrix)
    p.push_back("the controller drives a passive-matrix (STN) panel; the panel is active-matrix "
                "(control bit 3)");
  // Indexed by the TFTDATALINES value, so 3 means 24 lines; the mask below keeps the index inside
  // the table.
  static constexpr unsigned kLines[] = {12, 16, 18, 24};
  if (s.dataLines != 3)
    p.push_back(Str("the controller drives %u data lines; the panel takes 24 (control bits 8-9 "
                    "= 3)",
                    kLines[s.dataLines & 3]));
  // With the clocks off no pixel clock reaches the panel, and Inspect reports that itself, so the
  // divisors are left alone.
  if (s.clocksOn) {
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
    // The clock and porch limits belong to a mode, so without one there is nothing further to
    // compare.
    return;
  }
  const PanelMode& m = *s.mode;
  // A clock of 0 is skipped, as it comes from a zero divisor that is reported on its own.
  if (s.clocksOn && s.pixelHz != 0 && (s.pixelHz < m.minPixelHz || s.pixelHz > m.maxPixelHz))
    p.push_back(Str("the pixel clock is %s (%llu MHz / %u / %u / %u); the panel's %u x %u mode "
                    "takes %s to %s",
                    Mhz(s.pixelHz).c_str(),
                    static_cast<unsigned long long>(ClockSourceHz / 1'000'000),
                    s.displayClockDivisor, s.logicClockDivisor, s.pixelClockDivisor, m.width,
                    m.height, Mhz(m.minPixelHz).c_str(), Mhz(m.maxPixelHz).c_str()));
  // One row for each timing keeps the range test and its wording in a single loop; the values are
  // in pixel clocks or lines with the register's minus one already undone.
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
    // Both ends of the range are allowed.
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

// Renders one Inspect as text, so all its lines describe the same moment. The problems come last,
// one to a line, with an explicit line when there are none.
std::string Dss::Describe() const {
  const State s = Inspect();
  std::string out;
  out += Str("display clocks: %s, display clock divisor %u, pixel clock divisor %u, logic clock "
             "divisor %u\n",
             s.clocksOn ? "on" : "off", s.displayClockDivisor, s.pixelClockDivisor,
             s.logicClockDivisor);
  // The order of the tests matters: without a latch only GOLCD is of interest, and with one, a set
  // GOLCD outranks pending changes since the next frame will take them.
  out += Str("settings: %s\n",
             !s.latched ? s.goPending ? "waiting for the next frame" : "never made to take effect"
             : s.goPending ? "in effect, the next frame takes later changes"
             : s.pending   ? "in effect, with later changes pending"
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

// Builds the picture the panel would show, or gives none and puts the reason in why if the caller
// passed one. The checks go from the panel inwards, so the first cause that leaves the screen dark
// is the one reported.
std::optional<Picture> Dss::ScanOut(std::string* why) const {
  const State s = Inspect();
  auto fail = [&](std::string reason) -> std::optional<Picture> {
    if (why)
      *why = std::move(reason);
    return std::nullopt;
  };
  // A panel without power or without a pixel clock shows nothing, whatever is scanned.
  if (s.lcdEnabled && !s.panel.On())
    return fail("the panel shows nothing: it is not powered");
  // A zero divisor leaves the clocks on but no pixel clock, hence the second test and the shorter
  // wording for it.
  if (s.lcdEnabled && (!s.clocksOn || s.pixelHz == 0))
    return fail(Str("the panel shows nothing: it gets no pixel clock%s",
                    s.clocksOn ? "" : " (the display clocks are off)"));
  // Also reached with the LCD output off, which the two checks above let pass; all the problems
  // found are strung together as the reason.
  if (!s.scanning) {
    std::string reason = "nothing is scanned out";
    for (const std::string& problem : s.problems)
      reason += "; " + problem;
    return fail(reason);
  }
  if (!memory_)
    return fail("the display has no view of memory");

  // The whole layer is read, including any part beyond the output, so its full extent has to be
  // readable.
  std::vector<uint8_t> layer(size_t{s.gfxWidth} * s.gfxHeight * 2);
  // A layer pointing at unreadable memory becomes a reason like the others instead of an exception
  // to the caller.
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
  // A layer larger than the output is cut at the right and the bottom, which also keeps the copy
  // inside the picture's buffer.
  const uint32_t w = std::min(s.gfxWidth, s.lcdWidth), h = std::min(s.gfxHeight, s.lcdHeight);
  for (uint32_t y = 0; y < h; ++y) {
    // Rows are stepped by the layer's full width and not by the clipped one; otherwise an
    // oversized layer would come out slanted.
    const uint8_t* row = layer.data() + size_t{y} * s.gfxWidth * 2;
    uint8_t* out = picture.rgb.data() + size_t{y} * s.lcdWidth * 3;
    for (uint32_t x = 0; x < w; ++x) {
      // Pixels lie in memory low byte first: the bytes 0x00 and 0xF8 make 0xF800, which is full
      // red in 5:6:5.
      const auto rgb = Rgb565ToRgb(static_cast<uint16_t>(row[2 * x] | (row[2 * x + 1] << 8)));
      std::copy(rgb.begin(), rgb.end(), out + size_t{x} * 3);
    }
  }
  // Cleared on success, so a caller reusing the string does not see the reason of an earlier
  // failure.
  if (why)
    why->clear();
  return picture;
}

} // namespace vb
