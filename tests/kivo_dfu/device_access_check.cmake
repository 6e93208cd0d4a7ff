# kivo-dfu reaches devices only through the libraries' attached interfaces,
# sessions and update sequence: no file of it includes an engine or protocol
# header, the operation library's C-style calls or a USB header.
#   cmake -DSOURCES=<tools/kivo-dfu> -P device_access_check.cmake
file(GLOB_RECURSE sources ${SOURCES}/*.cpp ${SOURCES}/*.h)
if(NOT sources)
  message(FATAL_ERROR "no sources in ${SOURCES}")
endif()
set(pattern "^[ \t]*#[ \t]*include[ \t]*[\"<](dfulib/(dfu_protocol|plain_protocol|dfu_requests|dfuops)\\.h|usb/)")
set(found "")
foreach(source ${sources})
  file(STRINGS ${source} lines REGEX "${pattern}")
  foreach(line ${lines})
    list(APPEND found "${source}: ${line}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "kivo-dfu includes what it may reach only through the session and the sequence:\n${text}")
endif()
