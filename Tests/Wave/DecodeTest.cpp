// The buses as the board's waveform capture shows them, checked by sigrok's protocol decoders:
// what they recover must be what the models say went over the wires.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Base/Util.h"
#include "Board.h"
#include "Clients/GraphicsClient.h"
#include "Clients/MmcBlockDriver.h"
#include "Clients/PmicClient.h"
#include "Common/TempFile.h"
#include "Common/ToolRun.h"
#include "Core/Status.h"
#include "Soc/Dss.h"
#include "Soc/I2c.h"
#include "Soc/Mmchs.h"
#include "Soc/Uart.h"
#include "Wave/Sigrok.h"

namespace vb {
namespace {

// A capture of a board into a file of its own.
class Capture {
public:
  explicit Capture(Board& board, WaveSettings settings = {}) : board_(board) {
    out_.open(file_.path(), std::ios::binary);
    board.CaptureWaves(settings, [this](std::string_view text) {
      out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    });
  }
  const std::filesystem::path& Finish() {
    EXPECT_EQ(board_.waves()->Finish(), "");
    out_.close();
    return file_.path();
  }

private:
  Board& board_;
  test::TempFile file_{".vcd"};
  std::ofstream out_;
};

// CRC7 of the SD command line, written here from the polynomial x^7 + x^3 + 1.
uint8_t Crc7(uint64_t bits40) {
  uint8_t crc = 0;
  for (int i = 39; i >= 0; --i) {
    const bool feedback = ((crc >> 6) & 1) != ((bits40 >> i) & 1);
    crc = static_cast<uint8_t>((crc << 1) & 0x7F);
    if (feedback)
      crc ^= 0x09;
  }
  return crc;
}

// The I2C decoder's start/address/data/acknowledge/stop annotations put back into the board's
// own one-line form ("START 0x48 W [9A E1] STOP"). A NACK of a read's last byte is the master
// ending the read, which the board's form does not show.
std::vector<std::string> I2cLines(const std::vector<test::Annotation>& annotations) {
  std::vector<std::string> lines;
  std::string line;
  bool read = false, inData = false, open = false, anyByte = false;
  auto close = [&] {
    if (inData)
      line += "]";
    lines.push_back(line);
    line.clear();
    open = inData = false;
  };
  for (const auto& a : annotations) {
    const std::string& t = a.text;
    if (t == "Start" || t == "Start repeat") {
      if (open)
        close();
      line = "START";
      open = true;
    } else if (t.starts_with("Address write: ") || t.starts_with("Address read: ")) {
      read = t.starts_with("Address read");
      line += " 0x" + t.substr(t.find(": ") + 2) + (read ? " R" : " W");
    } else if (t.starts_with("Data write: ") || t.starts_with("Data read: ")) {
      line += anyByte ? " " : "";
      anyByte = true;
      line += t.substr(t.find(": ") + 2);
    } else if (t == "NACK") {
      if (!inData || !read)
        line += anyByte ? " NACK" : (inData ? "NACK" : " NACK");
    } else if (t == "ACK" && !inData) {
      line += " [";
      inData = true;
      anyByte = false;
    } else if (t == "Stop") {
      if (inData)
        line += "]";
      inData = false;
      line += " STOP";
      lines.push_back(line);
      line.clear();
      open = false;
    }
  }
  if (open)
    close();
  return lines;
}

struct I2cCase {
  const char* name;
  uint64_t reg;
  std::vector<uint8_t> write; // empty: a read
  size_t readCount;
  unsigned nackByte; // I2cFaults::nackByte
};

const I2cCase kI2cCases[] = {
    {"write", 0x489A, {0xE1}, 0, 0},
    {"two-byte read", 0x489A, {}, 2, 0},
    {"read of a slave that is not there", 0x4A00, {}, 1, 0},
    {"register byte not acknowledged", 0x489A, {0xE1}, 0, 1},
    {"data byte not acknowledged", 0x489A, {0xE1}, 0, 2},
};

const std::string kI2cAnnotations =
    "i2c=start:repeat-start:stop:ack:nack:address-read:address-write:data-read:data-write";

TEST(WaveDecode, I2cTransactionsAndBitRateAsTheBoardHasThem) {
  for (const I2cCase& c : kI2cCases) {
    SCOPED_TRACE(c.name);
    Board b;
    Capture capture(b);
    b.Load("Smbus");
    b.Load("PowerChip");
    b.i2c().ClearTransactions();
    b.i2c().faults().nackByte = c.nackByte;
    PmicClient pmic(b.core());
    const uint32_t status = c.write.empty() ? [&] {
      std::vector<uint8_t> out(c.readCount);
      return pmic.Read(c.reg, out);
    }()
                                            : pmic.Write(c.reg, c.write);
    EXPECT_EQ(status == status::Success, c.nackByte == 0 && c.reg != 0x4A00);
    const auto& vcd = capture.Finish();

    const auto decoded = test::Decode(vcd, "i2c:scl=scl:sda=sda", kI2cAnnotations + ":bit");
    // The whole boot's traffic is in the capture: the driver's own start-up has none.
    EXPECT_EQ(I2cLines(decoded), b.i2c().DecodedTrace());

    // Each bit of a byte ("0" or "1") lasts one SCL period as the controller was programmed.
    size_t bits = 0;
    for (const auto& bit : decoded)
      if (bit.text == "0" || bit.text == "1") {
        EXPECT_EQ(bit.end - bit.start, b.i2c().BitNs()) << "bit at " << bit.start;
        ++bits;
      }
    EXPECT_GE(bits, 8u);
  }
}

// What sigrok's UART decoder reads off TX at `baud` 8N1: the bytes, and how many warnings
// (framing errors) it gave.
struct UartRead {
  std::string bytes;
  size_t warnings = 0;
};
UartRead ReadUart(const std::filesystem::path& vcd, unsigned baud) {
  UartRead read;
  for (const auto& a :
       test::Decode(vcd, Str("uart:tx=tx:baudrate=%u", baud), "uart=tx-data:tx-warnings")) {
    if (a.text.size() == 2 && std::isxdigit(static_cast<unsigned char>(a.text[0])) &&
        std::isxdigit(static_cast<unsigned char>(a.text[1])))
      read.bytes += static_cast<char>(std::stoul(a.text, nullptr, 16));
    else
      ++read.warnings;
  }
  return read;
}

TEST(WaveDecode, UartTranscriptOfAHaltingImageByteForByteAtTheProgrammedRate) {
  test::TempFile wave(".vcd"), console(".txt");
  const auto run = test::RunTool("boot", {"--images", "PowerChip", "--in-order", "--wave",
                                          wave.string(), "--console", console.string()});
  ASSERT_EQ(run.exit, 2) << run.out << run.err;
  const std::string transcript = console.Text();
  ASSERT_NE(transcript.find("ASSERT"), std::string::npos) << transcript;
  const UartRead read = ReadUart(wave.path(), 115200);
  EXPECT_EQ(read.bytes, transcript);
  EXPECT_EQ(read.warnings, 0u);

  // The same image with its divisor doubled on the way to the UART: the line runs at half the
  // rate, which the console cannot read and sigrok reads only at that rate.
  tool::SetBoardPreparation([](Board& b) {
    b.bus().SetWriteTamper([](uint32_t address, unsigned, uint32_t value) {
      return address == 0x48020000 && value == 26 ? 52u : value; // UART_DLL
    });
  });
  test::TempFile slow(".vcd"), slowConsole(".txt");
  const auto halved = test::RunTool("boot", {"--images", "PowerChip", "--in-order", "--wave",
                                             slow.string(), "--console", slowConsole.string()});
  tool::SetBoardPreparation({});
  ASSERT_EQ(halved.exit, 2) << halved.out << halved.err;
  EXPECT_NE(slowConsole.Text().find("not decoded"), std::string::npos) << slowConsole.Text();
  const UartRead atItsRate = ReadUart(slow.path(), 57692);
  EXPECT_EQ(atItsRate.bytes, transcript);
  EXPECT_EQ(atItsRate.warnings, 0u);
  const UartRead atTheConsoles = ReadUart(slow.path(), 115200);
  EXPECT_NE(atTheConsoles.bytes, transcript);
  EXPECT_GT(atTheConsoles.warnings, 0u);
}

TEST(WaveDecode, WhatTheTerminalTypesOnRx) {
  Board b;
  WaveSettings settings;
  settings.groups = WaveGroupBit(WaveGroup::Uart3);
  Capture capture(b, settings);
  b.Load("Gpio"); // sets the console up
  auto keys = std::make_shared<TypedInput>();
  b.uart().SetInput(keys);
  keys->Type("dh -p\r", b.clock().NowNs() + 1000);
  b.clock().Advance(2'000'000);
  const auto& vcd = capture.Finish();
  std::string bytes;
  for (const auto& a : test::Decode(vcd, "uart:rx=rx", "uart=rx-data:rx-warnings"))
    bytes += a.text.size() == 2 ? static_cast<char>(std::stoul(a.text, nullptr, 16)) : '?';
  EXPECT_EQ(bytes, "dh -p\r");
}

// The host's commands as sigrok decodes them: index, argument and CRC of each token, and who
// sent it.
struct Token {
  bool host;
  unsigned index;
  uint32_t argument;
  int crc; // -1: the token has none (R2, R3)
};

std::vector<Token> SdTokens(const std::filesystem::path& vcd) {
  const auto annotations =
      test::Decode(vcd, "sdcard_sd:cmd=cmd:clk=clk",
                   "sdcard_sd=field-transmission:field-cmd:field-arg:field-crc");
  std::vector<Token> tokens;
  for (const auto& a : annotations) {
    const std::string& t = a.text;
    if (t.starts_with("Transmission: ")) {
      tokens.push_back({t == "Transmission: host", 0, 0, -1});
    } else if (tokens.empty()) {
      ADD_FAILURE() << "a field before any token: " << t;
    } else if (t.starts_with("Command: ")) {
      const size_t open = t.rfind('(');
      tokens.back().index = static_cast<unsigned>(std::stoul(t.substr(open + 1)));
    } else if (t.starts_with("Argument: ")) {
      tokens.back().argument = static_cast<uint32_t>(std::stoul(t.substr(10), nullptr, 16));
    } else if (t.starts_with("CRC: ")) {
      tokens.back().crc = static_cast<int>(std::stoul(t.substr(5), nullptr, 16));
    }
  }
  return tokens;
}

int TokenCrc(const Token& t) {
  return Crc7((uint64_t{t.host ? 0x40u : 0u} | t.index) << 32 | t.argument);
}

class SdCapture : public ::testing::Test {
protected:
  void Boot() {
    board_.card().Attach(image_.path());
    for (const ImageResult& r : board_.Boot({"Smbus", "PowerChip", "MMC"}))
      ASSERT_EQ(r.state, ImageResult::State::Started) << r.report;
  }
  std::vector<uint8_t> Contents() {
    std::vector<uint8_t> bytes(64 * 1024);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    return bytes;
  }
  Board board_;
  Capture capture_{board_};
  test::TempFile image_{Contents(), ".img"};
};

TEST_F(SdCapture, CommandsOfIdentificationAndAReadInOrderWithSoundCrcs) {
  Boot();
  MmcBlockDriver client(board_.core());
  ASSERT_EQ(client.Identify(), status::Success) << client.Error();
  std::vector<uint8_t> block(512);
  ASSERT_EQ(client.ReadBlocks(3, block), status::Success) << client.Error();
  const auto tokens = SdTokens(capture_.Finish());

  std::vector<std::pair<unsigned, uint32_t>> sent, decoded;
  for (const auto& c : board_.mmchs().Commands())
    if (!c.initStream)
      sent.emplace_back(c.index, c.argument);
  for (const Token& t : tokens) {
    if (t.host)
      decoded.emplace_back(t.index, t.argument);
    if (t.crc >= 0) {
      EXPECT_EQ(t.crc, TokenCrc(t)) << (t.host ? "command " : "response to ") << t.index;
    }
  }
  ASSERT_GE(sent.size(), 10u);
  EXPECT_EQ(decoded, sent);
  // Every command the card answers has its response after it (CMD0 has none).
  EXPECT_EQ(tokens.size(), 2 * sent.size() - 1);
}

TEST_F(SdCapture, AResponseWithACrcErrorShowsItsBadCrc) {
  Boot();
  MmcBlockDriver client(board_.core());
  ASSERT_EQ(client.Identify(), status::Success) << client.Error();
  board_.mmchs().faults().commands.push_back({MmchsFaults::Command::CrcError, 17, 1, 0});
  std::vector<uint8_t> block(512);
  ASSERT_EQ(client.ReadBlocks(0, block), status::Success) << client.Error(); // tried again
  const auto tokens = SdTokens(capture_.Finish());
  std::vector<bool> sound;
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i].host && tokens[i].index == 17 && !tokens[i + 1].host)
      sound.push_back(tokens[i + 1].crc == TokenCrc(tokens[i + 1]));
  // The first CMD17's response arrived damaged, the retry's did not.
  EXPECT_EQ(sound, (std::vector<bool>{false, true}));
}

