// The console as the tests know it from the processor's description: UART 3's registers and
// the values its set-up writes, and the pad and clock controls it needs first.
#pragma once

#include <cstdint>

namespace vb::test {

struct ConsoleUart {
  static constexpr uint32_t Base = 0x48020000;
  // Offsets. THR, RHR and DLL share 0x00, IER and DLH 0x04 (DLL and DLH while LCR has the
  // divisor latch open).
  static constexpr uint32_t Thr = 0x00, Dll = 0x00, Dlh = 0x04, Fcr = 0x08, Lcr = 0x0C, Mcr = 0x10,
                            Lsr = 0x14, Mdr1 = 0x20;
  static constexpr uint32_t Mdr1Disable = 0x7, Mdr1Uart16x = 0x0;
  static constexpr uint32_t LcrDivisorLatch = 0x80, Lcr8N1 = 0x03;
  static constexpr uint32_t Divisor115200 = 26; // the 48 MHz functional clock / 16 / 115200
  static constexpr uint32_t McrDtrRts = 0x03;
  static constexpr uint32_t FcrEnableClearBoth = 0x07; // FIFOs on, receive and transmit cleared
  static constexpr uint32_t LsrDataReady = 0x01, LsrTransmitEmpty = 0x20;

  // The pad register of UART 3's two lines (one in each half) and the module's clock control.
  static constexpr uint32_t Pad = 0x4A100144, Clock = 0x4A009550;
  static constexpr uint32_t PadMuxModes = 0x00070007; // the mux-mode field of both pads
  static constexpr uint32_t ClockModuleEnable = 0x2;  // MODULEMODE: enabled
};

} // namespace vb::test
