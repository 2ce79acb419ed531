// `board display`, in its own unit: each command keeps its helpers in an unnamed namespace.
#include "../../VirtualBoard/Tool/DisplayCommand.cpp"
