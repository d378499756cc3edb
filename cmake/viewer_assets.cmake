# The viewer's page, style and script (viewer/) built into a header for
# target, regenerated whenever one of them changes.
function(embed_viewer_assets target)
  set(dir ${PROJECT_SOURCE_DIR}/viewer)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/viewer-assets/viewer_assets.h)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${dir} -DOUTPUT=${header} -P ${PROJECT_SOURCE_DIR}/cmake/embed_viewer.cmake
    DEPENDS ${dir}/viewer.html ${dir}/viewer.css ${dir}/viewer.js ${dir}/diff.html ${dir}/diff.js ${PROJECT_SOURCE_DIR}/cmake/embed_viewer.cmake
    COMMENT "Embedding the viewer's page")
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/viewer-assets)
endfunction()
