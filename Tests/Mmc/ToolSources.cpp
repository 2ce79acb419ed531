// The board tool's shared parts and `board mmc`, compiled into this suite so that the command
// can be driven in-process.
#include "../../VirtualBoard/Tool/Tool.cpp"
#include "../../VirtualBoard/Tool/MmcCommand.cpp"
