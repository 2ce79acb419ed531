// EFI_TIMER_ARCH_PROTOCOL: the periodic tick the firmware core's timer services run on.
#pragma once

#include <Uefi.h>

// Lets the firmware core take over the platform's periodic tick. The core hands RegisterHandler a
// callback that gets the elapsed time at each tick, and sets or reads the rate through the two
// period members. The slot enum repeats the member order as numbers, and the assertions tie the
// two together, so a member can't be moved in one place alone.
inline constexpr EFI_GUID gEfiTimerArchProtocolGuid = {
    0x26BACCB3, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

struct EFI_TIMER_ARCH_PROTOCOL;

// Time is the period that elapsed since the last tick, in units of 100 ns.
typedef VOID(EFIAPI* EFI_TIMER_NOTIFY)(IN UINT64 Time);

typedef EFI_STATUS(EFIAPI* EFI_TIMER_REGISTER_HANDLER)(IN EFI_TIMER_ARCH_PROTOCOL* This,
                                                       IN EFI_TIMER_NOTIFY NotifyFunction);
// The period uses the same 100 ns units as the callback's Time, so 10 ms is 100000. It is 64 bits
// wide, which on 32-bit ARM takes a register pair, so a caller using a narrower prototype would
// pass it wrongly.
typedef EFI_STATUS(EFIAPI* EFI_TIMER_SET_TIMER_PERIOD)(IN EFI_TIMER_ARCH_PROTOCOL* This,
                                                       IN UINT64 TimerPeriod);
typedef EFI_STATUS(EFIAPI* EFI_TIMER_GET_TIMER_PERIOD)(IN EFI_TIMER_ARCH_PROTOCOL* This,
                                                       OUT UINT64* TimerPeriod);
typedef EFI_STATUS(EFIAPI* EFI_TIMER_GENERATE_SOFT_INTERRUPT)(IN EFI_TIMER_ARCH_PROTOCOL* This);

// There is no revision field: slot 0 is at offset 0, and slot n is n pointers in.
struct EFI_TIMER_ARCH_PROTOCOL {
  EFI_TIMER_REGISTER_HANDLER RegisterHandler;
  EFI_TIMER_SET_TIMER_PERIOD SetTimerPeriod;
  EFI_TIMER_GET_TIMER_PERIOD GetTimerPeriod;
  EFI_TIMER_GENERATE_SOFT_INTERRUPT GenerateSoftInterrupt;
};

// Member numbers, as callers index the table.
enum EFI_TIMER_ARCH_SLOT : UINT32 {
  TimerArchRegisterHandler = 0,
  TimerArchSetTimerPeriod = 1,
  TimerArchGetTimerPeriod = 2,
  TimerArchGenerateSoftInterrupt = 3,
  // Counts the slots and must stay last, since the size assertion below multiplies it by the
  // pointer size.
  TimerArchSlotCount = 4,
};

static_assert(offsetof(EFI_TIMER_ARCH_PROTOCOL, RegisterHandler) ==
              TimerArchRegisterHandler * sizeof(VOID*));
static_assert(offsetof(EFI_TIMER_ARCH_PROTOCOL, SetTimerPeriod) ==
              TimerArchSetTimerPeriod * sizeof(VOID*));
static_assert(offsetof(EFI_TIMER_ARCH_PROTOCOL, GetTimerPeriod) ==
              TimerArchGetTimerPeriod * sizeof(VOID*));
static_assert(offsetof(EFI_TIMER_ARCH_PROTOCOL, GenerateSoftInterrupt) ==
              TimerArchGenerateSoftInterrupt * sizeof(VOID*));
static_assert(sizeof(EFI_TIMER_ARCH_PROTOCOL) == TimerArchSlotCount * sizeof(VOID*));
#if defined(__arm__)
static_assert(sizeof(EFI_TIMER_ARCH_PROTOCOL) == 16);
// Slot 3 times 4 bytes is 12.
static_assert(offsetof(EFI_TIMER_ARCH_PROTOCOL, GenerateSoftInterrupt) == 12);
#endif
