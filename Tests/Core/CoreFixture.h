// A core attached to the fake engine, for either pointer size, with helpers that make the calls
// an image would make.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Base/Bus.h"
#include "Common/Interfaces.h"
#include "Core/Core.h"
#include "Core/FakeEngine.h"

namespace vb::test {

class CoreFixture : public ::testing::TestWithParam<unsigned> {
protected:
  CoreFixture() : engine(core, GetParam()) { core.AttachEngine(engine); }

  unsigned Ptr() const { return GetParam(); }
  Addr ReadPtr(Addr at) { return engine.ReadPointer(at); }

  // A GUID in image memory, as an image passes it.
  Addr GuidAt(const Guid& g) {
    Addr at = engine.ImageVariable(16);
    engine.Write(at, g.bytes);
    return at;
  }
  // A pointer-sized image variable holding `value`.
  Addr Variable(Addr value = 0) {
    Addr at = engine.ImageVariable(8);
    engine.WriteValue<uint64_t>(at, 0);
    engine.WritePointer(at, value);
    return at;
  }

  // The core's service number of boot service `member`: the table's members lead to the first
  // numbers, in their order.
  static unsigned Boot(unsigned member) { return member; }

  // Boot services as an image calls them; canonical statuses.
  uint32_t InstallMultiple(Addr handleVariable, std::initializer_list<Arg> rest) {
    std::vector<Arg> args{W(handleVariable)};
    args.insert(args.end(), rest.begin(), rest.end());
    return engine.CanonicalStatus(engine.Call(
        engine.ServiceEntry(Boot(BootService::InstallMultipleProtocolInterfaces)), args));
  }
  uint32_t Locate(const Guid& g, Addr out) {
    return engine.ServiceStatus(Boot(BootService::LocateProtocol), {W(GuidAt(g)), W(0), W(out)});
  }
  uint32_t AllocatePool(uint64_t size, Addr out, uint32_t type = MemoryType::BootServicesData) {
    return engine.ServiceStatus(Boot(BootService::AllocatePool), {W(type), W(size), W(out)});
  }
  uint32_t FreePool(Addr address) {
    return engine.ServiceStatus(Boot(BootService::FreePool), {W(address)});
  }
  uint32_t AllocatePages(uint64_t pages, Addr out, uint32_t type = AllocateType::AnyPages) {
    return engine.ServiceStatus(Boot(BootService::AllocatePages),
                                {W(type), W(MemoryType::BootServicesData), W(pages), W(out)});
  }
  uint32_t FreePages(Addr address, uint64_t pages) {
    return engine.ServiceStatus(Boot(BootService::FreePages), {Q(address), W(pages)});
  }
  uint64_t RaiseTpl(uint64_t level) {
    return engine.Service(Boot(BootService::RaiseTpl), {W(level)});
  }
  void RestoreTpl(uint64_t level) { engine.Service(Boot(BootService::RestoreTpl), {W(level)}); }
  // Hardware-interrupt protocol member `member` (InterruptMember) with the source and an optional
  // third argument.
  uint32_t Interrupt(unsigned member, uint64_t source, uint64_t third = 0) {
    return engine.CanonicalStatus(engine.CallMember(
        core.InterruptProtocol(), member, {W(core.InterruptProtocol()), W(source), W(third)}));
  }

  Bus bus;
  VirtualClock clock;
  Core core{bus, clock};
  FakeEngine engine;
};

// Files of a fake image: only the name matters to the fake engine.
inline ImageFiles Named(std::string name) {
  ImageFiles files;
  files.name = std::move(name);
  return files;
}

inline std::string PointerSizeName(const ::testing::TestParamInfo<unsigned>& info) {
  return info.param == 4 ? "Ptr32" : "Ptr64";
}

#define INSTANTIATE_BOTH_POINTER_SIZES(Suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(PointerSizes, Suite, ::testing::Values(4u, 8u),                         \
                           ::vb::test::PointerSizeName)

} // namespace vb::test
