# cmake -DBUILD_DIR=... -DSTAGE=... -DPREFIX=... -DOUTPUT=... [-DGAME_CONFIG=...] -P MakeBundle.cmake
# Installs the tree for PREFIX below STAGE (stripped), adds the studio's
# game_config folder GAME_CONFIG when given, and packs it as OUTPUT.
cmake_minimum_required(VERSION 3.25)

find_program(TAR tar REQUIRED)
find_program(XZ xz REQUIRED)

file(REMOVE_RECURSE "${STAGE}")
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${STAGE}"
        ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" --strip
    OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)

get_filename_component(parent "${PREFIX}" DIRECTORY)
get_filename_component(top "${PREFIX}" NAME)
if(EXISTS "${STAGE}${PREFIX}/game_config")
    message(FATAL_ERROR "The bundle would carry a game_config: ${STAGE}${PREFIX}/game_config")
endif()
if(GAME_CONFIG)
    if(NOT EXISTS "${GAME_CONFIG}/game.cfg")
        message(FATAL_ERROR "VELTO_GAME_CONFIG names no game_config folder: ${GAME_CONFIG}/game.cfg does not exist")
    endif()
    # The folder's contents, whatever the folder is called.
    file(COPY "${GAME_CONFIG}/" DESTINATION "${STAGE}${PREFIX}/game_config")
endif()

# Same bytes for the same tree: sorted names, no owners, one time stamp.
file(REMOVE "${OUTPUT}.part")
execute_process(
    COMMAND "${TAR}" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0
        -C "${STAGE}${parent}" -cf - "${top}"
    # Blocks of 8 MiB let every core compress; the tarball grows by about 1%.
    COMMAND "${XZ}" -T0 -6 --block-size=8MiB
    OUTPUT_FILE "${OUTPUT}.part"
    COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
file(SIZE "${OUTPUT}" size)
math(EXPR mib "${size} / 1048576")
message(STATUS "Bundle: ${OUTPUT} (${size} bytes, about ${mib} MiB)")