// What the data lines hold at each rising edge of the card clock, read from the capture.
struct DataClock {
  uint64_t atNs;
  unsigned lines; // DAT3..DAT0 as bits 3..0
  unsigned cmd;
};

struct DataLines {
  std::vector<DataClock> clocks;
  std::vector<std::pair<uint64_t, bool>> dat0; // every change of DAT0
};

DataLines ReadDataLines(const std::filesystem::path& vcd) {
  std::ifstream in(vcd);
  std::map<std::string, std::string> names; // identifier: signal
  std::map<std::string, char> level;
  DataLines out;
  uint64_t now = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("$var")) {
      std::istringstream words(line);
      std::string var, kind, width, id, name;
      words >> var >> kind >> width >> id >> name;
      names[id] = name;
    } else if (line.starts_with('#')) {
      now = std::stoull(line.substr(1));
    } else if (!line.empty() && (line[0] == '0' || line[0] == '1') && names.count(line.substr(1))) {
      const std::string& name = names[line.substr(1)];
      if (name == "clk" && line[0] == '1' && level[name] != '1') {
        unsigned lines = 0;
        for (unsigned i = 0; i < 4; ++i)
          lines |= (level["dat" + std::to_string(i)] == '0' ? 0u : 1u) << i;
        out.clocks.push_back({now, lines, level["cmd"] == '0' ? 0u : 1u});
      }
      if (name == "dat0" && level[name] != line[0])
        out.dat0.emplace_back(now, line[0] == '1');
      level[name] = line[0];
    }
  }
  return out;
}

