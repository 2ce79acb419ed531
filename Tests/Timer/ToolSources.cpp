// The board tool's shared parts, compiled into this suite so that `board timer` and the tick
// line of `board boot` can be driven in-process.
#include "../../VirtualBoard/Tool/Tool.cpp"
