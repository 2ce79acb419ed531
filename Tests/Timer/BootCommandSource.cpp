// `board boot`, for its tick line.
#include "../../VirtualBoard/Tool/BootCommand.cpp"