// CRC16 of one data line (x^16 + x^12 + x^5 + 1), written here from the polynomial.
uint16_t Crc16(const std::vector<unsigned>& bits) {
  uint16_t crc = 0;
  for (unsigned bit : bits) {
    const bool feedback = ((crc >> 15) & 1) != (bit & 1);
    crc = static_cast<uint16_t>(crc << 1);
    if (feedback)
      crc ^= 0x1021;
  }
  return crc;
}

// The 4-bit block that starts at clock `start` (all four lines low): its bytes, after checking
// each line's CRC16 and the end bit.
std::vector<uint8_t> BlockAt(const std::vector<DataClock>& clocks, size_t start) {
  std::vector<uint8_t> bytes;
  if (start + 1 + 1024 + 16 + 1 > clocks.size()) {
    ADD_FAILURE() << "the block runs past the capture";
    return bytes;
  }
  for (size_t i = 0; i < 512; ++i)
    bytes.push_back(static_cast<uint8_t>(clocks[start + 1 + 2 * i].lines << 4 |
                                         clocks[start + 2 + 2 * i].lines));
  for (unsigned line = 0; line < 4; ++line) {
    std::vector<unsigned> bits;
    for (size_t k = 1; k <= 1024; ++k)
      bits.push_back((clocks[start + k].lines >> line) & 1);
    uint16_t crc = 0;
    for (size_t k = 0; k < 16; ++k)
      crc = static_cast<uint16_t>(crc << 1 | ((clocks[start + 1025 + k].lines >> line) & 1));
    EXPECT_EQ(crc, Crc16(bits)) << "CRC16 of DAT" << line;
  }
  EXPECT_EQ(clocks[start + 1041].lines, 0xFu) << "end bit";
  return bytes;
}

