// The file library: .dfu container files and the images they hold.
//
// Handles are opaque numbers kept in a registry; a zero, stale or destroyed
// handle gives DFU_ERROR_BAD_HANDLE, never a crash. All calls may be made
// from any thread. None touches a device. Every failure also sets the text
// DFUFILE_LastError() returns. Errors each call can give are listed at it;
// out of memory is reported as the listed DFU_ERROR_FILE or DFU_ERROR_MEMORY. An image read from a file stays valid after the file is
// closed, until DFUFILE_DestroyImage; an image handed to a running operation
// stays alive for that operation even if the caller destroys its handle.
#pragma once

#include "dfulib/dfu_types.h"

#include <string>

// Opens and validates a whole .dfu file (suffix, CRC, prefix, every target
// and element, all bounded by the file's real size). On success *file names
// it and *imageCount is the number of targets. vendor, product and device
// (the suffix's idVendor, idProduct, bcdDevice) may each be null.
// Errors: DFU_ERROR_BAD_ARGUMENT (null path, file or imageCount),
// DFU_ERROR_FILE (missing, unreadable, too large or malformed; out of memory).
DfuStatus DFUFILE_OpenExistingDFUFile(const char* path, DfuFileHandle* file, std::uint16_t* vendor,
                                      std::uint16_t* product, std::uint16_t* device, std::uint32_t* imageCount);

// A new image holding target `index` of the file; the caller releases it.
// Errors: DFU_ERROR_BAD_ARGUMENT (null image, index past the last target),
// DFU_ERROR_BAD_HANDLE (file), DFU_ERROR_FILE (out of memory).
DfuStatus DFUFILE_ReadImageFromDFUFile(DfuFileHandle file, std::uint32_t index, ImageHandle* image);

// Errors: DFU_ERROR_BAD_ARGUMENT (null alternate), DFU_ERROR_BAD_HANDLE.
DfuStatus DFUFILE_GetImageAlternate(ImageHandle image, std::uint8_t* alternate);

// Copies the target name, zero-terminated and cut to fit, into name[size].
// Errors: DFU_ERROR_BAD_ARGUMENT (null name or size 0), DFU_ERROR_BAD_HANDLE.
DfuStatus DFUFILE_GetImageName(ImageHandle image, char* name, std::size_t size);

// Errors: DFU_ERROR_BAD_HANDLE (unknown or already closed file).
DfuStatus DFUFILE_CloseDFUFile(DfuFileHandle file);

// An independent copy of the image, including what a filter call prepared
// (the element bytes, which never change, are shared rather than copied).
// Errors: DFU_ERROR_BAD_ARGUMENT (null copy), DFU_ERROR_BAD_HANDLE,
// DFU_ERROR_FILE (out of memory).
DfuStatus DFUFILE_DuplicateImage(ImageHandle image, ImageHandle* copy);

// Prepares the image for an operation on a device mapping: DFU_OP_ERASE (the
// erasable sectors its elements touch, each once, in address order),
// DFU_OP_DOWNLOAD (blocks of at most the mapping's transfer size inside
// writable sectors; flag 1 lets blocks of only 0xFF be left out since their
// sectors were just erased) or DFU_OP_UPLOAD (the same address ranges, to be
// read back). The element data the caller sees are not changed. Data outside
// the mapped memory of the image's alternate setting, or in memory the
// operation cannot touch, is refused with DFU_ERROR_MEMORY and leaves the
// image without a plan, so a launch with it is refused too.
// Errors: DFU_ERROR_BAD_HANDLE (image or mapping), DFU_ERROR_BAD_ARGUMENT
// (unknown operation, flag other than 0 or 1), DFU_ERROR_MEMORY (as above;
// out of memory). Every failure leaves the image without a plan.
DfuStatus DFUFILE_FilterImageForOperation(ImageHandle image, MappingHandle mapping, std::int32_t operation,
                                          std::uint32_t flag);

// Releases the image. *image is left as it was.
// Errors: DFU_ERROR_BAD_ARGUMENT (null image), DFU_ERROR_BAD_HANDLE.
DfuStatus DFUFILE_DestroyImage(ImageHandle* image);

// Errors: DFU_ERROR_BAD_ARGUMENT (null count), DFU_ERROR_BAD_HANDLE.
DfuStatus DFUFILE_GetImageNbElement(ImageHandle image, std::uint32_t* count);

// Two-call element access. With element->data null: fills address and
// dataLength. With a buffer: fills address and copies the element's data into
// it; element->dataLength on entry is the buffer's size, 0 meaning "at least
// the element's length"; a non-zero size smaller than the element is refused
// and nothing is copied. dataLength is set to the element's length on return.
// Errors: DFU_ERROR_BAD_ARGUMENT (null element, index past the last element,
// a buffer too small), DFU_ERROR_BAD_HANDLE.
DfuStatus DFUFILE_GetImageElement(ImageHandle image, std::uint32_t index, ImageElement* element);

// Why the last failing call on this thread failed, in words (for the tool
// and tests; the dialog shows its own texts).
std::string DFUFILE_LastError();
