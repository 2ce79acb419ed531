// The board tool's shared parts, compiled into this suite so that `board display` can be driven
// in-process.
#include "../../VirtualBoard/Tool/Tool.cpp"
