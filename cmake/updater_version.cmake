# The one version number of the product: updater.exe's version resource, the client library's
# DLL and package, and the tests that read them back all take it from here.
set(UPDATER_VERSION 1.0.0)
string(REPLACE "." ";" updater_version_parts ${UPDATER_VERSION})
list(GET updater_version_parts 0 UPDATER_VERSION_MAJOR)
list(GET updater_version_parts 1 UPDATER_VERSION_MINOR)
list(GET updater_version_parts 2 UPDATER_VERSION_PATCH)
