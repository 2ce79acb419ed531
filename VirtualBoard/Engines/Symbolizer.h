// Names the frames of a backtrace: function, source file and line from the images' debug
// information (the ARM images' debug twins, the host builds), inlined functions as frames of
// their own. Without debug information, or without the symbolizer, a frame keeps what the
// engine knew (the linker map's function and offset).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "Base/Types.h"

namespace vb {

std::vector<StackFrame> Symbolize(std::span<const StackFrame> frames);

// One frame a line, innermost first:
//   "  #0  0x10001F66  Smbus  CpuDeadLoop  KitPkg/Library/BaseLib/BaseLib.cpp:63\n"
std::string FormatBacktrace(std::span<const StackFrame> frames);

} // namespace vb
