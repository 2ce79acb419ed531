// The board tool's shared parts and its boot command, compiled into this suite so that they can
// be driven in-process (the tool's other commands are tested by their own suites).
#include "../../VirtualBoard/Tool/BootCommand.cpp"
#include "../../VirtualBoard/Tool/Tool.cpp"