size_t FirstBlockStart(const std::vector<DataClock>& clocks, size_t from = 0) {
  for (size_t i = from; i < clocks.size(); ++i)
    if (clocks[i].lines == 0)
      return i;
  return clocks.size();
}

TEST_F(SdCapture, ReadAndWrittenBlocksOnTheFourDataLinesWithTheirCrcsAndTheBusy) {
  Boot();
  MmcBlockDriver client(board_.core());
  ASSERT_EQ(client.Identify(), status::Success) << client.Error();
  std::vector<uint8_t> block(512), written(512);
  ASSERT_EQ(client.ReadBlocks(3, block), status::Success) << client.Error();
  for (size_t i = 0; i < written.size(); ++i)
    written[i] = static_cast<uint8_t>(0xA5 ^ i);
  const uint64_t writeNs = board_.clock().NowNs();
  ASSERT_EQ(client.WriteBlocks(9, written), status::Success) << client.Error();
  const DataLines lines = ReadDataLines(capture_.Finish());

  const auto contents = Contents();
  const size_t read = FirstBlockStart(lines.clocks);
  EXPECT_EQ(BlockAt(lines.clocks, read),
            std::vector<uint8_t>(contents.begin() + 3 * 512, contents.begin() + 4 * 512));
  size_t write = read + 1042;
  while (write < lines.clocks.size() && lines.clocks[write].atNs < writeNs)
    ++write;
  write = FirstBlockStart(lines.clocks, write);
  EXPECT_EQ(BlockAt(lines.clocks, write), written);
  // Two clocks after the end bit the card's CRC status on DAT0: start bit, 010, end bit.
  std::vector<unsigned> status;
  for (size_t k = write + 1044; k < write + 1049 && k < lines.clocks.size(); ++k)
    status.push_back(lines.clocks[k].lines & 1);
  EXPECT_EQ(status, (std::vector<unsigned>{0, 0, 1, 0, 1}));
  // Then DAT0 is held low while the card programs the block.
  const uint64_t statusEnd = lines.clocks[write + 1048].atNs;
  uint64_t busyFrom = 0, busyTo = 0;
  for (const auto& [at, high] : lines.dat0)
    if (at > statusEnd && !high && busyFrom == 0)
      busyFrom = at;
    else if (busyFrom != 0 && high && busyTo == 0)
      busyTo = at;
  ASSERT_NE(busyTo, 0u) << "DAT0 is released";
  EXPECT_GE(busyTo - busyFrom, board_.card().Options().programmingNs);
}

