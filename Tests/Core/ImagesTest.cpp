// Starting images: entry status, halts and faults with their reports, the loaded image protocol,
// dependency expressions and the dispatch order they give.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Core/CoreFixture.h"
#include "Core/Depex.h"

namespace vb::test {
namespace {

// Checks how the core evaluates dependency expressions and how it starts and dispatches images.
// Push and Cat build the byte code; the evaluation test hands it straight to EvaluateDepex, while
// the Images fixture writes it to a file in a temporary directory for the core to read. Image also
// registers a host function under the image's name, which must happen before the start because the
// fake engine finds images by name. When that entry runs, it records itself in the fixture, and
// the tests compare those records with the results of Start or Dispatch.
const Guid kX = Guid::From(0xAAAA0001, 0x1, 0x2, {1, 1, 1, 1, 1, 1, 1, 1});
// No image in these tests installs kY, so a dependency on it stays unmet.
const Guid kY = Guid::From(0xAAAA0002, 0x1, 0x2, {2, 2, 2, 2, 2, 2, 2, 2});

// Dependency expression byte code.
std::vector<uint8_t> Push(const Guid& g) {
  // A PUSH is its opcode and 16 GUID bytes: the fill sets all 17 bytes to 0x02 and the copy
  // overwrites all but the first.
  std::vector<uint8_t> out(17, 0x02);
  std::copy(g.bytes.begin(), g.bytes.end(), out.begin() + 1);
  return out;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One-byte opcodes are kept as vectors so that Cat can join them with the longer PUSH sequences.
const std::vector<uint8_t> kAnd{0x03}, kOr{0x04}, kNot{0x05}, kTrue{0x06}, kFalse{0x07}, kEnd{0x08};

TEST(Depex, Evaluation) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    bool valid, holds;
    // GUIDs that were pushed but are not installed, listed once each even when the expression
    // holds: X OR Y is true through X and still reports Y.
    std::vector<Guid> missing;
  };
  // kX is installed, kY is not.
  const Case cases[] = {
      {"TRUE", Cat({kTrue, kEnd}), true, true, {}},
      {"FALSE", Cat({kFalse, kEnd}), true, false, {}},
      {"installed", Cat({Push(kX), kEnd}), true, true, {}},
      {"missing", Cat({Push(kY), kEnd}), true, false, {kY}},
      {"AND with one missing", Cat({Push(kX), Push(kY), kAnd, kEnd}), true, false, {kY}},
      {"OR with one missing", Cat({Push(kX), Push(kY), kOr, kEnd}), true, true, {kY}},
      {"NOT of missing", Cat({Push(kY), kNot, kEnd}), true, true, {kY}},
      {"missing once though pushed twice",
       Cat({Push(kY), Push(kY), kAnd, kEnd}),
       true,
       false,
       {kY}},
      {"BEFORE", Cat({{0x00}, Push(kX), kEnd}), false, false, {}},
      {"AFTER", Cat({{0x01}, Push(kX), kEnd}), false, false, {}},
      {"SOR", Cat({{0x09}, Push(kX), kEnd}), false, false, {}},
      {"no END", Cat({Push(kX)}), false, false, {}},
      {"empty", {}, false, false, {}},
      {"PUSH cut short", {0x02, 1, 2, 3}, false, false, {}},
      {"AND on one operand", Cat({kTrue, kAnd, kEnd}), false, false, {}},
      {"NOT on nothing", Cat({kNot, kEnd}), false, false, {}},
      {"two values at END", Cat({kTrue, kTrue, kEnd}), false, false, {}},
      {"nothing at END", kEnd, false, false, {}},
      {"bytes after END", Cat({kTrue, kEnd, kTrue}), false, false, {}},
      {"unknown opcode", Cat({{0x42}, kEnd}), false, false, {}},
  };
  auto installed = [](const Guid& g) { return g == kX; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For an invalid expression the outcome and the missing list are not looked at; it has to give
    // an error text instead.
    DepexResult r = EvaluateDepex(c.code, installed);
    EXPECT_EQ(r.valid, c.valid) << r.error;
    if (c.valid) {
      EXPECT_EQ(r.holds, c.holds);
      EXPECT_EQ(r.missing, c.missing);
    } else {
      EXPECT_FALSE(r.error.empty());
    }
  }
}

class Images : public CoreFixture {
protected:
  // The directory is named after the running test, so tests do not overwrite each other's
  // expression files.
  Images() : dir_(std::filesystem::path(::testing::TempDir()) / ("vb-core-" + UniqueName())) {
    std::filesystem::create_directories(dir_);
    // The lambda reads the member when it is called, so text that an entry appends while running
    // is visible to the core.
    core.SetConsoleSource([this] { return console; });
  }
  ~Images() override { std::filesystem::remove_all(dir_); }

