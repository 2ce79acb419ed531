// A small Thumb-2 image for the ARM engine's own tests, built with the deliverables' compiler and
// linker settings: globals reached through MOVW/MOVT pairs and pointer tables (both relocation
// kinds), AAPCS argument shapes, service calls, register accesses and the ways a run can end.
#include <stddef.h>
#include <stdint.h>

namespace {
volatile uint32_t mCounter = 0x5A5A1234;
volatile uint32_t mSpin;

uint32_t Double(uint32_t Value) {
  return Value * 2;
}
uint32_t Triple(uint32_t Value) {
  return Value * 3;
}
// File-local, so only the map's static symbols name it.
uint32_t ReadAt(uint32_t Address) {
  return *(volatile uint32_t*)Address;
}
} // namespace

typedef uint32_t (*TEST_FUNCTION)(uint32_t Value);
typedef uint32_t (*SERVICE_WIDE_MIDDLE)(uint32_t A, uint64_t B, uint32_t C, uint64_t D, uint32_t E);
typedef uint32_t (*SERVICE_WIDE_LATE)(uint32_t A, uint32_t B, uint32_t C, uint64_t D, uint32_t E);
typedef uint64_t (*SERVICE_WIDE_RESULT)(void);

// Data pointers and Thumb function pointers in module data: absolute relocations.
volatile uint32_t* volatile mTable[1] = {&mCounter};
TEST_FUNCTION volatile mFunctions[3] = {Double, Triple, ReadAt};

extern "C" {

__attribute__((noinline)) void CpuDeadLoop(void) {
  for (;;)
    mSpin = mSpin + 1;
}

volatile uint32_t* TestCounterAddress(void) {
  return &mCounter;
}
uint32_t TestReadThroughTable(void) {
  return *mTable[0];
}
uint32_t TestCallThroughTable(uint32_t Index, uint32_t Value) {
  return mFunctions[Index](Value);
}

uint32_t TestStoreWideMiddle(uint32_t* Out, uint32_t A, uint64_t B, uint32_t C, uint64_t D,
                             uint32_t E) {
  Out[0] = A;
  Out[1] = (uint32_t)B;
  Out[2] = (uint32_t)(B >> 32);
  Out[3] = C;
  Out[4] = (uint32_t)D;
  Out[5] = (uint32_t)(D >> 32);
  Out[6] = E;
  return A ^ 0xFFFFFFFFu;
}

uint32_t TestStoreWideLate(uint32_t* Out, uint32_t A, uint32_t B, uint64_t C, uint32_t D) {
  Out[0] = A;
  Out[1] = B;
  Out[2] = (uint32_t)C;
  Out[3] = (uint32_t)(C >> 32);
  Out[4] = D;
  return 0;
}

// A 64-bit value after one word skips r1 for the pair r2:r3.
uint32_t TestStoreWideSkip(uint32_t* Out, uint64_t A, uint32_t B) {
  Out[0] = (uint32_t)A;
  Out[1] = (uint32_t)(A >> 32);
  Out[2] = B;
  return 0;
}

uint32_t TestCallWideMiddle(SERVICE_WIDE_MIDDLE Service, uint32_t A, uint64_t B, uint32_t C,
                            uint64_t D, uint32_t E) {
  return Service(A, B, C, D, E) + 1;
}

uint32_t TestCallWideLate(SERVICE_WIDE_LATE Service, uint32_t A, uint32_t B, uint32_t C, uint64_t D,
                          uint32_t E) {
  return Service(A, B, C, D, E) + 1;
}

uint32_t TestCallWideResult(SERVICE_WIDE_RESULT Service) {
  return (uint32_t)(Service() >> 32);
}

void TestHalt(void) {
  CpuDeadLoop();
}

void TestSpin(void) {
  for (;;)
    mSpin = mSpin + 2;
}

// Loops that move data, the kinds Blt and CopyMem are made of: a fill, and a conversion that
// keeps the last word it wrote.
void TestFill16(uint16_t* To, uint32_t Count, uint32_t Value) {
  for (uint16_t* End = To + Count; To != End; ++To)
    *To = (uint16_t)Value;
}
uint32_t TestConvert(uint32_t* To, const uint32_t* From, uint32_t Count) {
  uint32_t Last = 0;
  for (uint32_t I = 0; I != Count; ++I) {
    Last = (From[I] >> 3) & 0x1F1F1F1Fu;
    To[I] = Last;
  }
  return Last;
}

// A data port read into memory, word by word, as a driver moves a block.
void TestReadPort(uint32_t* To, uintptr_t Port, uint32_t Count) {
  for (uint32_t I = 0; I != Count; ++I)
    To[I] = *(volatile uint32_t*)Port;
}

uint32_t TestLoop(uint32_t Count) {
  for (uint32_t I = 0; I < Count; I++)
    mSpin = mSpin + I;
  return mSpin;
}

uint32_t TestRead32(uintptr_t Address) {
  return *(volatile uint32_t*)Address;
}
uint32_t TestRead16(uintptr_t Address) {
  return *(volatile uint16_t*)Address;
}
uint32_t TestRead8(uintptr_t Address) {
  return *(volatile uint8_t*)Address;
}
void TestWrite32(uintptr_t Address, uint32_t Value) {
  *(volatile uint32_t*)Address = Value;
}
void TestWriteTwice(uintptr_t First, uintptr_t Second, uint32_t Value) {
  *(volatile uint32_t*)First = Value;
  *(volatile uint32_t*)Second = Value;
}

// A fault on the first instruction of an if-then-else block: the processor state left behind
// must not leak into the next call.
uint32_t TestFaultInItBlock(uintptr_t Address) {
  __asm__ volatile("cmp %0, #1\n"
                   "ite ne\n"
                   "ldrne %0, [%0]\n"
                   "moveq %0, #0\n"
                   : "+l"(Address)
                   :
                   : "cc", "memory");
  return (uint32_t)Address;
}

void TestTrap(void) {
  __builtin_trap();
}
// VMOV s0, r0: the images carry no floating point, so the processor has it switched off.
void TestFloat(void) {
  __asm__ volatile(".inst.w 0xEE000A10");
}
void TestWaitForInterrupt(void) {
  __asm__ volatile("wfi");
}
void TestBreakpoint(void) {
  __asm__ volatile("bkpt #0");
}

size_t _ModuleEntryPoint(void* ImageHandle, void* SystemTable) {
  return (size_t)ImageHandle ^ (size_t)SystemTable;
}
}
