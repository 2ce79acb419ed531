// `board timer`, in its own unit: each command keeps its helpers in an unnamed namespace.
#include "../../VirtualBoard/Tool/TimerCommand.cpp"
