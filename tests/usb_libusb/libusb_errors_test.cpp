// The libusb backend's mapping of libusb's return codes onto the transport's
// statuses: the codes callers act on keep their meaning, any other one is
// logged with libusb's name for it.
#include "usb/libusb_errors.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include <algorithm>
#include <string>

namespace {

using kivo::usb::UsbStatus;

TEST(LibusbErrors, CodesCallersActOnMapToTheirStatusSilently)
{
    const struct {
        int code;
        UsbStatus status;
    } cases[] = {
        {LIBUSB_SUCCESS, UsbStatus::Ok},
        {LIBUSB_ERROR_PIPE, UsbStatus::Stall},
        {LIBUSB_ERROR_TIMEOUT, UsbStatus::Timeout},
        {LIBUSB_ERROR_NO_DEVICE, UsbStatus::NoDevice},
        {LIBUSB_ERROR_NOT_FOUND, UsbStatus::NotFound},
        {LIBUSB_ERROR_ACCESS, UsbStatus::Access},
        {LIBUSB_ERROR_BUSY, UsbStatus::Busy},
        {LIBUSB_ERROR_NOT_SUPPORTED, UsbStatus::Unsupported},
    };
    for (const auto& c : cases) {
        // Each row gets its own capture, so output from one code cannot count against another.
        // googletest allows one stderr capture at a time, so it must be closed before the next row
        // starts.
        testing::internal::CaptureStderr();
        // EXPECT rather than ASSERT: returning here would leave the capture open.
        EXPECT_EQ(kivo::usb::toUsbStatus(c.code, "a test call"), c.status) << libusb_error_name(c.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << libusb_error_name(c.code);
    }
}

TEST(LibusbErrors, AnyOtherCodeIsAnErrorLoggedWithItsName)
{
    // The int{} casts give the list one element type, since the libusb constants are enumerators
    // and -77 is a plain int.
    for (const int code :
         {int{LIBUSB_ERROR_IO}, int{LIBUSB_ERROR_OVERFLOW}, int{LIBUSB_ERROR_NO_MEM}, int{LIBUSB_ERROR_OTHER}, -77}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kivo::usb::toUsbStatus(code, "a control transfer"), UsbStatus::Error) << code;
        // Fetching the text also ends the capture, so it is kept for the four checks below.
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_NE(logged.find("a control transfer failed"), std::string::npos) << logged;
        // For -77, which libusb does not define, this is its generic unknown-code text, so only
        // the number checked next identifies the code.
        EXPECT_NE(logged.find(libusb_error_name(code)), std::string::npos) << logged;
        EXPECT_NE(logged.find(std::to_string(code)), std::string::npos) << logged;
        // Zero would mean an unterminated line, two or more a split or repeated message.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << "one line per occurrence";
    }
}

} // namespace
