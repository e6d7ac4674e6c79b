# The core as one static library per folder, linked in the order of the layer table
# (layers.txt at the root of the tree).
#
# nex_<folder> (alias nex::<folder>) links exactly the core folders its line names, and a
# small program per folder links the whole of its library against those alone: a call from
# a folder into one above it fails to link. nexcore (alias nex::core) is the whole core.

file(STRINGS ${PROJECT_SOURCE_DIR}/layers.txt nex_layer_lines REGEX "^core/")
set(NEX_CORE_FOLDERS)
foreach(line IN LISTS nex_layer_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  if(NOT line MATCHES "^core/([a-z0-9_]+)[ \t]*:(.*)$")
    message(FATAL_ERROR "layers.txt: cannot read '${line}'")
  endif()
  set(folder ${CMAKE_MATCH_1})
  string(REGEX MATCHALL "core/[a-z0-9_]+" deps "${CMAKE_MATCH_2}")
  list(TRANSFORM deps REPLACE "^core/" "")
  set(NEX_LAYER_DEPS_${folder} ${deps})
  list(APPEND NEX_CORE_FOLDERS ${folder})
endforeach()

# The libraries of the folders named, a folder without sources of its own (not there yet)
# standing for the folders it builds on.
function(nex_layer_targets out)
  set(result)
  foreach(folder IN LISTS ARGN)
    if(EXISTS ${PROJECT_SOURCE_DIR}/core/${folder}/CMakeLists.txt)
      list(APPEND result nex_${folder})
    else()
      nex_layer_targets(below ${NEX_LAYER_DEPS_${folder}})
      list(APPEND result ${below})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

file(WRITE ${CMAKE_BINARY_DIR}/layercheck_main.cc "int main() { return 0; }\n")

# nex_core_library(<folder> [SOURCES <files...>] [LIBS <outside libraries...>])
# Called from core/<folder>/CMakeLists.txt.
function(nex_core_library folder)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT folder IN_LIST NEX_CORE_FOLDERS)
    message(FATAL_ERROR "core/${folder} has no line in layers.txt")
  endif()
  nex_layer_targets(deps ${NEX_LAYER_DEPS_${folder}})
  set(target nex_${folder})
  if(L_SOURCES)
    add_library(${target} STATIC ${L_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_library(nex::${folder} ALIAS ${target})
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(${target} ${scope} ${deps} ${L_LIBS})
  set_property(GLOBAL APPEND PROPERTY NEX_CORE_LIBRARIES ${target})
  if(L_SOURCES)
    add_executable(${target}_layercheck ${CMAKE_BINARY_DIR}/layercheck_main.cc)
    target_link_libraries(${target}_layercheck PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
  endif()
endfunction()

foreach(folder IN LISTS NEX_CORE_FOLDERS)
  if(EXISTS ${PROJECT_SOURCE_DIR}/core/${folder}/CMakeLists.txt)
    add_subdirectory(${PROJECT_SOURCE_DIR}/core/${folder} ${CMAKE_BINARY_DIR}/core/${folder})
  endif()
endforeach()

# Highest layer first, so that the linker meets each library before the ones it calls.
get_property(nex_core_libraries GLOBAL PROPERTY NEX_CORE_LIBRARIES)
list(REVERSE nex_core_libraries)
add_library(nexcore INTERFACE)
add_library(nex::core ALIAS nexcore)
target_link_libraries(nexcore INTERFACE ${nex_core_libraries})
