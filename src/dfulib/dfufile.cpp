// The DFUFILE_* calls: thin wrappers that check their arguments, look up the
// handle and hand the work to the container reader, the image registry and
// the planner. No call throws; an allocation failure is a failure status.
#include "dfulib/dfufile.h"

#include "dfulib/dfu_container.h"
#include "dfulib/dfu_context.h"
#include "dfulib/filter.h"
#include "dfulib/image_registry.h"
#include "dfulib/last_error.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace kivo::dfu;

namespace {

// Open files belong to the current context, so a handle is looked up only in the registry of the
// context that is current at the call. The models are const: once registered, a file is only read,
// which is why several threads can share one without a lock of their own.
HandleRegistry<const DfuFileModel, DfuFileHandle>& fileRegistry()
{
    return currentContext().part<HandleRegistry<const DfuFileModel, DfuFileHandle>>();
}

// Sets the error text and yields the status in one step, so the image calls below can return its
// result directly when a lookup finds nothing.
DfuStatus badImage(ImageHandle image)
{
    return failWith(DFU_ERROR_BAD_HANDLE, "no image with handle " + std::to_string(image.value));
}

} // namespace

// Reads the whole file, parses it into a model and registers that model. Nothing is registered
// unless both steps succeed, and *file is assigned last, so a caller should use the outputs only
// after DFU_SUCCESS.
DfuStatus DFUFILE_OpenExistingDFUFile(const char* path, DfuFileHandle* file, std::uint16_t* vendor,
                                      std::uint16_t* product, std::uint16_t* device, std::uint32_t* imageCount)
{
    if (!path || !file || !imageCount)
        return failWith(DFU_ERROR_BAD_ARGUMENT, "null path, file or image count argument");
    try {
        std::string why;
        // The model's elements refer into the one buffer the file was read into.
        const std::optional<SharedBytes> bytes = readWholeFile(path, &why);
        if (!bytes)
            return failWith(DFU_ERROR_FILE, why);
        std::optional<DfuFileModel> model = parseDfu(*bytes, &why);
        if (!model)
            return failWith(DFU_ERROR_FILE, std::string(path) + ": " + why);
        // These three outputs are optional. They and the image count have to be taken before the
        // model is moved into the registry, because the move leaves its target list unspecified.
        if (vendor)
            *vendor = model->vendor;
        if (product)
            *product = model->product;
        if (device)
            *device = model->device;
        *imageCount = static_cast<std::uint32_t>(model->targets.size());
        *file = fileRegistry().add(std::make_shared<const DfuFileModel>(std::move(*model)));
        return DFU_SUCCESS;
    } catch (const std::bad_alloc&) {
        return failWith(DFU_ERROR_FILE, std::string(path) + ": out of memory");
    }
}

DfuStatus DFUFILE_ReadImageFromDFUFile(DfuFileHandle file, std::uint32_t index, ImageHandle* image)
{
    if (!image)
        return failWith(DFU_ERROR_BAD_ARGUMENT, "null image argument");
    // The shared pointer keeps the model alive to the end of this call, even if another thread
    // closes the file meanwhile.
    const std::shared_ptr<const DfuFileModel> model = fileRegistry().find(file);
    if (!model)
        return failWith(DFU_ERROR_BAD_HANDLE, "no open file with handle " + std::to_string(file.value));
    if (index >= model->targets.size())
        return failWith(DFU_ERROR_BAD_ARGUMENT, "image index " + std::to_string(index) + " but the file has " +
                                                    std::to_string(model->targets.size()));
    try {
        // The image starts without a plan, so it cannot be launched until
        // DFUFILE_FilterImageForOperation has prepared it. Each call registers another image:
        // reading index 0 twice gives two images that are filtered and destroyed separately.
        const DfuTarget& target = model->targets[index];
        *image = registerImage(Image{target.alternate, target.name, target.elements, std::nullopt});
        return DFU_SUCCESS;
    } catch (const std::bad_alloc&) {
        return failWith(DFU_ERROR_FILE, "out of memory");
    }
}

DfuStatus DFUFILE_GetImageAlternate(ImageHandle image, std::uint8_t* alternate)
{
    if (!alternate)
        return failWith(DFU_ERROR_BAD_ARGUMENT, "null alternate argument");
    // The lookup returns a snapshot of a const image. A filter call on another thread publishes a
    // new version instead of changing this one, so the fields can be read here without holding the
    // registry's lock.
    const std::shared_ptr<const Image> found = imageRegistry().find(image);
    if (!found)
        return badImage(image);
    *alternate = found->alternate;
    return DFU_SUCCESS;
}

DfuStatus DFUFILE_GetImageName(ImageHandle image, char* name, std::size_t size)
{
    if (!name || size == 0)
        return failWith(DFU_ERROR_BAD_ARGUMENT, "no room for the name");
    const std::shared_ptr<const Image> found = imageRegistry().find(image);
    if (!found)
        return badImage(image);
    // One byte is kept for the terminator, and size is known to be at least 1, so the subtraction
    // cannot wrap. The name "Firmware" with size 5 comes out as "Firm" plus the zero; the cut is
    // not reported as an error.
    const std::size_t length = std::min(found->name.size(), size - 1);
    std::memcpy(name, found->name.data(), length);
    name[length] = '\0';
    return DFU_SUCCESS;
}

DfuStatus DFUFILE_CloseDFUFile(DfuFileHandle file)
{
    // Only the registry's reference goes here. A DFUFILE_ReadImageFromDFUFile call already under
    // way holds its own and finishes normally.
    if (!fileRegistry().remove(file))
        return failWith(DFU_ERROR_BAD_HANDLE, "no open file with handle " + std::to_string(file.value));
    return DFU_SUCCESS;
}

