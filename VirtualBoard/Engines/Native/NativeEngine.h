// The native engine: host builds of the images, loaded as shared objects.
#pragma once

#include <memory>

#include "Base/Engine.h"

namespace vb {

class Bus;

std::unique_ptr<Engine> MakeNativeEngine(Bus& bus, ServiceHost& host);

} // namespace vb
