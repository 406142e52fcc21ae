# Fails when a text of the sources has no translation in a catalogue: the
# catalogue is refreshed from the sources into a copy, which must then hold no
# unfinished message.
#   cmake -DLUPDATE=<lupdate> -DTS=<velto_xx.ts> -DSOURCE_DIR=<top> -DWORK=<dir> -P CheckComplete.cmake
get_filename_component(name "${TS}" NAME)
file(MAKE_DIRECTORY "${WORK}")
file(COPY_FILE "${TS}" "${WORK}/${name}")
execute_process(
    COMMAND "${LUPDATE}" -silent -no-obsolete -locations none
        app window update sync skin settings -ts "${WORK}/${name}"
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "lupdate failed: ${result}")
endif()
file(STRINGS "${WORK}/${name}" unfinished REGEX "type=\"unfinished\"")
list(LENGTH unfinished count)
if(count GREATER 0)
    message(FATAL_ERROR "${name}: ${count} texts without a translation; run the update_translations target and translate them")
endif()
message(STATUS "${name}: every text translated")
