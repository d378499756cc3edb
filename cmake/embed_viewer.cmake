# Writes viewer_assets.h: the page template, style and script of viewer/ as
# C++ string literals, so that the simulator writes a self-contained page
# without reading files at run time (under Wine as natively).
#   cmake -DSOURCE_DIR=viewer -DOUTPUT=viewer_assets.h -P embed_viewer.cmake
set(text "// Generated from viewer/ at build time; edit those files instead.\n#pragma once\n\nnamespace sim::viewer_assets {\n")
# The two-run page of ./surge diff: its template (style inline) and script.
foreach(pair "page;viewer.html" "css;viewer.css" "js;viewer.js" "diffPage;diff.html" "diffJs;diff.js")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ ${SOURCE_DIR}/${file} content)
  if(content MATCHES "\\)viewer_asset\"")
    message(FATAL_ERROR "${file} holds the literal's closing delimiter")
  endif()
  # One literal per piece: compilers cap the length of a single string literal.
  string(APPEND text "inline constexpr const char ${name}[] =\n")
  string(LENGTH "${content}" length)
  set(start 0)
  while(start LESS length)
    string(SUBSTRING "${content}" ${start} 8000 piece)
    string(APPEND text "R\"viewer_asset(${piece})viewer_asset\"\n")
    math(EXPR start "${start} + 8000")
  endwhile()
  string(APPEND text ";\n")
endforeach()
string(APPEND text "}  // namespace sim::viewer_assets\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