  // Parameterized names contain slashes, which would act as path separators. "PointerSizes/Images"
  // with "InOrderIgnoresDependencies/Ptr32" becomes
  // "PointerSizes_Images-InOrderIgnoresDependencies_Ptr32", which also keeps the two pointer sizes
  // apart.
  static std::string UniqueName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
      if (c == '/')
        c = '_';
    return name;
  }

  // An image whose entry installs `installs` (if any) on a new handle and returns `status`.
  ImageFiles Image(const std::string& name, std::vector<uint8_t> depex,
                   std::optional<Guid> installs = std::nullopt, uint32_t status = 0) {
    // The arguments are captured by value because the entry runs after this function has returned.
    engine.AddImage(name, [=, this](std::span<const Arg> args) {
      order.push_back(name);
      entryTpl.push_back(core.Tpl());
      EXPECT_EQ(args[1].value, core.SystemTable());
      if (installs) {
        // The zero handle variable asks for a new handle, and the last zero word ends the list of
        // GUID and interface pairs.
        EXPECT_EQ(InstallMultiple(Variable(0), {W(GuidAt(*installs)), W(0x100), W(0)}),
                  status::Success);
      }
      // The fake engine passes a function's result through unchanged, so the entry itself converts
      // the canonical status to the target's form.
      return engine.TargetStatus(status);
    });
    ImageFiles files = Named(name);
    files.depex = dir_ / (name + ".depex");
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // dispatch can read it.
    std::ofstream(files.depex, std::ios::binary)
        .write(reinterpret_cast<const char*>(depex.data()),
               static_cast<std::streamsize>(depex.size()));
    return files;
  }

  std::string console;
  std::vector<std::string> order;
  std::vector<uint8_t> entryTpl;

private:
  std::filesystem::path dir_;
};

TEST_P(Images, StartCallsTheEntryWithAFreshImageHandleAtApplicationLevel) {
  ImageFiles a = Image("A", Cat({kTrue, kEnd}));
  RaiseTpl(16); // left over from some earlier call
  ImageResult r = core.Start(a);
  EXPECT_EQ(r.state, ImageResult::State::Started);
  EXPECT_EQ(r.status, status::Success);
  // Start has to bring the level from 16 down to 4 before the entry runs.
  EXPECT_EQ(entryTpl, std::vector<uint8_t>{4});
  ASSERT_NE(r.imageHandle, 0u);
  const HandleEntry* h = core.FindHandle(r.imageHandle);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->owner, "core");
  ASSERT_TRUE(core.Loaded().count("A"));

  // Its loaded image protocol names the system table and no unload function, so the image
  // cannot be unloaded.
  const Addr li = core.LoadedImageProtocol(r.imageHandle);
  ASSERT_NE(li, 0u);
  ASSERT_EQ(h->protocols.size(), 1u);
  EXPECT_EQ(h->protocols[0].guid, guids::LoadedImage);
  EXPECT_EQ(engine.ReadValue<uint32_t>(li), 0x1000u);
  // The system table is the third pointer-sized slot, after the padded 32-bit revision and the
  // parent handle: offset 8 with 4-byte pointers, 16 with 8-byte ones.
  EXPECT_EQ(ReadPtr(li + 2 * Ptr()), core.SystemTable());
  EXPECT_EQ(core.UnloadImage(r.imageHandle), status::Unsupported);
  EXPECT_EQ(core.UnloadImage(0x1234), status::InvalidParameter);

  // A second start of the same image is a second image.
  ImageResult again = core.Start(a);
  EXPECT_NE(again.imageHandle, r.imageHandle);
  // The repeated name gets a suffix, so both images stay listed.
  EXPECT_TRUE(core.Loaded().count("A#2"));
}

