# Shared compile settings and helpers for every target of the project.

add_library(torvane_warnings INTERFACE)
target_compile_options(torvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  # GCC 12 reports std::string concatenation in optimised builds as overlapping memcpy (GCC bug 105651).
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
  # The sanitizer build is the one every change goes through: no warning gets past it.
  $<$<BOOL:${TORVANE_SANITIZE}>:-Werror>)
target_compile_definitions(torvane_warnings INTERFACE
  TORVANE_BUILD_RESOURCE_DIR="${TORVANE_RESOURCE_DIR}")

if(TORVANE_SANITIZE)
  # The vptr check nearly doubles compile time of our coroutine-heavy code for little gain, and
  # line tables are all the sanitizers' reports need: both keep CI within its time on 2 cores.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()

# torvane_module(NAME SOURCES... [DEPS ...]) - one static library per module.
function(torvane_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE torvane_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# torvane_resource(SOURCE_PATH NAME) - links a file or folder into the build tree's resources.
function(torvane_resource source name)
  file(CREATE_LINK ${source} ${TORVANE_RESOURCE_DIR}/${name} SYMBOLIC)
endfunction()
