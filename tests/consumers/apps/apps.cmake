# The consumer applications, the same in every consumer project: a C99 program over the DLL, a
# C++20 program that reads every result through the C API and through the wrapper, built twice:
# over the DLL, and over the static library with the whole runtime linked in statically; and the
# quick start's code (docs/quick-start.md) in an application that does the whole cycle. Each
# exits 0 when all it checks holds (tests/consumers/run_consumer.sh runs them). The project has
# made updater::client, updater::client_static, updater::helper and UPDATER_CLIENT_HELPER
# available by find_package or add_subdirectory, the same names both ways.
foreach(public IN ITEMS updater::client updater::client_static updater::helper)
    if(NOT TARGET ${public})
        message(FATAL_ERROR "the library gives no target ${public}")
    endif()
endforeach()
if(NOT UPDATER_CLIENT_HELPER MATCHES "/updater\\.exe$")
    message(FATAL_ERROR "UPDATER_CLIENT_HELPER names no updater.exe: '${UPDATER_CLIENT_HELPER}'")
endif()

set(apps ${CMAKE_CURRENT_LIST_DIR})

add_executable(c_app ${apps}/c_app.c)
set_target_properties(c_app PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_link_libraries(c_app PRIVATE updater::client)

foreach(app IN ITEMS cxx_app cxx_static_app)
    add_executable(${app} ${apps}/cxx_app.cpp)
    set_target_properties(${app} PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                          CXX_EXTENSIONS OFF)
    # The helper by its variable and by its target, which must agree; a scratch directory of the
    # application's own for the installations it updates.
    target_compile_definitions(${app} PRIVATE
        CONSUMER_HELPER_VARIABLE="${UPDATER_CLIENT_HELPER}"
        CONSUMER_HELPER_TARGET_FILE="$<TARGET_FILE:updater::helper>"
        CONSUMER_SCRATCH="${CMAKE_BINARY_DIR}/scratch-${app}")
endforeach()
# One self-contained program that installs copies of itself: the static library, no DLL to carry.
add_executable(quick_start_app ${apps}/quick_start_app.cpp)
set_target_properties(quick_start_app PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                      CXX_EXTENSIONS OFF)
target_compile_definitions(quick_start_app PRIVATE
    CONSUMER_HELPER_VARIABLE="${UPDATER_CLIENT_HELPER}"
    CONSUMER_SCRATCH="${CMAKE_BINARY_DIR}/scratch-quick_start_app")
target_link_libraries(quick_start_app PRIVATE updater::client_static)
target_link_options(quick_start_app PRIVATE -static-libgcc -static-libstdc++ -static)
target_link_libraries(cxx_app PRIVATE updater::client)
# One self-contained program, as the DLL has its own runtime inside.
target_link_options(cxx_app PRIVATE -static)
target_link_libraries(cxx_static_app PRIVATE updater::client_static)
target_link_options(cxx_static_app PRIVATE -static-libgcc -static-libstdc++ -static)

# The DLL beside the programs that take it, as an application ships it.
foreach(app IN ITEMS c_app cxx_app)
    add_custom_command(TARGET ${app} POST_BUILD COMMAND ${CMAKE_COMMAND} -E copy_if_different
                       $<TARGET_RUNTIME_DLLS:${app}> $<TARGET_FILE_DIR:${app}>
                       COMMAND_EXPAND_LISTS)
endforeach()
install(TARGETS c_app cxx_app cxx_static_app quick_start_app)
