# A copy of the product's sources (plugin/, input/, effects/) written by a
# tool of the tests' (faults/plant.py plants a fault, tools/retune.py retunes
# rows of the tuning table), for the test fixtures built from it; never
# built by ./surge build.
#   product_copy(COPY COMMENT TOOL [TOOL-ARGUMENTS...])
# runs TOOL SOURCE-ROOT COPY TOOL-ARGUMENTS... and sets product_copy_sources
# (the copy's product sources) in the caller's scope.
function(product_copy copy comment tool)
  set(sources)
  foreach(source IN LISTS PRODUCT_SOURCES)
    list(APPEND sources ${copy}/${source})
  endforeach()
  file(GLOB_RECURSE originals ${PROJECT_SOURCE_DIR}/plugin/* ${PROJECT_SOURCE_DIR}/input/* ${PROJECT_SOURCE_DIR}/effects/*)
  add_custom_command(OUTPUT ${sources}
    COMMAND ${DEBIAN_PYTHON3} ${tool} ${PROJECT_SOURCE_DIR} ${copy} ${ARGN}
    DEPENDS ${originals} ${tool} ${PROJECT_SOURCE_DIR}/faults/table.py ${PROJECT_SOURCE_DIR}/tools/tuning.py
    COMMENT "${comment}"
    VERBATIM)
  set(product_copy_sources ${sources} PARENT_SCOPE)
endfunction()
