# find_package(nexloader CONFIG) gives the imported target nexloader::nexloader:
#   target_link_libraries(myhost PRIVATE nexloader::nexloader)
#   #include <nexloader/nexloader.h>
get_filename_component(_nexloader_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET nexloader::nexloader)
  add_library(nexloader::nexloader SHARED IMPORTED)
  set_target_properties(nexloader::nexloader PROPERTIES
    IMPORTED_LOCATION "${_nexloader_prefix}/lib/libnexloader.so"
    IMPORTED_SONAME "libnexloader.so"
    INTERFACE_INCLUDE_DIRECTORIES "${_nexloader_prefix}/include"
    INTERFACE_COMPILE_FEATURES cxx_std_11)
endif()
# Where the format plug-ins are installed, to pass to initalizeNexaLoader.
set(NEXLOADER_PLUGIN_DIR "${_nexloader_prefix}/lib/nexloader/plugins")
unset(_nexloader_prefix)