// Every change of each signal of a capture, by the signal's name, the levels at the start
// first. (The capture's identifiers are one character each here.)
std::map<std::string, std::vector<std::pair<uint64_t, char>>>
Changes(const std::filesystem::path& vcd) {
  std::ifstream in(vcd);
  std::array<std::vector<std::pair<uint64_t, char>>*, 128> byId{};
  std::map<std::string, std::vector<std::pair<uint64_t, char>>> changes;
  uint64_t now = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.size() == 2 && byId[static_cast<unsigned char>(line[1]) & 127]) {
      byId[static_cast<unsigned char>(line[1]) & 127]->emplace_back(now, line[0]);
    } else if (line.starts_with('#')) {
      now = std::stoull(line.substr(1));
    } else if (line.starts_with("$var")) {
      std::istringstream words(line);
      std::string var, kind, width, id, name;
      words >> var >> kind >> width >> id >> name;
      EXPECT_EQ(id.size(), 1u);
      byId[static_cast<unsigned char>(id[0]) & 127] = &changes[name];
    }
  }
  return changes;
}

TEST_F(SdCapture, ACommandTheCardNeverAnswersLeavesCmdHighForTheResponseWindow) {
  Boot();
  board_.mmchs().faults().commands.push_back({MmchsFaults::Command::Timeout, 8, 1, 0});
  MmcBlockDriver client(board_.core());
  ASSERT_EQ(client.Identify(), status::Success) << client.Error();
  EXPECT_FALSE(client.Card().answeredCmd8);
  const DataLines lines = ReadDataLines(capture_.Finish());
  std::string cmd;
  for (const DataClock& c : lines.clocks)
    cmd += c.cmd ? '1' : '0';
  // CMD8 with its argument 0x1AA: start bit, host, index 8.
  const size_t at = cmd.find("01001000"
                             "00000000000000000000000110101010");
  ASSERT_NE(at, std::string::npos);
  const size_t after = at + 48;
  const size_t next = cmd.find('0', after);
  ASSERT_NE(next, std::string::npos);
  EXPECT_GE(next - after, Mmchs::ResponseWindow) << "CMD stays high: nobody answers";
  EXPECT_EQ(cmd[next + 1], '1') << "what follows is the host's next command, not a response";
}

