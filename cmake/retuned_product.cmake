# A copy of the product retuned as a modder retunes it (tools/retune.py: the
# built values of rows of plugin/tuning.h changed, nothing else), for the
# tests that every build is judged by the tuning it carries. A test fixture:
# built by ./surge test, never by ./surge build.
#   retuned_product(SLUG NAME=VALUE...)
# sets retuned_copy (the copy's folder) and retuned_sources (its product
# sources) in the caller's scope.
include(${CMAKE_CURRENT_LIST_DIR}/product_copy.cmake)
function(retuned_product slug)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/retuned/${slug})
  product_copy(${copy} "retuning a copy of the product: ${ARGN}" ${PROJECT_SOURCE_DIR}/tools/retune.py ${ARGN})
  set(retuned_sources ${product_copy_sources} PARENT_SCOPE)
  set(retuned_copy ${copy} PARENT_SCOPE)
endfunction()

# The one retune the tests use: the throw twice as high, twice the built value
# whatever the table holds, so that a tree retuned by a modder still differs
# from it. A test that needs the number computes it from the built value.
set(RETUNED_CHANGE ThrowLift=x2)
