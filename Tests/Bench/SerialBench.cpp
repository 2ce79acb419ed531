// What a byte costs the shipped UartSerial image on the ARM engine through the serial-I/O
// protocol: instructions per byte written (4 KiB at a time; most of them the looks at the line
// status and the stalls between them while the FIFO drains) and read (a full receive FIFO), and
// how busy its writes keep the line: one 8N1 character's time at divisor 26 over the board time
// per byte. Goals: 400 and 80 instructions per byte, the line busy at least 95 % of the time.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Board.h"
#include "Core/Status.h"
#include "Engines/Arm/ArmEngine.h"
#include "Soc/Uart.h"

namespace vb {
namespace {

// EFI_SERIAL_IO_PROTOCOL's Write and Read, after the revision's slot.
constexpr unsigned kWrite = 5, kRead = 6;

struct SerialRig {
  Board board{BoardOptions{EngineKind::Arm}};
  Addr io = 0, size = 0, buffer = 0;

  SerialRig() {
    const ImageResult r = board.Load("UartSerial");
    if (r.state != ImageResult::State::Started)
      throw std::runtime_error("UartSerial did not start: " + r.report);
    io = *board.core().Locate(guids::SerialIo);
    size = board.core().AllocateScratch(8);
    buffer = board.core().AllocateScratch(4096);
    board.engine().Write(buffer, std::vector<uint8_t>(4096, 'x'));
    board.bus().SetTracing(false);
    board.arm()->SetCounting(true);
  }
  uint32_t Call(unsigned member, uint64_t count) {
    board.engine().WritePointer(size, count);
    return board.engine().CanonicalStatus(
        board.engine().CallMember(io, member, {W(io), W(size), W(buffer)}));
  }
};

void BM_SerialWrite(benchmark::State& state) {
  SerialRig rig;
  uint64_t instructions = 0, bytes = 0, ns = 0;
  for (auto _ : state) {
    const uint64_t before = rig.board.engine().InstructionCount();
    const uint64_t start = rig.board.clock().NowNs();
    if (rig.Call(kWrite, 4096) != status::Success) {
      state.SkipWithError("Write failed");
      return;
    }
    instructions += rig.board.engine().InstructionCount() - before;
    ns += rig.board.clock().NowNs() - start;
    bytes += 4096;
    rig.board.uart().ClearTranscript();
  }
  const double perByte = double(instructions) / double(bytes);
  constexpr double kCharacterNs = 10 * 16 * 26 * 1e9 / Uart::ReferenceClockHz;
  const double busy = kCharacterNs / (double(ns) / double(bytes));
  state.counters["instructions/byte"] = perByte;
  state.counters["line busy"] = busy;
  state.SetItemsProcessed(static_cast<int64_t>(bytes));
  if (perByte > 400 || busy < 0.95)
    state.SkipWithError("over the goal of 400 instructions per byte or the line idle over 5 %");
}

void BM_SerialRead(benchmark::State& state) {
  SerialRig rig;
  auto keys = std::make_shared<TypedInput>();
  rig.board.uart().SetInput(keys);
  uint64_t instructions = 0, bytes = 0;
  for (auto _ : state) {
    keys->Type(std::string(Uart::FifoDepth, 'k'));
    rig.board.clock().Advance(Uart::FifoDepth * Uart::TerminalCharacterNs + 1000);
    const uint64_t before = rig.board.engine().InstructionCount();
    if (rig.Call(kRead, Uart::FifoDepth) != status::Success) {
      state.SkipWithError("Read failed");
      return;
    }
    instructions += rig.board.engine().InstructionCount() - before;
    bytes += Uart::FifoDepth;
  }
  const double perByte = double(instructions) / double(bytes);
  state.counters["instructions/byte"] = perByte;
  state.SetItemsProcessed(static_cast<int64_t>(bytes));
  if (perByte > 80)
    state.SkipWithError("over the goal of 80 instructions per byte");
}

BENCHMARK(BM_SerialWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialRead)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vb