// `board mmc info` and `board pmic read` as a user runs them: what sigrok decodes from --wave
// is what the command's own --trace and I2C lines say went out.
TEST(WaveDecode, TheCommandsCaptureWhatTheirTraceAndI2cLogShow) {
  test::TempFile wave(".vcd"), trace(".txt");
  auto run = test::RunTool("mmc", {"info", "--wave", wave.string(), "--trace", trace.string()});
  ASSERT_EQ(run.exit, 0) << run.out << run.err;
  // Each MMCHS_CMD write with the MMCHS_ARG before it, but the initialization streams.
  std::vector<std::pair<unsigned, uint32_t>> sent, decoded;
  std::istringstream lines(trace.Text());
  uint32_t argument = 0;
  for (std::string line; std::getline(lines, line);) {
    unsigned address = 0, value = 0;
    if (std::sscanf(line.c_str(), "W32 0x%X = 0x%X", &address, &value) != 2)
      continue;
    if (address == Mmchs::Base + Mmchs::ARG)
      argument = value;
    else if (address == Mmchs::Base + Mmchs::CMD && line.find("initialization") == line.npos)
      sent.emplace_back((value >> 24) & 0x3F, argument);
  }
  for (const Token& t : SdTokens(wave.path())) {
    if (t.host)
      decoded.emplace_back(t.index, t.argument);
    if (t.crc >= 0)
      EXPECT_EQ(t.crc, TokenCrc(t)) << (t.host ? "command " : "response to ") << t.index;
  }
  ASSERT_GE(sent.size(), 10u);
  EXPECT_EQ(decoded, sent);

  run = test::RunTool("pmic", {"read", "0x489A", "--count", "3", "--wave", wave.string()});
  ASSERT_EQ(run.exit, 0) << run.out << run.err;
  std::vector<std::string> logged;
  const size_t i2c = run.out.find("I2C:\n");
  ASSERT_NE(i2c, std::string::npos) << run.out;
  std::istringstream log(run.out.substr(i2c + 5));
  for (std::string line; std::getline(log, line) && line.starts_with("  ");)
    logged.push_back(line.substr(2));
  ASSERT_EQ(logged.size(), 2u) << run.out;
  EXPECT_EQ(I2cLines(test::Decode(wave.path(), "i2c:scl=scl:sda=sda", kI2cAnnotations)), logged);
}

