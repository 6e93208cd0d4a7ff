# Replays the kivo_dfu corpus and fails when the run leaves its work folder
# (kivo_dfu_fuzz.*) in the temporary folder. Run by ctest:
#   cmake -DCOMMAND=PROGRAM|ARGUMENT... -DTEMP=FOLDER -P leaves_no_folder.cmake
# COMMAND's parts are separated by '|'. TEMP is the temporary folder the
# program uses: on Linux it is given to it (TMPDIR); under Wine it is the
# one the Wine runner sets up.
string(REPLACE "|" ";" command "${COMMAND}")
file(MAKE_DIRECTORY ${TEMP})
file(GLOB before LIST_DIRECTORIES true ${TEMP}/kivo_dfu_fuzz.*)
set(ENV{TMPDIR} ${TEMP})
execute_process(COMMAND ${command} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the replay failed: ${status}")
endif()
file(GLOB after LIST_DIRECTORIES true ${TEMP}/kivo_dfu_fuzz.*)
if(before)
  list(REMOVE_ITEM after ${before})
endif()
if(after)
  message(FATAL_ERROR "the replay left its work folder behind: ${after}")
endif()
