// Images: starting one through its entry point on a handle with its loaded image protocol,
// dispatching a list in the order their dependency expressions allow, and unloading.
#include <filesystem>

#include "Base/Bus.h"
#include "Base/Files.h"
#include "Base/Util.h"
#include "Core/Core.h"
#include "Core/Depex.h"

namespace vb {

namespace {
constexpr uint32_t kLoadedImageRevision = 0x1000;
// A dependency expression of this size would name thousands of protocols: not one of ours.
constexpr uint64_t kMaxDepexSize = 64 * 1024;
} // namespace

// The switch has no default, which lets a compiler warn when a new state lacks a name; the last
// return serves only values outside the enumeration.
const char* StateName(ImageResult::State state) {
  switch (state) {
  case ImageResult::State::Started:
    return "started";
  case ImageResult::State::Failed:
    return "failed";
  case ImageResult::State::Halted:
    return "halted";
  case ImageResult::State::Faulted:
    return "faulted";
  case ImageResult::State::NotStarted:
    return "not started";
  case ImageResult::State::NotLoaded:
    return "not loaded";
  }
  return "?";
}

std::string Core::ConsoleText() const {
  return console_ ? console_() : std::string{};
}

// Gives 0 for a handle that was not made by starting an image.
Addr Core::LoadedImageProtocol(Addr imageHandle) const {
  auto it = images_.find(imageHandle);
  return it == images_.end() ? 0 : it->second.loadedImage;
}

// Loads one image, gives it a handle and runs its entry point until it returns or stops. Load
// errors, halts and bus faults become states in the result, so that Dispatch can decide what
// follows.
ImageResult Core::Start(const ImageFiles& files) {
  if (!engine_)
    throw std::logic_error("core: no engine attached");
  ImageResult result;
  result.name = files.name;
  // Marks how much console text existed beforehand, so that the report of a halted image holds
  // only what was printed during its own run.
  const size_t consoleMark = ConsoleText().size();

  LoadedImage image;
  try {
    image = engine_->Load(files);
  } catch (const std::exception& e) {
    result.state = ImageResult::State::NotLoaded;
    result.status = status::LoadError;
    result.report = e.what();
    return result;
  }
  // The same image may be loaded more than once: a second "Foo" gets the key "Foo#2", a third
  // "Foo#3". result.name keeps the plain name.
  std::string key = files.name;
  for (unsigned n = 2; loaded_.count(key); ++n)
    key = Str("%s#%u", files.name.c_str(), n);
  loaded_[key] = image;

  // The image handle carries the loaded image protocol, with no unload function.
  const Addr li = NewTable(loadedImage_.size);
  engine_->WriteValue<uint32_t>(li + loadedImage_.revision, kLoadedImageRevision);
  engine_->WritePointer(li + loadedImage_.systemTable, systemTable_);
  engine_->WritePointer(li + loadedImage_.imageBase, image.base);
  engine_->WriteValue<uint64_t>(li + loadedImage_.imageSize, image.size);
  engine_->WriteValue<uint32_t>(li + loadedImage_.codeType, 3); // EfiBootServicesCode
  engine_->WriteValue<uint32_t>(li + loadedImage_.dataType, 4); // EfiBootServicesData
  // Zero makes Install create a new handle, so the duplicate checks for existing handles do not
  // apply here.
  Addr handle = 0;
  Install(handle, guids::LoadedImage, li, "core");
  // Lets UnloadImage and LoadedImageProtocol find the image by its handle. Start does not remove
  // the record when the entry point fails.
  images_[handle] = ImageRecord{key, li};
  result.imageHandle = handle;

  UpdateConfigurationTable();
  // Each image begins at application level, so a raised level found after the call was left behind
  // by this image and not by an earlier one.
  tpl_ = tpl::Application;
  currentImage_ = key;
  try {
    const uint64_t raw = engine_->Call(image.entry, {W(handle), W(systemTable_)});
    // After conversion the top bit of the 32-bit status marks an error: 0x80000003 counts as
    // Failed, while a warning such as 1 counts as Started.
    result.status = engine_->CanonicalStatus(raw);
    result.state =
        (result.status & 0x80000000u) ? ImageResult::State::Failed : ImageResult::State::Started;
    if (tpl_ != tpl::Application)
      Defect(Str("returned from its entry point at task priority level %u", tpl_));
  } catch (const ImageStop& stop) {
    result.backtrace = stop.backtrace;
    if (stop.kind == ImageStop::Kind::Halted) {
      result.state = ImageResult::State::Halted;
      std::string console = ConsoleText();
      // If the console text has become shorter than the mark, substr would throw, so the whole
      // text is reported instead.
      result.report = console.size() >= consoleMark ? console.substr(consoleMark) : console;
      // An image that halts without printing is described by the stop's own message.
      if (result.report.empty())
        result.report = stop.what();
    } else {
      result.state = ImageResult::State::Faulted;
      result.report = stop.what();
    }
  } catch (const BusFault& fault) {
    result.state = ImageResult::State::Faulted;
    result.report = fault.what();
  }
  currentImage_.clear();
  return result;
}

// Starts the images either in the given order or as their dependency expressions come to hold.
// results[i] belongs to images[i] whatever the order of starting. A halt or fault ends the whole
// dispatch; an image that merely returns an error does not.
std::vector<ImageResult> Core::Dispatch(const std::vector<ImageFiles>& images, bool inOrder) {
  std::vector<ImageResult> results(images.size());
  std::vector<bool> done(images.size(), false);
  for (size_t i = 0; i < images.size(); ++i)
    results[i].name = images[i].name;

  bool stopped = false;
  std::string stopReason;
  auto run = [&](size_t i) {
    results[i] = Start(images[i]);
    done[i] = true;
    if (results[i].state == ImageResult::State::Halted ||
        results[i].state == ImageResult::State::Faulted) {
      stopped = true;
      stopReason =
          Str("dispatch ended when %s %s", images[i].name.c_str(), StateName(results[i].state));
    }
  };

  if (inOrder) {
    for (size_t i = 0; i < images.size() && !stopped; ++i)
      run(i);
  } else {
    // An expression that cannot be read or is malformed refuses its image as a loader refuses
    // a bad file: never started, and a load error, not an image that merely waits.
    auto refuse = [&](size_t i, const std::string& why) {
      results[i].state = ImageResult::State::NotLoaded;
      results[i].status = status::LoadError;
      results[i].report = "dependency expression: " + why;
      done[i] = true;
    };
    // Expressions that cannot be read are settled once; the rest wait for their protocols.
    std::vector<std::vector<uint8_t>> expressions(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      if (images[i].volume) {
        // An absent section differs from an empty one: an empty expression goes on to
        // EvaluateDepex, which refuses it for having no END.
        if (!images[i].volume->depex) {
          results[i].report = "its firmware file has no DXE dependency section";
          done[i] = true;
        } else {
          expressions[i] = *images[i].volume->depex;
        }
        continue;
      }
      // With an error code, exists returns false where it would otherwise throw, so a path that
      // cannot be examined is reported as having no expression.
      std::error_code ec;
      if (images[i].depex.empty() || !std::filesystem::exists(images[i].depex, ec)) {
        results[i].report = Str("no dependency expression at %s", images[i].depex.string().c_str());
        done[i] = true;
        continue;
      }
      try {
        expressions[i] = ReadRegularFile(images[i].depex, kMaxDepexSize);
      } catch (const FileError& e) {
        refuse(i, e.what());
      }
    }
    auto installed = [&](const Guid& g) { return Installed(g); };
    // After each start the scan begins again, so the given order decides among the images
    // whose expressions hold.
    for (bool progress = true; progress && !stopped;) {
      // Take A, which needs a protocol from B, and C, which needs nothing, listed as A, B, C. The
      // first pass skips A and starts B; the second begins again at A, which now runs before C.
      // Each pass that makes progress settles an image, so the loop ends.
      progress = false;
      for (size_t i = 0; i < images.size() && !progress; ++i) {
        if (done[i])
          continue;
        DepexResult d = EvaluateDepex(expressions[i], installed);
        // A malformed expression stays malformed whatever gets installed, so its image is settled
        // at once and the scan goes on to the next.
        if (!d.valid) {
          refuse(i, d.error);
          continue;
        }
        if (!d.holds)
          continue;
        run(i);
        progress = true;
      }
    }
    for (size_t i = 0; i < images.size(); ++i) {
      if (done[i])
        continue;
      // Evaluated again because images started since the last scan may have installed some of the
      // protocols, and only those still absent should be listed.
      DepexResult d = EvaluateDepex(expressions[i], installed);
      results[i].waitingFor = d.missing;
      if (stopped) {
        results[i].report = stopReason;
      } else {
        std::string names;
        for (const auto& g : d.missing)
          names += (names.empty() ? "" : ", ") + ProtocolName(g);
        // Nothing may be missing and the expression still be false: PUSH of an installed protocol,
        // NOT, END fails precisely because the protocol is there.
        results[i].report = names.empty() ? std::string("its dependency expression never held")
                                          : "waiting for " + names;
      }
    }
  }
  // In the given order an image is left over only after a halt or fault, so stopReason has been
  // filled in by then.
  if (inOrder)
    for (size_t i = 0; i < images.size(); ++i)
      if (!done[i])
        results[i].report = stopReason;
  return results;
}

// Calls the unload function that the image itself may have put into its loaded image protocol.
// Unlike Start, this catches nothing, so a halt or bus fault in that function reaches the caller
// as an exception. The image's records stay in place afterwards.
uint32_t Core::UnloadImage(Addr imageHandle) {
  auto it = images_.find(imageHandle);
  if (it == images_.end())
    return status::InvalidParameter;
  // Read from target memory at the time of the call, because the image can set the pointer at any
  // point after its start.
  const Addr unload = engine_->ReadPointer(it->second.loadedImage + loadedImage_.unload);
  if (!unload)
    return status::Unsupported;
  return engine_->CanonicalStatus(engine_->Call(unload, {W(imageHandle)}));
}

} // namespace vb
