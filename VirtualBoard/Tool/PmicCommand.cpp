// `board pmic`: reads and writes PMIC registers the way the other drivers do, through
// PowerChip's external-device protocol over Smbus, and shows the I2C transactions it took.
#include <iostream>
#include <string>
#include <vector>

#include "Base/Util.h"
#include "Clients/PmicClient.h"
#include "Soc/I2c.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

// The access itself returned an error status.
constexpr int kExitAccessFailed = 3;

// Declared ahead because PmicCommand hands this function over in the Command it returns.
int RunPmic(std::span<const std::string> args);

} // namespace

Command PmicCommand() {
  // The lower-case "read" and "write" are the names Only() and the argument check go by; renaming
  // one means changing RunPmic too.
  return {
      "pmic",
      "read or write PMIC registers through PowerChip and Smbus",
      {"read REG", "write REG VALUE..."},
      "Starts Smbus and PowerChip, then reads N bytes (default 1) from, or writes the given\n"
      "bytes to, the PMIC register REG = (slave << 8) | register number, e.g. 0x489A, as one\n"
      "call of the external-device protocol. Prints the status, the bytes read, and the I2C\n"
      "transactions the call put on the bus, one a line. REG and VALUE are hexadecimal with 0x\n"
      "or decimal. Exit status 3 when the access returns an error, 4 when a model named a\n"
      "problem with what the images did (listed at the end).",
      RunPmic,
  };
}

namespace {

// Two digits a byte with a space between: {0x0A, 0xFF} gives "0A FF", and no bytes give an empty
// string.
std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i)
    out += Str(i ? " %02X" : "%02X", bytes[i]);
  return out;
}

int RunPmic(std::span<const std::string> args) {
  // The result is dereferenced at once, so this name must stay the one PmicCommand registers.
  const Command& command = *Registry::Find("pmic");
  BootOptions boot;
  std::optional<uint64_t> count;
  std::vector<std::string> words;
  Options options(command);
  // Only() applies to the option declared last, so it has to follow --count directly, before
  // AddRunOptions declares more.
  options
      .Number("--count", "N", "bytes to read in the one call (read only; default 1)", count,
              {0, 0xFFFF})
      .Only({"read"})
      .Positional(words);
  AddRunOptions(options, boot);
  if (auto exit = options.Parse(args))
    return *exit;

  // Parse has accepted the arguments, so the first word exists and is "read" or "write"; the words
  // after it are still unchecked.
  const bool write = words[0] == "write";
  if (words.size() < 2)
    return UsageError(command, "needs a register, e.g. 0x489A");
  constexpr Range kRegisters{0, 0xFFFFFFFF}, kBytes{0, 0xFF};
  auto reg = ParseNumber(words[1], kRegisters);
  if (!reg)
    return UsageError(command, "REG: " + NotANumber(words[1], kRegisters));
  std::vector<uint8_t> values;
  if (write) {
    if (words.size() < 3)
      return UsageError(command, "write needs at least one byte value");
    // Words 0 and 1 are the form and the register, so the values start at 2. The range ends at
    // 0xFF, so the cast to a byte loses nothing.
    for (size_t i = 2; i < words.size(); ++i) {
      auto v = ParseNumber(words[i], kBytes);
      if (!v)
        return UsageError(command, "VALUE: " + NotANumber(words[i], kBytes));
      values.push_back(static_cast<uint8_t>(*v));
    }
  } else if (words.size() > 2) {
    return UsageError(command, Str("unexpected argument '%s'", words[2].c_str()));
  }

  // The images start only after the arguments have been checked, so a typing mistake costs no
  // boot.
  Run run(command, boot);
  if (!run.Start({"Smbus", "PowerChip"}))
    return run.Finish();
  Board& board = run.board();
  // Only the traffic of the access itself.
  board.i2c().ClearTransactions();
  run.Call("pmic: the access stopped the image", [&] {
    PmicClient pmic(board.core());
    uint32_t status;
    if (write) {
      status = pmic.Write(*reg, values);
      std::cout << Str("write 0x%llX [%s]: %s\n", static_cast<unsigned long long>(*reg),
                       Hex(values).c_str(), status::Name(status).c_str());
    } else {
      // Parse refuses --count with write, so it matters only here. A count of 0 is allowed and
      // still makes the call, with an empty buffer.
      const uint64_t n = count.value_or(1);
      std::vector<uint8_t> bytes(n, 0);
      status = pmic.Read(*reg, bytes);
      std::cout << Str("read 0x%llX, %llu byte%s: %s\n", static_cast<unsigned long long>(*reg),
                       static_cast<unsigned long long>(n), n == 1 ? "" : "s",
                       status::Name(status).c_str());
      // After an error the buffer may hold just its initial zeros, so the bytes are printed on
      // success alone.
      if (status == status::Success && !bytes.empty())
        std::cout << "  " << Hex(bytes) << '\n';
    }
    // The failure is noted rather than returned, so the transactions below are still printed for
    // an access that went wrong.
    if (status != status::Success)
      run.Fail(kExitAccessFailed);
  });

  std::cout << "I2C:\n";
  for (const auto& line : board.i2c().DecodedTrace())
    std::cout << "  " << line << '\n';
  if (board.i2c().Transactions().empty())
    std::cout << "  (no transactions)\n";
  std::cout << Str(
      "I2C SCL: %llu Hz (from the 96 MHz functional clock, I2C_PSC, I2C_SCLL and I2C_SCLH)\n",
      static_cast<unsigned long long>(board.i2c().SclHz()));
  return run.Finish();
}

} // namespace
} // namespace vb::tool
