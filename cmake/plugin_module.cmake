# A native simulator program and the plugin's shared object that it loads
# afresh for each run, side by side in the current binary folder
# (simhost/native/plugin_module.h tells why the object is linked so).
#   native_simulator(PROGRAM MODULE INCLUDE-DIR SOURCES...)
function(native_simulator program module include_dir)
  # Its stack guard reports to the host (module_stack_guard.cpp).
  add_library(${module} MODULE ${ARGN} ${PROJECT_SOURCE_DIR}/simhost/native/module_stack_guard.cpp)
  set_target_properties(${module} PROPERTIES PREFIX "" SUFFIX ".so")
  target_include_directories(${module} BEFORE PRIVATE ${include_dir})
  target_compile_options(${module} PRIVATE ${PRODUCT_COMPILE_OPTIONS})
  # GCC's unique symbols would pin it (clang makes none).
  target_compile_options(${module} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_options(${module} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/simhost/native/plugin_module.map)
  set_property(TARGET ${module} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/simhost/native/plugin_module.map)

  add_executable(${program} ${PROJECT_SOURCE_DIR}/simulator/main.cpp
    ${PROJECT_SOURCE_DIR}/simhost/native/unloaded_plugin_leaks.cpp
    ${PROJECT_SOURCE_DIR}/simhost/native/sanitizer_catch.cpp)
  target_link_libraries(${program} PRIVATE simtool simhost)
  # A sanitizer's report names the plugin's files relative to its sources.
  target_compile_definitions(${program} PRIVATE SIM_PLUGIN_MODULE="$<TARGET_FILE_NAME:${module}>"
    SIM_PLUGIN_SOURCES="${include_dir}")
  host_exports(${program})
  add_dependencies(${program} ${module})
endfunction()

# A program that loads the plugin's shared object exports the host's
# functions for it.
function(host_exports program)
  target_link_options(${program} PRIVATE -Wl,--dynamic-list=${PROJECT_SOURCE_DIR}/simhost/native/host_exports.list)
  set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/simhost/native/host_exports.list)
endfunction()
