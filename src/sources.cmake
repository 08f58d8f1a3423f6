# The helper's sources, listed once. src/CMakeLists.txt builds them into the core, the platform
# layer and updater.exe; the fuzz targets (fuzz/CMakeLists.txt, a clang project of their own)
# take the pure part: the plan's rules, the JSON encoder and reader, the status file's and the
# outcome record's writers over the file-system interface, the platform's pure rules, the staged
# entries' rules and the signed manifest.
set(updater_src ${CMAKE_CURRENT_LIST_DIR})
file(GLOB UPDATER_CORE_SOURCES CONFIGURE_DEPENDS
     ${updater_src}/plan/*.cpp ${updater_src}/marker/*.cpp ${updater_src}/update/*.cpp
     ${updater_src}/progress/*.cpp ${updater_src}/platform/*.cpp ${updater_src}/manifest/*.cpp)
file(GLOB UPDATER_PURE_SOURCES CONFIGURE_DEPENDS ${updater_src}/plan/*.cpp
     ${updater_src}/platform/*.cpp ${updater_src}/manifest/*.cpp)
list(APPEND UPDATER_PURE_SOURCES ${updater_src}/marker/json.cpp
     ${updater_src}/marker/json_cursor.cpp ${updater_src}/marker/marker_reader.cpp ${updater_src}/marker/marker_writer.cpp
     ${updater_src}/marker/outcome.cpp
     ${updater_src}/marker/outcome_writer.cpp ${updater_src}/update/staged_entry.cpp)
file(GLOB UPDATER_PLATFORM_SOURCES CONFIGURE_DEPENDS ${updater_src}/platform/win32/*.cpp)
# The threads of platform/threads.h: Win32's in the Windows build, where the core's library
# carries them (the core calls them, and its library comes after the platform layer's on a link
# line), the standard library's everywhere else. Neither is a pure rule.
if(WIN32)
    list(REMOVE_ITEM UPDATER_CORE_SOURCES ${updater_src}/platform/threads_std.cpp)
    list(APPEND UPDATER_CORE_SOURCES ${updater_src}/platform/win32/threads_win32.cpp)
    list(REMOVE_ITEM UPDATER_PLATFORM_SOURCES ${updater_src}/platform/win32/threads_win32.cpp)
endif()
list(REMOVE_ITEM UPDATER_PURE_SOURCES ${updater_src}/platform/threads_std.cpp)
# What updater.exe takes in place of parts of the C++ runtime (the file says why): linked into it
# alone.
set(UPDATER_EXECUTABLE_RUNTIME_SOURCES ${updater_src}/platform/win32/runtime_win32.cpp)
list(REMOVE_ITEM UPDATER_PLATFORM_SOURCES ${UPDATER_EXECUTABLE_RUNTIME_SOURCES})