TEST_P(Images, EntryErrorsHaltsAndFaultsAreTellable) {
  engine.AddImage("Halts", [this](std::span<const Arg>) -> uint64_t {
    console += "ASSERT here\r\n";
    throw ImageStop(ImageStop::Kind::Halted, "halted in CpuDeadLoop");
  });
  engine.AddImage("Faults", [](std::span<const Arg>) -> uint64_t {
    throw ImageStop(ImageStop::Kind::Fault, "bus fault: read of 4 bytes at 0x48021000: no device");
  });
  ImageFiles fails = Image("Fails", Cat({kTrue, kEnd}), std::nullopt, status::OutOfResources);

  // Text present before the start must stay out of the report: of the two console lines at the
  // halt, the second alone is expected.
  console = "earlier text\r\n";
  ImageResult halted = core.Start(Named("Halts"));
  EXPECT_EQ(halted.state, ImageResult::State::Halted);
  EXPECT_EQ(halted.report, "ASSERT here\r\n"); // only what this image wrote

  ImageResult faulted = core.Start(Named("Faults"));
  EXPECT_EQ(faulted.state, ImageResult::State::Faulted);
  EXPECT_EQ(faulted.report, "bus fault: read of 4 bytes at 0x48021000: no device");

  ImageResult failed = core.Start(fails);
  EXPECT_EQ(failed.state, ImageResult::State::Failed);
  EXPECT_EQ(failed.status, status::OutOfResources);

  // The fake engine's Load throws for an unknown name; Start must turn that exception into a
  // result whose report keeps the message.
  ImageResult missing = core.Start(Named("Nowhere"));
  EXPECT_EQ(missing.state, ImageResult::State::NotLoaded);
  EXPECT_EQ(missing.status, status::LoadError);
  EXPECT_NE(missing.report.find("Nowhere"), std::string::npos);
}

TEST_P(Images, DispatchFollowsDependenciesAndNamesWhatIsMissing) {
  std::vector<ImageFiles> images = {
      Image("NeedsX", Cat({Push(kX), kEnd})),
      Image("NeedsY", Cat({Push(kY), kEnd})),
      Image("MakesX", Cat({kTrue, kEnd}), kX),
      Image("NeedsCpu", Cat({Push(guids::CpuArch), Push(kX), kAnd, kEnd})),
  };
  // Results come back in the order of the input list, not of starting: MakesX runs first but is
  // results[2].
  auto results = core.Dispatch(images, false);
  // NeedsX is listed first but waits until MakesX has installed kX. NeedsCpu starts although no
  // image here installs CpuArch, so the core must already provide that protocol.
  EXPECT_EQ(order, (std::vector<std::string>{"MakesX", "NeedsX", "NeedsCpu"}));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].state, ImageResult::State::Started);
  EXPECT_EQ(results[2].state, ImageResult::State::Started);
  EXPECT_EQ(results[3].state, ImageResult::State::Started);
  EXPECT_EQ(results[1].name, "NeedsY");
  EXPECT_EQ(results[1].state, ImageResult::State::NotStarted);
  EXPECT_EQ(results[1].waitingFor, std::vector<Guid>{kY});
  EXPECT_NE(results[1].report.find(kY.ToString()), std::string::npos);
}

