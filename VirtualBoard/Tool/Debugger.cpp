// The debugger's view of the `board` process: the stub outlives the board of a command, so that
// the exit status it reports is the one the process ends with.
#include "Engines/Arm/GdbStub.h"
#include "Tool/Tool.h"

namespace vb::tool {

void KeepDebuggerForTheProcess() {
  arm::GdbStub::KeepForProcess();
}

void EndOfProcess(int status) {
  arm::GdbStub::EndOfProcess(status);
}

} // namespace vb::tool
