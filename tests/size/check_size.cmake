# Fails when the file FILE is larger than LIMIT bytes, and says by how much; passes quietly
# otherwise. Reads the built file itself, so that what is checked is what ships.
#
#   cmake -DFILE=PATH -DLIMIT=BYTES -P tests/size/check_size.cmake
if(NOT DEFINED FILE OR NOT DEFINED LIMIT)
    message(FATAL_ERROR "usage: cmake -DFILE=PATH -DLIMIT=BYTES -P check_size.cmake")
endif()
if(NOT EXISTS "${FILE}")
    message(FATAL_ERROR "${FILE} does not exist")
endif()
file(SIZE "${FILE}" size)
if(size GREATER LIMIT)
    math(EXPR over "${size} - ${LIMIT}")
    message(FATAL_ERROR "${FILE}: ${size} bytes, ${over} over the limit of ${LIMIT} "
                        "(bench/executable-size shows what takes the space)")
endif()
message(STATUS "${FILE}: ${size} bytes, within ${LIMIT}")
