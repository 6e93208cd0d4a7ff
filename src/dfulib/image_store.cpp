/*
 * Stores images as shared const objects, so changing one means putting a new object in its
 * registry slot. storeReadBack finds the slots by comparing pointers, not contents.
 */
#include "dfulib/image_store.h"

#include "dfulib/dfu_context.h"
#include "dfulib/image_registry.h"

#include <utility>

namespace kivo::dfu {

HandleRegistry<const Image, ImageHandle>& imageRegistry()
{
    return currentContext().part<HandleRegistry<const Image, ImageHandle>>();
}

std::shared_ptr<const Image> imageForOperation(ImageHandle handle)
{
    return imageRegistry().find(handle);
}

ImageHandle registerImage(Image image)
{
    return imageRegistry().add(std::make_shared<const Image>(std::move(image)));
}

void storeReadBack(const std::shared_ptr<const Image>& image, std::vector<std::vector<std::uint8_t>> data)
{
    if (!image)
        return;
    std::shared_ptr<const Image> readBack;
    imageRegistry().updateEach([&](const std::shared_ptr<const Image>& current) -> std::shared_ptr<const Image> {
        // A handle that was filtered again meanwhile holds a different object and is passed over.
        if (current != image)
            return nullptr;
        // Built once, at the first match: the buffers are moved out of data, so a second build
        // would find them empty. Further handles naming the same image share this one new version.
        if (!readBack) {
            auto next = std::make_shared<Image>(*image);
            for (std::size_t i = 0; i < next->elements.size(); ++i) {
                if (i < data.size())
                    next->elements[i].data = std::move(data[i]);
                else
                    next->elements[i].data = {};
            }
            readBack = std::move(next);
        }
        return readBack;
    });
}

} // namespace kivo::dfu
