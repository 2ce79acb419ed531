// The system tick: the timer architectural protocol over general-purpose timer 3, whose overflow
// interrupt reaches us through the platform's hardware-interrupt protocol.
#include <Uefi.h>

#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/OmapLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/HardwareInterrupt.h>
#include <Protocol/Timer.h>

#if !defined(TICK_TIMER_CLOCK_PERIOD) || !defined(TICK_TIMER_DEFAULT_PERIOD)
#error "the image's build settings give the timer clock period and the default tick period"
#endif

namespace {

// Build settings: nanoseconds per counter tick, and the tick started at load (100 ns units).
constexpr UINT32 kTimerClockPeriod = TICK_TIMER_CLOCK_PERIOD;
constexpr UINT64 kDefaultTimerPeriod = TICK_TIMER_DEFAULT_PERIOD;
static_assert(kTimerClockPeriod != 0);

constexpr UINT32 kTickTimer = 3;
constexpr UINT32 kNanosecondsPerPeriodUnit = 100;

// The longest period whose tick count the 32-bit counter holds. Anything longer would wrap to
// a shorter interval, so it is refused instead. Folded at compile time: no 64-bit division runs.
constexpr UINT64 kMaxTimerPeriod =
    ((UINT64{1} << 32) * kTimerClockPeriod - 1) / kNanosecondsPerPeriodUnit;
static_assert(kMaxTimerPeriod * kNanosecondsPerPeriodUnit / kTimerClockPeriod <= 0xFFFFFFFFu);
static_assert((kMaxTimerPeriod + 1) * kNanosecondsPerPeriodUnit / kTimerClockPeriod > 0xFFFFFFFFu);
static_assert(kDefaultTimerPeriod != 0 && kDefaultTimerPeriod <= kMaxTimerPeriod);

// Timer register offsets and values.
constexpr UINTN kTisr = 0x28; // interrupt status, write 1 to clear
constexpr UINTN kTier = 0x2C; // interrupt enable (set)
constexpr UINTN kTclr = 0x38; // control
constexpr UINTN kTcrr = 0x3C; // counter
constexpr UINTN kTldr = 0x40; // load

constexpr UINT32 kTisrAllFlags = 0x7; // match, overflow, capture
constexpr UINT32 kTierOverflow = 0x2;
constexpr UINT32 kTclrStop = 0x0;
constexpr UINT32 kTclrStartAutoReload = 0x3;

// A healthy timer clears its flags on the first read after the write; this many reads that all
// still show a flag mean the timer is broken, and the handler gives up rather than spin at
// TPL_HIGH_LEVEL for ever.
constexpr UINT32 kAcknowledgePollLimit = 1000;

} // namespace

extern "C" {

EFI_STATUS EFIAPI TimerDriverRegisterHandler(IN EFI_TIMER_ARCH_PROTOCOL* This,
                                             IN EFI_TIMER_NOTIFY NotifyFunction);
EFI_STATUS EFIAPI TimerDriverSetTimerPeriod(IN EFI_TIMER_ARCH_PROTOCOL* This,
                                            IN UINT64 TimerPeriod);
EFI_STATUS EFIAPI TimerDriverGetTimerPeriod(IN EFI_TIMER_ARCH_PROTOCOL* This,
                                            OUT UINT64* TimerPeriod);
EFI_STATUS EFIAPI TimerDriverGenerateSoftInterrupt(IN EFI_TIMER_ARCH_PROTOCOL* This);
VOID EFIAPI TimerInterruptHandler(IN HARDWARE_INTERRUPT_SOURCE Source,
                                  IN EFI_SYSTEM_CONTEXT SystemContext);
EFI_STATUS EFIAPI TimerInitialize(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);

} // extern "C"

namespace {

EFI_HARDWARE_INTERRUPT_PROTOCOL* mInterrupt;
EFI_TIMER_NOTIFY mTimerNotifyFunction;
UINT64 mTimerPeriod;
UINT32 mTimerInterrupt;
UINTN mTisr;
UINTN mTier;
UINTN mTclr;
UINTN mTcrr;
UINTN mTldr;
BOOLEAN mAcknowledgeReported;

EFI_TIMER_ARCH_PROTOCOL mTimer = {
    TimerDriverRegisterHandler,
    TimerDriverSetTimerPeriod,
    TimerDriverGetTimerPeriod,
    TimerDriverGenerateSoftInterrupt,
};

} // namespace

