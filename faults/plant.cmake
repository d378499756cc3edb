# Writes a copy of a product source with one change planted in it, for the
# differ's tests: every match of the regular expression FROM replaced by TO.
# When nothing matches (the source was rewritten), the copy is left as the
# source is and a warning says so: the build goes on, and the tests that
# expect the planted change to show fail, naming it.
#   cmake -DSOURCE=... -DOUTPUT=... -DFROM=... -DTO=... -P plant.cmake
file(READ ${SOURCE} text)
string(REGEX MATCH "${FROM}" found "${text}")
if(NOT found)
  message(WARNING "${SOURCE} has nothing that matches \"${FROM}\": the planted copy is unchanged")
endif()
string(REGEX REPLACE "${FROM}" "${TO}" text "${text}")
file(WRITE ${OUTPUT}.tmp "${text}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