// How long each high pulse of a signal lasts.
std::vector<uint64_t> HighTimes(const std::vector<std::pair<uint64_t, char>>& changes) {
  std::vector<uint64_t> widths;
  for (size_t i = 0; i + 1 < changes.size(); ++i)
    if (changes[i].second == '1' && changes[i + 1].second == '0')
      widths.push_back(changes[i + 1].first - changes[i].first);
  return widths;
}

TEST(WaveDecode, OneFrameOfTheLcdOutputAsProgrammedAndThePanelEnableLine) {
  Board b;
  WaveSettings settings;
  settings.groups = WaveGroupBit(WaveGroup::Lcd) | WaveGroupBit(WaveGroup::Gpio);
  Capture capture(b, settings);
  b.Load("Smbus");
  b.Load("PowerChip");
  b.Load("PanelGop");
  GraphicsClient gop(b.core());
  ASSERT_EQ(gop.Create(), status::Success);
  ASSERT_EQ(gop.SetMode(0), status::Success);
  const uint64_t setNs = b.clock().NowNs();
  const Dss::State state = b.dss().Inspect();
  ASSERT_TRUE(state.scanning);
  auto changes = Changes(capture.Finish());

  // The pixel clock runs one frame: every pixel of every line, porches and syncs included.
  const auto& h = state.horizontal;
  const auto& v = state.vertical;
  const uint64_t lineClocks = h.syncWidth + h.backPorch + state.lcdWidth + h.frontPorch;
  const uint64_t lines = v.syncWidth + v.backPorch + state.lcdHeight + v.frontPorch;
  const auto& pclk = changes["pclk"];
  ASSERT_EQ(pclk.size(), 1 + 2 * lineClocks * lines);
  const double periodNs = 1e9 / static_cast<double>(state.pixelHz);
  // From the first rise, half a period in, to the last fall at the frame's end.
  const double measured =
      static_cast<double>(pclk.back().first - pclk[1].first) / (lineClocks * lines - 0.5);
  EXPECT_NEAR(measured, periodNs, 0.01);
  EXPECT_LE(pclk[1].first, setNs);

  auto expectWidths = [](const std::vector<uint64_t>& widths, size_t count, double ns) {
    ASSERT_EQ(widths.size(), count);
    for (uint64_t w : widths)
      EXPECT_NEAR(static_cast<double>(w), ns, 1.0);
  };
  expectWidths(HighTimes(changes["hsync"]), lines, h.syncWidth * periodNs);
  expectWidths(HighTimes(changes["vsync"]), 1, v.syncWidth * lineClocks * periodNs);
  expectWidths(HighTimes(changes["de"]), state.lcdHeight, state.lcdWidth * periodNs);
  // DE rises after the sync and back porch of the line, in the lines after the vertical ones.
  const auto& de = changes["de"];
  const auto& hsync = changes["hsync"];
  ASSERT_GT(de.size(), 1u);
  const uint64_t firstLine = hsync[1 + 2 * (v.syncWidth + v.backPorch)].first;
  EXPECT_NEAR(static_cast<double>(de[1].first - firstLine), (h.syncWidth + h.backPorch) * periodNs,
              1.0);

  // The panel's enable line: an output driven low, then high as the panel powers up.
  std::string levels;
  for (const auto& [at, level] : changes["gpio6_10"])
    levels += level;
  EXPECT_EQ(levels, "z01");
}

} // namespace
} // namespace vb
