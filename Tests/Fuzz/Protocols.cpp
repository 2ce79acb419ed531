// Targets for the drivers' protocol members on the native engine: each input is a short run of
// calls with arguments of the fuzzer's choosing on a fresh board, so that nothing one input did
// is there for the next (the engine lends each board images restored to their loaded state).
// Buffers are always the caller's valid memory: the drivers are not asked to survive a caller
// that lies about its own buffers. A halt (an assertion of the driver) is an answer; a bus
// fault, a crash or a sanitizer report is a finding.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <Protocol/EmbeddedGpio.h>
#include <Protocol/SmbusHc.h>

#include "Base/Bus.h"
#include "Board.h"
#include "Clients/GraphicsClient.h"
#include "Clients/MmcBlockDriver.h"
#include "Clients/PmicClient.h"
#include "Clients/TimerServices.h"
#include "Core/Core.h"
#include "Fuzz/Targets.h"
#include "Soc/SdCard.h"

namespace vb::fuzz {
namespace {

// At most this many calls per input: enough for a sequence, short enough to stay fast.
constexpr unsigned kCalls = 8;

std::unique_ptr<Board> NewBoard() {
  BoardOptions options{EngineKind::Native};
  options.fastForward = true;
  options.imageDir = ImageDir();
  return std::make_unique<Board>(options);
}

std::unique_ptr<Board> Boot(std::initializer_list<const char*> images) {
  auto board = NewBoard();
  board->bus().SetTracing(false);
  std::vector<std::string> names(images.begin(), images.end());
  for (const ImageResult& r : board->Boot(names))
    if (r.state != ImageResult::State::Started || r.status != status::Success) {
      std::fprintf(stderr, "fuzz: %s did not start: %s\n", r.name.c_str(), r.report.c_str());
      std::abort();
    }
  return board;
}

// Runs the calls; a halted image ends the input, anything else that stops it is a finding.
template <typename Calls> void Guarded(Calls calls) {
  try {
    calls();
  } catch (const ImageStop& stop) {
    if (stop.kind != ImageStop::Kind::Halted) {
      std::fprintf(stderr, "fuzz: the image stopped: %s\n", stop.what());
      std::abort();
    }
  } catch (const BusFault& fault) {
    std::fprintf(stderr, "fuzz: %s\n", fault.what());
    std::abort();
  }
}

// Calls any member of a protocol table.
class Caller : public Client {
public:
  Caller(Board& board, const Guid& protocol) : Client(board.core()) {
    auto found = board.core().Locate(protocol);
    if (!found)
      std::abort();
    interface_ = *found;
  }
  uint32_t Member(unsigned slot, std::initializer_list<Arg> args) {
    return MemberStatus(interface_, slot, args);
  }
  Addr Interface() const { return interface_; }
  Engine& Memory() const { return engine(); }

private:
  Addr interface_ = 0;
};

void SmbusExecute(std::span<const uint8_t> data) {
  auto board = Boot({"Smbus"});
  Input in(data);
  Guarded([&] {
    Caller smbus(*board, guids::SmbusHc);
    for (unsigned i = 0; i < kCalls && !in.Empty(); ++i) {
      const uint64_t address = in.Take<uint8_t>(), command = in.Take<uint8_t>();
      const uint64_t operation = in.Below(16), pec = in.Take<uint8_t>() & 1;
      const uint64_t length = in.Take<uint8_t>() % 40;
      const std::vector<uint8_t> bytes = in.Bytes(length);
      // Length and buffer in board memory, the buffer of the size the length says.
      const Addr lengthAt = smbus.Scratch(8 + 64);
      smbus.Memory().WriteValue<uint64_t>(lengthAt, length);
      std::vector<uint8_t> buffer(64, 0);
      std::copy(bytes.begin(), bytes.end(), buffer.begin());
      smbus.Memory().Write(lengthAt + 8, buffer);
      smbus.Member(SmbusHcSlotExecute, {W(smbus.Interface()), W(address), W(command), W(operation),
                                        W(pec), W(lengthAt), W(lengthAt + 8)});
    }
  });
}

void ExternalDevice(std::span<const uint8_t> data) {
  auto board = Boot({"Smbus", "PowerChip"});
  Input in(data);
  Guarded([&] {
    PmicClient pmic(board->core());
    for (unsigned i = 0; i < kCalls && !in.Empty(); ++i) {
      const bool write = in.Take<uint8_t>() & 1;
      const uint64_t reg = in.Take<uint32_t>();
      std::vector<uint8_t> bytes(in.Below(300));
      if (write) {
        std::vector<uint8_t> given = in.Bytes(bytes.size());
        std::copy(given.begin(), given.end(), bytes.begin());
        pmic.Write(reg, bytes);
      } else {
        pmic.Read(reg, bytes);
      }
    }
  });
}

// A zeroed caller's buffer of `count` pixels. The memory is kept from call to call: a fresh
// allocation of a few MiB for every Blt (its pages mapped, zeroed, unmapped) cost more than the
// call it serves.
std::span<BltPixel> ZeroedPixels(size_t count) {
  static std::vector<BltPixel> kept;
  if (kept.size() < count)
    kept.resize(count);
  std::fill_n(kept.begin(), count, BltPixel{});
  return {kept.data(), count};
}

void Gop(std::span<const uint8_t> data) {
  auto board = Boot({"Smbus", "PowerChip", "PanelGop"});
  Input in(data);
  Guarded([&] {
    GraphicsClient gop(board->core());
    if (gop.Create() != status::Success)
      return;
    for (unsigned i = 0; i < kCalls && !in.Empty(); ++i) {
      switch (in.Below(3)) {
      case 0:
        gop.QueryMode(in.Take<uint8_t>() % 6);
        break;
      case 1:
        gop.SetMode(in.Take<uint8_t>() % 6);
        break;
      default: {
        const uint32_t op = in.Take<uint8_t>() % 6;
        const uint64_t sx = in.Below(1100), sy = in.Below(900), dx = in.Below(1100),
                       dy = in.Below(900), w = in.Below(1100), h = in.Below(900);
        const uint64_t delta = (in.Take<uint8_t>() & 1) ? in.Below(1100) * 4 : 0;
        // A buffer as large as the rectangle and the row length say, as a caller must give.
        const uint64_t rowPixels = delta ? delta / 4 : w;
        const uint64_t startPixels = op == 1   ? dy * rowPixels + dx
                                     : op == 2 ? sy * rowPixels + sx
                                               : 0;
        gop.Blt(ZeroedPixels(static_cast<size_t>(startPixels + rowPixels * h + w + 1)),
                static_cast<BltOp>(op), sx, sy, dx, dy, w, h, delta);
      }
      }
    }
  });
}

void MmcHost(std::span<const uint8_t> data) {
  auto board = NewBoard();
  board->bus().SetTracing(false);
  board->card().AttachMemory(std::vector<uint8_t>(64 * 1024, 0x5A));
  for (const ImageResult& r : board->Boot({"Smbus", "PowerChip", "MMC"}))
    if (r.state != ImageResult::State::Started)
      std::abort();
  Input in(data);
  Guarded([&] {
    MmcBlockDriver mmc(board->core());
    // Half the inputs start from an identified card, where the transfers are.
    if (in.Take<uint8_t>() & 1)
      mmc.Identify();
    for (unsigned i = 0; i < kCalls && !in.Empty(); ++i) {
      switch (in.Below(6)) {
      case 0:
        mmc.NotifyState(in.Below(10));
        break;
      case 1:
        mmc.SendCommand(in.Take<uint32_t>(), in.Take<uint32_t>());
        break;
      case 2: {
        std::array<uint32_t, 4> words{};
        mmc.ReceiveResponse(static_cast<uint32_t>(in.Below(8)), words);
        break;
      }
      case 3:
        mmc.ReadBlockData(in.Take<uint32_t>(), in.Below(520) & ~uint64_t{3}, mmc.BlockBuffer());
        break;
      case 4:
        mmc.WriteBlockData(in.Take<uint32_t>(), in.Below(520) & ~uint64_t{3}, mmc.BlockBuffer());
        break;
      default:
        mmc.IsCardPresent();
        mmc.IsReadOnly();
        break;
      }
      board->core().RunFor(in.Below(2'000'000));
    }
  });
}

void Gpio(std::span<const uint8_t> data) {
  auto board = Boot({"Gpio"});
  Input in(data);
  Guarded([&] {
    Caller gpio(*board, guids::EmbeddedGpio);
    const Addr out = gpio.Scratch(8);
    for (unsigned i = 0; i < kCalls && !in.Empty(); ++i) {
      const unsigned slot = static_cast<unsigned>(in.Below(GpioSlotCount));
      // Pins of the banks there are, and some beyond.
      const uint64_t pin = in.Below(256), value = in.Take<uint8_t>() % 20;
      if (slot == GpioSlotGet || slot == GpioSlotGetMode)
        gpio.Member(slot, {W(gpio.Interface()), W(pin), W(out)});
      else
        gpio.Member(slot, {W(gpio.Interface()), W(pin), W(value)});
    }
  });
}

void Timer(std::span<const uint8_t> data) {
  auto board = Boot({"TickTimer"});
  Input in(data);
  Guarded([&] {
    TimerServices timer(board->core());
    if (timer.Locate() != status::Success)
      return;
    for (unsigned i = 0; i < kCalls && !in.Empty(); ++i) {
      switch (in.Below(5)) {
      case 0:
        timer.RegisterNotify();
        break;
      case 1:
        timer.Unregister();
        break;
      case 2:
        timer.SetTimerPeriod(in.Take<uint64_t>() % 20'000'000);
        break;
      case 3:
        timer.GetTimerPeriod();
        break;
      default:
        timer.GenerateSoftInterrupt();
        break;
      }
      timer.Run(in.Below(3'000'000));
    }
  });
}

} // namespace

void AddProtocolTargets(std::vector<Target>& targets) {
  targets.push_back({"smbus_execute", SmbusExecute});
  targets.push_back({"external_device", ExternalDevice});
  targets.push_back({"gop", Gop});
  targets.push_back({"mmc_host", MmcHost});
  targets.push_back({"gpio", Gpio});
  targets.push_back({"timer", Timer});
}

} // namespace vb::fuzz