extern "C" {

EFI_STATUS EFIAPI TimerDriverRegisterHandler(IN EFI_TIMER_ARCH_PROTOCOL* This,
                                             IN EFI_TIMER_NOTIFY NotifyFunction) {
  (void)This;
  if (NotifyFunction == NULL && mTimerNotifyFunction == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (NotifyFunction != NULL && mTimerNotifyFunction != NULL) {
    return EFI_ALREADY_STARTED;
  }
  // A null function while one is registered unregisters it.
  mTimerNotifyFunction = NotifyFunction;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimerDriverSetTimerPeriod(IN EFI_TIMER_ARCH_PROTOCOL* This,
                                            IN UINT64 TimerPeriod) {
  (void)This;
  EFI_STATUS Status;

  if (TimerPeriod == 0) {
    MmioWrite32(mTclr, kTclrStop);
    Status = mInterrupt->DisableInterruptSource(mInterrupt, mTimerInterrupt);
  } else {
    // The counter cannot hold the interval: keep the tick that runs now, untouched.
    if (TimerPeriod > kMaxTimerPeriod) {
      return EFI_INVALID_PARAMETER;
    }
    UINT64 Ticks = DivU64x32(MultU64x32(TimerPeriod, kNanosecondsPerPeriodUnit), kTimerClockPeriod);
    // Counting up from the two's complement, the counter overflows after exactly Ticks ticks.
    UINT32 LoadValue = 0u - static_cast<UINT32>(Ticks);
    MmioWrite32(mTldr, LoadValue);
    MmioWrite32(mTcrr, LoadValue);
    MmioWrite32(mTier, kTierOverflow);
    MmioWrite32(mTclr, kTclrStartAutoReload);
    Status = mInterrupt->EnableInterruptSource(mInterrupt, mTimerInterrupt);
  }

  // The registers already follow the new period, whatever the interrupt protocol said.
  mTimerPeriod = TimerPeriod;
  return Status;
}

EFI_STATUS EFIAPI TimerDriverGetTimerPeriod(IN EFI_TIMER_ARCH_PROTOCOL* This,
                                            OUT UINT64* TimerPeriod) {
  (void)This;
  if (TimerPeriod == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *TimerPeriod = mTimerPeriod;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimerDriverGenerateSoftInterrupt(IN EFI_TIMER_ARCH_PROTOCOL* This) {
  (void)This;
  return EFI_UNSUPPORTED;
}

VOID EFIAPI TimerInterruptHandler(IN HARDWARE_INTERRUPT_SOURCE Source,
                                  IN EFI_SYSTEM_CONTEXT SystemContext) {
  (void)Source;
  (void)SystemContext;
  EFI_TPL OriginalTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);

  if (mTimerNotifyFunction != NULL) {
    mTimerNotifyFunction(mTimerPeriod);
  }

  // Completing the interrupt at the controller is the dispatcher's job; ours is the timer.
  MmioWrite32(mTisr, kTisrAllFlags);
  UINT32 Reads = 0;
  UINT32 Flags;
  do {
    Flags = MmioRead32(mTisr) & kTisrAllFlags;
    ++Reads;
  } while (Flags != 0 && Reads < kAcknowledgePollLimit);

  // Once only: a stuck timer interrupts again at once, and a report per tick would flood the
  // console from TPL_HIGH_LEVEL.
  if (Flags != 0 && !mAcknowledgeReported) {
    mAcknowledgeReported = TRUE;
    DEBUG((DEBUG_ERROR, "TimerInterruptHandler: interrupt flags 0x%x still set after %d reads\n",
           Flags, kAcknowledgePollLimit));
  }

  gBS->RestoreTPL(OriginalTpl);
}

EFI_STATUS EFIAPI TimerInitialize(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  EFI_STATUS Status;

  Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gHardwareInterruptProtocolGuid), NULL,
                               reinterpret_cast<VOID**>(&mInterrupt));
  ASSERT_EFI_ERROR(Status);

  UINTN TimerBase = GpTimerBase(kTickTimer);
  mTisr = TimerBase + kTisr;
  mTier = TimerBase + kTier;
  mTclr = TimerBase + kTclr;
  mTcrr = TimerBase + kTcrr;
  mTldr = TimerBase + kTldr;

  mTimerInterrupt = GpTimerInterrupt(kTickTimer);

  // Quiet until the handler is in place.
  Status = TimerDriverSetTimerPeriod(&mTimer, 0);
  ASSERT_EFI_ERROR(Status);

  Status = mInterrupt->RegisterInterruptSource(mInterrupt, mTimerInterrupt, TimerInterruptHandler);
  ASSERT_EFI_ERROR(Status);

  Status = TimerDriverSetTimerPeriod(&mTimer, kDefaultTimerPeriod);
  ASSERT_EFI_ERROR(Status);

  EFI_HANDLE Handle = NULL;
  Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, const_cast<EFI_GUID*>(&gEfiTimerArchProtocolGuid), &mTimer, NULL);
  ASSERT_EFI_ERROR(Status);

  return Status;
}

} // extern "C"
