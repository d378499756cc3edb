# A copy of the product retuned as a modder retunes it (tools/retune.py: the
# built values of rows of plugin/tuning.h changed, nothing else), for the
# tests that every build is judged by the tuning it carries. A test fixture:
# built by ./surge test, never by ./surge build.
#   retuned_product(SLUG NAME=VALUE...)
# sets retuned_copy (the copy's folder) and retuned_sources (its product
# sources) in the caller's scope.
function(retuned_product slug)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/retuned/${slug})
  set(sources)
  foreach(source IN LISTS PRODUCT_SOURCES)
    list(APPEND sources ${copy}/${source})
  endforeach()
  file(GLOB_RECURSE originals ${PROJECT_SOURCE_DIR}/plugin/* ${PROJECT_SOURCE_DIR}/input/* ${PROJECT_SOURCE_DIR}/effects/*)
  add_custom_command(OUTPUT ${sources}
    COMMAND ${DEBIAN_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/retune.py ${PROJECT_SOURCE_DIR} ${copy} ${ARGN}
    DEPENDS ${originals} ${PROJECT_SOURCE_DIR}/tools/retune.py
    COMMENT "retuning a copy of the product: ${ARGN}"
    VERBATIM)
  set(retuned_sources ${sources} PARENT_SCOPE)
  set(retuned_copy ${copy} PARENT_SCOPE)
endfunction()

# The one retune the tests use: the throw twice as high.
set(RETUNED_CHANGE ThrowLift=66.0f)
