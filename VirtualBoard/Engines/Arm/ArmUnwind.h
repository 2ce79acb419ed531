// Walks the call stack of Thumb-2 code built for the firmware's ARM target, which keeps a frame
// record {saved r11, return address} at r11 in every function that calls another. The images
// carry no unwind tables (the toolchain writes none for this target), so the innermost frame
// is read from its function's prologue: how far it got decides where the return address is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vb::arm {

struct UnwindInput {
  uint32_t pc = 0, sp = 0, lr = 0, r11 = 0;
  std::function<std::optional<uint32_t>(uint32_t)> read32; // target memory, aligned words
  std::function<std::optional<uint16_t>(uint32_t)> read16; // code
  // Start of the function that holds an address of image code; nothing outside the images.
  std::function<std::optional<uint32_t>(uint32_t)> functionStart;
  // Where a return address may lead: image code or the service entries.
  std::function<bool(uint32_t)> isCode;
  uint32_t stackLow = 0, stackHigh = 0; // frame records lie in [stackLow, stackHigh)
  uint32_t end = 0;                     // the return to the board, where the walk ends
};

// The innermost frame's pc, then each return address (Thumb bit cleared), up to the return to
// the board or the first frame that cannot be read.
std::vector<uint32_t> UnwindThumb(const UnwindInput& in);

} // namespace vb::arm
