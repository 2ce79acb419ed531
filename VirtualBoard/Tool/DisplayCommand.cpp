// `board display`: makes a graphics-output instance with the PanelGop image, sets a mode, draws
// through Blt and shows what the display controller scans out, as a PNG picture.
#include <iostream>
#include <string>
#include <vector>

#include "Base/Engine.h"
#include "Base/Util.h"
#include "Clients/GraphicsClient.h"
#include "Core/Core.h"
#include "Soc/Dss.h"
#include "Tool/Png.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

// Sets a graphics mode through the started firmware image, draws if asked, and then reports what
// the display model makes of the result. Options are checked before a Run exists; the output file
// is registered next, the images start, and all work with the graphics client happens inside one
// callback given to run.Call. Failures are recorded with run.Fail, and only a failed Create leaves
// the callback early, so a refused mode or drawing still gets the controller's description and a
// try at the picture. Once the Run is made, each return goes through run.Finish, which supplies
// the exit status.
int RunDisplay(std::span<const std::string> args);

// SetMode or a Blt of the drawing returned an error.
constexpr int kExitRefused = 3;

} // namespace

// RunDisplay finds this entry again by the name "display" and dereferences the result unchecked,
// so the two strings must stay equal.
Command DisplayCommand() {
  return {"display",
          "set a display mode, draw through Blt and write the picture the panel shows",
          {},
          "Without --images the board starts Smbus, PowerChip and PanelGop; the instance comes\n"
          "from the started image that offers LcdCreateInstance (a test build of PanelGop given\n"
          "with --images stands in for it). Exit status 3 when\n"
          "SetMode or a Blt of the drawing fails, 4 when the display model reports a problem with\n"
          "the programming (a timing the panel does not take, a wrong field, an unpowered panel)\n"
          "or another model named a problem with what the images did (listed at the end).",
          RunDisplay};
}

