// The registry behind ImageHandle, shared by the file calls and the
// operation library's entry points in image_store.h.
//
// A registered Image is never changed: a filter call or a read-back builds a
// new version and swaps it in under the registry's lock. So an operation
// that took an image at launch reads a stable image and plan while the
// caller goes on using (or destroys) the handle.
#pragma once

#include "dfulib/handle_registry.h"
#include "dfulib/image_store.h"

namespace kivo::dfu {

HandleRegistry<const Image, ImageHandle>& imageRegistry();

} // namespace kivo::dfu
