// The SD card slot on a fresh board: a card backed by a temporary image file, the three images
// that drive it (Smbus, PowerChip, MMC) and the firmware's block driver as the client.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Base/Util.h"
#include "Clients/MmcBlockDriver.h"
#include "Common/BoardTest.h"
#include "Common/TempFile.h"
#include "Soc/ControlModule.h"
#include "Soc/I2c.h"
#include "Soc/Mmchs.h"
#include "Soc/Pmic.h"
#include "Soc/SdCard.h"
#include "Soc/Uart.h"

namespace vb {

inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < size; i += 4) {
    uint32_t v = rng();
    for (size_t b = 0; b < 4 && i + b < size; ++b)
      out[i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return out;
}

// One step of a register sequence: a read, a write of a value, a read-modify-write (set bits,
// clear bits, replace a field: the written value must follow from the value just read), or a
// poll (one or more reads of the register).
struct RegisterStep {
  enum Kind { Read, Write, SetBits, ClearBits, ReplaceField, Poll } kind;
  uint32_t address;
  uint32_t a = 0, b = 0;
};

// "" when the accesses are exactly the steps, else where they part.
inline std::string MatchSteps(const std::vector<Access>& trace,
                              const std::vector<RegisterStep>& steps) {
  size_t i = 0;
  auto at = [&](size_t k) { return k < trace.size() ? Bus::Format(trace[k]) : "(end)"; };
  for (size_t s = 0; s < steps.size(); ++s) {
    const RegisterStep& step = steps[s];
    auto read = [&]() -> std::optional<uint32_t> {
      if (i < trace.size() && trace[i].dir == Dir::Read && trace[i].address == step.address)
        return trace[i++].value;
      return std::nullopt;
    };
    auto fail = [&](const char* what) {
      return "step " + std::to_string(s) + " (" + what + " at 0x" + Str("%08X", step.address) +
             "): found " + at(i);
    };
    auto write = [&](uint32_t value) {
      if (i < trace.size() && trace[i].dir == Dir::Write && trace[i].address == step.address &&
          trace[i].value == value) {
        ++i;
        return true;
      }
      return false;
    };
    switch (step.kind) {
    case RegisterStep::Read:
      if (!read())
        return fail("read");
      break;
    case RegisterStep::Poll: {
      if (!read())
        return fail("poll");
      // The reads of a poll, short of one that a following read-modify-write of the same
      // register needs.
      const bool rmwNext = s + 1 < steps.size() && steps[s + 1].address == step.address &&
                           steps[s + 1].kind != RegisterStep::Write &&
                           steps[s + 1].kind != RegisterStep::Poll;
      while (i < trace.size() && trace[i].dir == Dir::Read && trace[i].address == step.address &&
             !(rmwNext && i + 1 < trace.size() && trace[i + 1].dir == Dir::Write &&
               trace[i + 1].address == step.address))
        ++i;
      break;
    }
    case RegisterStep::Write:
      if (!write(step.a))
        return fail(Str("write 0x%08X", step.a).c_str());
      break;
    case RegisterStep::SetBits:
    case RegisterStep::ClearBits:
    case RegisterStep::ReplaceField: {
      std::optional<uint32_t> v = read();
      if (!v)
        return fail("read of a read-modify-write");
      uint32_t expected = step.kind == RegisterStep::SetBits     ? (*v | step.a)
                          : step.kind == RegisterStep::ClearBits ? (*v & step.a)
                                                                 : ((*v & step.a) | step.b);
      if (!write(expected))
        return fail(Str("write-back 0x%08X", expected).c_str());
      break;
    }
    }
  }
  if (i != trace.size())
    return "more accesses after the last step: " + at(i);
  return "";
}

class MmcTest : public BoardTest {
protected:
  static constexpr size_t kSmallCard = 64 * 1024;
  // The same driver built with assertions off, for what it does where an assertion returns.
  static constexpr const char* kNoAssertImage = "MMCNoAssert";

  // Puts a card holding random bytes into the slot and starts the three images.
  void Start(size_t bytes = kSmallCard, CardOptions options = {}) {
    contents_ = RandomBytes(bytes, 0x5D + static_cast<uint32_t>(bytes));
    image_ = test::TempFile(contents_);
    board().card().Attach(image_.path(), options);
    BootImages({"Smbus", "PowerChip", "MMC"});
  }
  void BootImages(const std::vector<std::string>& names) {
    for (const ImageResult& r : board().Boot(names)) {
      ASSERT_EQ(r.state, ImageResult::State::Started) << r.name << ": " << r.report << "\n"
                                                      << board().Console();
      ASSERT_EQ(r.status, status::Success) << r.name;
    }
  }
  MmcBlockDriver& host() {
    if (!host_)
      host_ = std::make_unique<MmcBlockDriver>(board().core());
    return *host_;
  }
  void Identify() {
    ASSERT_EQ(host().Identify(), status::Success) << host().Error() << "\n" << board().Console();
  }

  Mmchs& mmchs() { return board().mmchs(); }
  SdCard& card() { return board().card(); }
  Pmic& pmic() { return board().pmic(); }
  uint32_t Reg(uint32_t offset) { return mmchs().Peek(offset); }
  size_t Mark() { return board().bus().Trace().size(); }
  std::vector<Access> MmchsTrace(size_t from) { return TraceIn(Mmchs::Base, Mmchs::Size, from); }
  size_t AccessesSince(size_t from) { return board().bus().Trace().size() - from; }
  // Accesses since `from` that are not console output.
  size_t HardwareAccessesSince(size_t from) {
    size_t n = 0;
    const auto& trace = board().bus().Trace();
    for (size_t i = from; i < trace.size(); ++i)
      n += trace[i].address - Uart::Base >= Uart::Size;
    return n;
  }

  // Words in board-side memory, for responses and block buffers.
  Addr Words(std::vector<uint32_t> words) {
    Addr at = Scratch(words.size() * 4);
    engine().Write(at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(words.data()),
                                                words.size() * 4));
    return at;
  }
  std::vector<uint32_t> ReadWords(Addr at, size_t count) {
    std::vector<uint32_t> words(count);
    engine().Read(at, std::span<uint8_t>(reinterpret_cast<uint8_t*>(words.data()), count * 4));
    return words;
  }
  // The block of the card image at `lba`, as little-endian words.
  std::vector<uint32_t> CardWords(uint64_t lba) {
    std::vector<uint32_t> words(128);
    const std::vector<uint8_t> block = card().ReadContents(lba * 512, 512);
    std::memcpy(words.data(), block.data(), 512);
    return words;
  }

  // Counts of the accesses in `trace` to one register, by direction.
  static size_t Count(const std::vector<Access>& trace, uint32_t offset, Dir dir) {
    size_t n = 0;
    for (const Access& a : trace)
      n += a.address == Mmchs::Base + offset && a.dir == dir;
    return n;
  }

  // The assertion report line of this driver for `expression`.
  static bool HasReport(const std::string& console, const std::string& expression) {
    const std::string head = "ASSERT BoardPkg/MmcHostDxe/MmcHostDxe.cpp(";
    size_t at = console.find(head);
    return at != std::string::npos &&
           console.find("): " + expression + "\r\n", at + head.size()) != std::string::npos;
  }

  test::TempFile image_;
  std::vector<uint8_t> contents_;
  std::unique_ptr<MmcBlockDriver> host_;
};

} // namespace vb