TEST_P(Images, InOrderIgnoresDependencies) {
  std::vector<ImageFiles> images = {Image("NeedsX", Cat({Push(kX), kEnd})),
                                    Image("NeedsY", Cat({Push(kY), kEnd})),
                                    Image("MakesX", Cat({kTrue, kEnd}), kX)};
  // With true the list order alone counts: NeedsX runs before its protocol exists, and NeedsY runs
  // though kY never appears.
  auto results = core.Dispatch(images, true);
  EXPECT_EQ(order, (std::vector<std::string>{"NeedsX", "NeedsY", "MakesX"}));
  for (const auto& r : results)
    EXPECT_EQ(r.state, ImageResult::State::Started) << r.name;
}

TEST_P(Images, AHaltedImageEndsTheDispatch) {
  engine.AddImage("Halts", [this](std::span<const Arg>) -> uint64_t {
    order.push_back("Halts");
    throw ImageStop(ImageStop::Kind::Halted, "halted");
  });
  ImageFiles halts = Named("Halts");
  // Named gives no expression file, and without one the dependency-driven pass would not start the
  // image. It borrows the file of "Unused", which is not in the list and so never runs.
  halts.depex = Image("Unused", Cat({kTrue, kEnd})).depex;
  for (bool inOrder : {true, false}) {
    SCOPED_TRACE(inOrder);
    // The fixture lives through both passes, so the first pass's names must be dropped.
    order.clear();
    std::vector<ImageFiles> images = {Image("First", Cat({kTrue, kEnd})), halts,
                                      Image("Later", Cat({kTrue, kEnd}))};
    auto results = core.Dispatch(images, inOrder);
    EXPECT_EQ(order, (std::vector<std::string>{"First", "Halts"}));
    EXPECT_EQ(results[1].state, ImageResult::State::Halted);
    EXPECT_EQ(results[2].state, ImageResult::State::NotStarted);
    // An image that was never reached reports which image ended the dispatch.
    EXPECT_NE(results[2].report.find("Halts halted"), std::string::npos);
  }
}

TEST_P(Images, UnreadableExpressionsKeepTheirImageFromStarting) {
  ImageFiles noFile = Image("NoFile", Cat({kTrue, kEnd}));
  std::filesystem::remove(noFile.depex);
  ImageFiles folder = Image("Folder", Cat({kTrue, kEnd}));
  std::filesystem::remove(folder.depex);
  // A directory now stands at the expression's path, so the path exists but cannot be read as a
  // file.
  std::filesystem::create_directory(folder.depex);
  std::vector<ImageFiles> images = {noFile, Image("Before", Cat({{0x00}, Push(kX), kEnd})), folder,
                                    Image("Fine", Cat({kTrue, kEnd}))};
  auto results = core.Dispatch(images, false);
  std::filesystem::remove(folder.depex);
  // The refused images do not end the dispatch as a halt does: the last one still runs.
  EXPECT_EQ(order, std::vector<std::string>{"Fine"});
  EXPECT_EQ(results[0].state, ImageResult::State::NotStarted);
  EXPECT_NE(results[0].report.find("no dependency expression"), std::string::npos);
  // A malformed or unreadable expression refuses its image as a bad image file does.
  EXPECT_EQ(results[1].state, ImageResult::State::NotLoaded);
  EXPECT_EQ(results[1].status, status::LoadError);
  EXPECT_NE(results[1].report.find("BEFORE"), std::string::npos);
  EXPECT_EQ(results[2].state, ImageResult::State::NotLoaded);
  EXPECT_NE(results[2].report.find(folder.depex.string() + ": not a regular file"),
            std::string::npos)
      << results[2].report;
  EXPECT_EQ(results[3].state, ImageResult::State::Started);
}

// Runs each Images test with 4-byte and 8-byte pointers; the Depex test needs no engine and runs
// once.
INSTANTIATE_BOTH_POINTER_SIZES(Images);

} // namespace
} // namespace vb::test
