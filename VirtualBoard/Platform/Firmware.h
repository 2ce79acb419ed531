// The board as a platform for the reference firmware: it hands off to the firmware's own DXE
// core as a DXE IPL would, with a volume of the firmware's generic drivers and the board's
// volume, and supplies what a board port supplies (CPU, interrupt controller, metronome, reset,
// real-time clock, variables, BDS, the console's serial stand-in, the card as a block device, the
// panel as a graphics output). The firmware's dispatcher starts our drivers; its Shell runs the
// typed input. ARM engine only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Base/Types.h"

namespace vb {

class Board;

namespace firmware {

// The platform's part of the board's memory map (beside the engine's own, Engines/Arm).
constexpr uint32_t PlatformEntry = 0x0FD00000; // the platform's service entries, a boot ROM
constexpr uint32_t FlashBase = 0x08000000;     // the volumes, memory-mapped as a boot flash
constexpr uint32_t FlashSize = 0x04000000;
constexpr uint32_t RamBase = 0x90000000; // the firmware's system memory, off the peripherals
constexpr uint32_t RamSize = 0x10000000;

struct FirmwareFiles {
  std::filesystem::path dxeCore;     // the reference firmware's DXE core (PE32)
  std::filesystem::path drivers;     // its generic drivers and the Shell, with BoardPlatform
  std::filesystem::path boardVolume; // our drivers: BoardPkg.fv or another volume
  // The build's: firmware/DxeCore.efi, firmware/Firmware.fv and images/BoardPkg.fv.
  static FirmwareFiles Built();
};

struct FirmwareRun {
  // Typed at the Shell's prompts, one line at each, after its start-up; the run ends at the
  // prompt after the last (or at the first prompt when there is none).
  std::vector<std::string> lines;
  // Reads what the user types instead (`board firmware` on a terminal): returns the bytes
  // available now, waiting at most `waitMs`; false at the end of the input.
  std::function<bool(std::string&, int waitMs)> terminal;
  // Each byte of the console as the firmware writes it.
  std::function<void(std::string_view)> echo;
  uint64_t budget = 3'000'000'000; // instructions in all
};

struct FirmwareResult {
  enum class End {
    Done,     // the script ran to its last prompt (or the terminal's input ended)
    Halted,   // an image halted (an assertion, a dead loop) or the Shell exited
    Fault,    // a bus fault, a bad address, a bad instruction
    Budget,   // the instruction budget ran out (the Shell never prompted, or never again)
    Reset,    // the firmware reset the system
    NotBooted // the files could not be used
  };
  End end = End::NotBooted;
  std::string reason;
  std::vector<StackFrame> backtrace;
  std::string console; // the serial console as the firmware wrote it (terminal escapes included)
  unsigned prompts = 0;
  // Images the firmware loaded, in load (= start) order, and files of the volumes it never
  // loaded, by name.
  std::vector<std::string> loaded, notLoaded;
  uint64_t instructions = 0;       // executed in all
  uint64_t promptInstructions = 0; // up to the first prompt
  double promptSeconds = 0;        // wall time to the first prompt
  uint64_t boardNs = 0;
  uint64_t bltCalls = 0;    // the panel's graphics output, as the graphics console used it
  bool blockDevice = false; // the card was published as a block device
  bool display = false;     // the panel was published as a graphics output
};
const char* EndName(FirmwareResult::End end); // "done", "halted", ...

// Boots the firmware on a fresh ARM-engine board. Never hangs: every way the run can end is an
// End with its reason.
FirmwareResult BootFirmware(Board& board, const FirmwareFiles& files, const FirmwareRun& run);

// The console text without the terminal's escape sequences and carriage returns.
std::string ConsoleText(std::string_view console);

} // namespace firmware
} // namespace vb