DfuStatus DFUFILE_DuplicateImage(ImageHandle image, ImageHandle* copy)
{
    if (!copy)
        return failWith(DFU_ERROR_BAD_ARGUMENT, "null copy argument");
    // The copy takes the alternate, name, elements and any plan as they stand in this snapshot.
    // Filtering either image later replaces only the version behind its own handle.
    const std::shared_ptr<const Image> found = imageRegistry().find(image);
    if (!found)
        return badImage(image);
    try {
        *copy = imageRegistry().add(std::make_shared<const Image>(*found));
        return DFU_SUCCESS;
    } catch (const std::bad_alloc&) {
        return failWith(DFU_ERROR_FILE, "out of memory");
    }
}

// Bad arguments are recorded rather than returned at once, because the image must lose its plan in
// that case too. The mapping is checked first, then the operation, then the flag, and the first
// problem found supplies both status and text.
DfuStatus DFUFILE_FilterImageForOperation(ImageHandle image, MappingHandle mapping, std::int32_t operation,
                                          std::uint32_t flag)
{
    std::string why;
    DfuStatus badArguments = DFU_SUCCESS;
    const std::optional<Mapping> mapped = DFUMAP_Get(mapping);
    if (!mapped) {
        badArguments = DFU_ERROR_BAD_HANDLE;
        why = "no mapping with handle " + std::to_string(mapping.value);
    } else if (operation != DFU_OP_ERASE && operation != DFU_OP_DOWNLOAD && operation != DFU_OP_UPLOAD) {
        badArguments = DFU_ERROR_BAD_ARGUMENT;
        why = "unknown operation " + std::to_string(operation);
    } else if (flag > 1) {
        badArguments = DFU_ERROR_BAD_ARGUMENT;
        why = "flag " + std::to_string(flag) + " is neither 0 nor 1";
    }

    // Every refusal also leaves the image without a plan, so an earlier plan
    // cannot be launched in place of the one that was refused. Planning runs
    // under the registry's lock so no other change to the image slips in
    // between reading it and publishing the planned version.
    bool planned = false;
    try {
        // The callback builds a replacement from the current version and never edits the published
        // one. An operation already launched with the old version therefore keeps the plan it
        // started with.
        const bool known = imageRegistry().update(image, [&](const std::shared_ptr<const Image>& current) {
            auto next = std::make_shared<Image>(*current);
            next->plan.reset();
            // Without this test the planner could be run on an empty mapped. With flag 5, for
            // example, planning is skipped and the version published simply has no plan.
            if (badArguments == DFU_SUCCESS) {
                next->plan = planOperation(*current, *mapped, operation, flag == 1, &why);
                planned = next->plan.has_value();
            }
            return std::shared_ptr<const Image>(std::move(next));
        });
        // An unknown image outranks a bad mapping, operation or flag: there is no image to clear,
        // so the recorded argument error is dropped.
        if (!known)
            return badImage(image);
    } catch (const std::bad_alloc&) {
        return failWith(DFU_ERROR_MEMORY, "out of memory while preparing the image");
    }
    if (planned)
        return DFU_SUCCESS;
    // With good arguments, the only way to get here is a refusal by the planner, which is reported
    // as DFU_ERROR_MEMORY with the planner's own text.
    return failWith(badArguments != DFU_SUCCESS ? badArguments : DFU_ERROR_MEMORY, why);
}

DfuStatus DFUFILE_DestroyImage(ImageHandle* image)
{
    if (!image)
        return failWith(DFU_ERROR_BAD_ARGUMENT, "null image argument");
    if (!imageRegistry().remove(*image))
        return badImage(*image);
    return DFU_SUCCESS;
}

DfuStatus DFUFILE_GetImageNbElement(ImageHandle image, std::uint32_t* count)
{
    if (!count)
        return failWith(DFU_ERROR_BAD_ARGUMENT, "null count argument");
    const std::shared_ptr<const Image> found = imageRegistry().find(image);
    if (!found)
        return badImage(image);
    *count = static_cast<std::uint32_t>(found->elements.size());
    return DFU_SUCCESS;
}

DfuStatus DFUFILE_GetImageElement(ImageHandle image, std::uint32_t index, ImageElement* element)
{
    if (!element)
        return failWith(DFU_ERROR_BAD_ARGUMENT, "null element argument");
    const std::shared_ptr<const Image> found = imageRegistry().find(image);
    if (!found)
        return badImage(image);
    if (index >= found->elements.size())
        return failWith(DFU_ERROR_BAD_ARGUMENT, "element index " + std::to_string(index) + " but the image has " +
                                                    std::to_string(found->elements.size()));
    const DataBlock& source = found->elements[index];
    const auto length = static_cast<std::uint32_t>(source.data.size());
    // dataLength carries the buffer size in and the element length out, so the caller's value must
    // be saved before it is overwritten.
    const std::uint32_t room = element->dataLength;
    element->address = source.address;
    element->dataLength = length;
    if (!element->data)
        return DFU_SUCCESS;
    // Address and length are already filled in at this point, so a refused caller learns the size
    // it needs. For a 100-byte element and a 64-byte buffer the call fails with dataLength set to
    // 100.
    if (room != 0 && room < length)
        return failWith(DFU_ERROR_BAD_ARGUMENT, "element " + std::to_string(index) + " has " + std::to_string(length) +
                                                    " bytes, the buffer only " + std::to_string(room));
    // An empty element may have no data pointer, and memcpy must not be given a null one even for
    // zero bytes.
    if (length != 0)
        std::memcpy(element->data, source.data.data(), length);
    return DFU_SUCCESS;
}

// No success path above calls failWith, so the text is meaningful only right after a call that
// failed.
std::string DFUFILE_LastError()
{
    return lastError();
}