namespace {

void PrintModeInfo(std::ostream& out, uint32_t mode, const GopModeInfo& info) {
  out << Str("mode %u: %u x %u, pixel format %u (masks red 0x%04X green 0x%04X blue 0x%04X "
             "reserved 0x%04X), %u pixels per scan line\n",
             mode, info.horizontalResolution, info.verticalResolution, info.pixelFormat,
             info.redMask, info.greenMask, info.blueMask, info.reservedMask,
             info.pixelsPerScanLine);
}

// The started image that makes graphics-output instances: PanelGop, or a test build of it.
std::string GraphicsImage(const Core& core) {
  // The first image in Loaded's order with the symbol is taken. When none has it, the usual name
  // is returned without checking that such an image was started.
  for (const auto& [name, image] : core.Loaded())
    if (image.symbols.count("LcdCreateInstance"))
      return name;
  return "PanelGop";
}

int RunDisplay(std::span<const std::string> args) {
  const Command& command = *Registry::Find("display");
  std::optional<uint64_t> modeNumber;
  std::optional<BltPixel> fill;
  bool pattern = false;
  std::string png;
  BootOptions boot;
  Options options(command);
  options
      .Number("--mode", "M",
              "the graphics-output mode to set (0: 640 x 480, 1: 800 x 600, 2: 1024 x 768)",
              modeNumber, {0, UINT32_MAX})
      .Required()
      .Value("--fill", "R,G,B", "fill the screen with this colour (each 0-255)",
             [&](std::string_view text) -> std::optional<std::string> {
               constexpr Range kLevels{0, 255};
               uint64_t rgb[3] = {};
               for (unsigned i = 0; i < 3; ++i) {
                 const size_t comma = text.find(',');
                 // A comma must follow the first two numbers and must not follow the third: "1,2"
                 // is refused in the second round, "1,2,3,4" in the third.
                 if ((i < 2) != (comma != std::string_view::npos))
                   return std::string("needs three numbers R,G,B");
                 // In the last round comma is npos, and substr then takes all the text that is
                 // left.
                 const std::optional<uint64_t> level = ParseNumber(text.substr(0, comma), kLevels);
                 if (!level)
                   return NotANumber(text.substr(0, comma), kLevels);
                 rgb[i] = *level;
                 text = i < 2 ? text.substr(comma + 1) : std::string_view();
               }
               // The pixel's members run blue, green, red, reserved, the reverse of the option's
               // order: "255,128,0" becomes {0, 128, 255, 0}. The assignment comes after all three
               // numbers have parsed, so a refused value leaves fill empty.
               fill = BltPixel{static_cast<uint8_t>(rgb[2]), static_cast<uint8_t>(rgb[1]),
                               static_cast<uint8_t>(rgb[0]), 0};
               return std::nullopt;
             })
      .Flag("--pattern", "draw a test pattern that uses all four Blt operations", pattern)
      .Text("--png", "FILE", "write the scanned-out picture to FILE", png);
  AddBootOptions(options, boot, "Smbus,PowerChip,PanelGop");
  if (auto exit = options.Parse(args))
    return *exit;
  // The option is required, so modeNumber is set here, and its range ends at UINT32_MAX, so the
  // cast loses nothing.
  const uint32_t mode = static_cast<uint32_t>(*modeNumber);
  if (fill && pattern)
    return UsageError(command, "--fill and --pattern draw over each other: give one of them");
  Run run(command, boot);
  // Registered before Start, so that the target is checked and opened before the first image runs.
  // Without --png the path is empty and the guard leaves it out.
  run.files().Write("--png", png);
  if (!run.Start({"Smbus", "PowerChip", "PanelGop"}))
    return run.Finish();
  Board& board = run.board();
  run.Call("display: the image stopped", [&] {
    GraphicsClient client(board.core(), GraphicsImage(board.core()));
    // Everything further down needs the instance, so this is the one failure that ends the
    // callback.
    if (uint32_t s = client.Create(); s != status::Success) {
      std::cout << "display: LcdCreateInstance: " << status::Name(s) << "\n";
      return run.Fail(kExitHalted);
    }
    // Kept for the drawing step, which is skipped when the mode was refused; the queries in
    // between run either way.
    const uint32_t set = client.SetMode(mode);
    std::cout << Str("display: SetMode(%u): %s\n", mode, status::Name(set).c_str());
    if (set != status::Success)
      run.Fail(kExitRefused);
    // Asks about the requested mode, not the current one, so a mode that was refused can still be
    // described.
    const GraphicsClient::Query query = client.QueryMode(mode);
    if (query.status == status::Success)
      PrintModeInfo(std::cout, mode, query.mode);
    else
      std::cout << Str("display: QueryMode(%u): %s\n", mode, status::Name(query.status).c_str());
    const GopModeRecord record = client.ModeRecord();
    std::cout << Str("current mode %u of %u; frame buffer 0x%llX, %llu bytes\n", record.mode,
                     record.maxMode, static_cast<unsigned long long>(record.frameBufferBase),
                     static_cast<unsigned long long>(record.frameBufferSize));

    if (set == status::Success && (fill || pattern)) {
      // The size drawn is that of the mode now in force, as the client reports it, rather than one
      // assumed from the mode number.
      const GopModeInfo current = client.CurrentModeInfo();
      if (fill) {
        const uint32_t s =
            client.Fill(*fill, 0, 0, current.horizontalResolution, current.verticalResolution);
        std::cout << Str("display: fill with red %u green %u blue %u: %s\n", fill->red, fill->green,
                         fill->blue, status::Name(s).c_str());
        if (s != status::Success)
          run.Fail(kExitRefused);
      } else {
        // Printed before the status is checked, so the calls logged by a pattern that broke off
        // are shown as well.
        std::vector<std::string> log;
        const uint32_t s =
            DrawTestPattern(client, current.horizontalResolution, current.verticalResolution, log);
        std::cout << "display: test pattern, " << log.size() << " Blt calls:\n";
        for (const std::string& line : log)
          std::cout << "  " << line << "\n";
        if (s != status::Success) {
          std::cout << "display: the pattern is incomplete: " << status::Name(s) << "\n";
          run.Fail(kExitRefused);
        }
      }
    }

    std::cout << "Display controller:\n" << board.dss().Describe();
    // The model judges the programming by itself, so a problem can show here even when every call
    // above returned success.
    const size_t problems = board.dss().Inspect().problems.size();
    if (problems != 0) {
      std::cout << Str("display: %zu problem%s with the display programming\n", problems,
                       problems == 1 ? "" : "s");
      run.Fail(kExitProblems);
    }
    std::string why;
    // A missing picture is printed with its reason but records no failure of its own; the exit
    // status then rests on the steps before it.
    const std::optional<Picture> picture = board.dss().ScanOut(&why);
    if (!picture) {
      std::cout << "picture: none (" << why << ")\n";
    } else if (!png.empty()) {
      std::string error;
      // The picture is encoded in memory first, so an encoding error hands nothing to Produce.
      // UsageError's result is passed on as the status to record, and the success line appears
      // only if Produce returns true.
      const auto bytes = EncodePng(*picture, error);
      if (!bytes)
        run.Fail(
            UsageError(command, Str("--png: cannot write %s: %s", png.c_str(), error.c_str())));
      else if (run.Produce("--png", *bytes))
        std::cout << Str("picture: %u x %u written to %s\n", picture->width, picture->height,
                         png.c_str());
    } else {
      std::cout << Str("picture: %u x %u (give --png FILE to write it)\n", picture->width,
                       picture->height);
    }
  });
  return run.Finish();
}

} // namespace
} // namespace vb::tool
