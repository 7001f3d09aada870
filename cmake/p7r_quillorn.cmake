# The module p7r_quillorn as a target, for the project that ships it and for
# the tests' own builds of the same sources. Builds for the interpreter given
# as Python_EXECUTABLE (or the one found), named with that interpreter's
# extension suffix.
set(QLN_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# A build without a build type is an optimised one: the module must never be
# slower than the same behaviour in plain Python, which bench/module_bench.py
# measures it against. (A multi-config generator picks its
# configuration at build time: give it --config Release.)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type (Release unless told otherwise)" FORCE)
endif()

find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"
  OUTPUT_VARIABLE QLN_EXT_SUFFIX OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

add_library(p7r_quillorn MODULE
  ${QLN_SOURCE_DIR}/module/loading.cpp
  ${QLN_SOURCE_DIR}/module/body.cpp
  ${QLN_SOURCE_DIR}/module/boundary.cpp
  ${QLN_SOURCE_DIR}/module/call.cpp
  ${QLN_SOURCE_DIR}/module/function.cpp
  ${QLN_SOURCE_DIR}/module/classes.cpp
  ${QLN_SOURCE_DIR}/module/imports.cpp
  ${QLN_SOURCE_DIR}/module/names.cpp
  ${QLN_SOURCE_DIR}/module/handling.cpp
  ${QLN_SOURCE_DIR}/module/traceback.cpp
  ${QLN_SOURCE_DIR}/mes/result.cpp
  ${QLN_SOURCE_DIR}/mes/unit_info.cpp
  ${QLN_SOURCE_DIR}/mes/save_result.cpp
  ${QLN_SOURCE_DIR}/mes/call_pattern.cpp
  ${QLN_SOURCE_DIR}/station/mes_info.cpp
  ${QLN_SOURCE_DIR}/dialogs/form.cpp
  ${QLN_SOURCE_DIR}/dialogs/info_dialog.cpp
)
target_include_directories(p7r_quillorn PRIVATE ${QLN_SOURCE_DIR})
target_link_libraries(p7r_quillorn PRIVATE Python::Module)
set_target_properties(p7r_quillorn PROPERTIES
  PREFIX ""
  SUFFIX "${QLN_EXT_SUFFIX}"
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

if(MSVC)
  # The sources hold the operators' Chinese texts in UTF-8. Warnings are
  # not errors here: this build can't be run on our machines, and a new
  # compiler's warning must not stop a station build.
  target_compile_options(p7r_quillorn PRIVATE /W4 /permissive- /utf-8 /EHsc)
else()
  target_compile_options(p7r_quillorn PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # Export the two entry points and nothing else.
    target_link_options(p7r_quillorn PRIVATE
      "LINKER:--version-script=${QLN_SOURCE_DIR}/module/exports.map"
      "LINKER:--no-undefined-version")
  endif()
endif()

