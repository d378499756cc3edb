# Writes a copy of a product source with one change planted in it, for the
# differ's tests; fails when the text to change is not there, so that a
# rewrite of the source cannot leave the planted copy silently unchanged.
#   cmake -DSOURCE=... -DOUTPUT=... -DFROM=... -DTO=... -P plant.cmake
file(READ ${SOURCE} text)
string(FIND "${text}" "${FROM}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SOURCE} does not hold \"${FROM}\": the planted change needs updating")
endif()
string(REPLACE "${FROM}" "${TO}" text "${text}")
file(WRITE ${OUTPUT}.tmp "${text}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
