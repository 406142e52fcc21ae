# Runs at install time (cmake/Install.cmake sets the VELTO_BUNDLE_* variables):
# copies the shared libraries the programs and plug-ins need into lib/, gives
# every bundled library and plug-in an $ORIGIN-relative run path and lays out
# the licences of what was copied.
#
# Dependencies are read from the build tree's programs and the system's
# plug-ins, never from the install tree, so a tree installed over an older one
# gets the same libraries as a fresh one.
cmake_policy(VERSION 3.25)
set(velto_prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

file(GET_RUNTIME_DEPENDENCIES
    EXECUTABLES ${VELTO_BUNDLE_PROGRAMS}
    MODULES ${VELTO_BUNDLE_PLUGIN_SOURCES} ${VELTO_BUNDLE_DLOPENED}
    RESOLVED_DEPENDENCIES_VAR velto_resolved
    UNRESOLVED_DEPENDENCIES_VAR velto_unresolved
    CONFLICTING_DEPENDENCIES_PREFIX velto_conflict
    PRE_EXCLUDE_REGEXES ${VELTO_BUNDLE_EXCLUDE})

if(velto_unresolved)
    message(FATAL_ERROR "Bundling: cannot find ${velto_unresolved}")
endif()
# /lib is /usr/lib on Debian: the same library found twice is one library.
foreach(name IN LISTS velto_conflict_FILENAMES)
    set(real "")
    foreach(path IN LISTS velto_conflict_${name})
        file(REAL_PATH "${path}" path)
        list(APPEND real "${path}")
    endforeach()
    list(REMOVE_DUPLICATES real)
    list(LENGTH real count)
    if(count GREATER 1)
        message(FATAL_ERROR "Bundling: ${name} is found as different files: ${real}")
    endif()
    list(GET velto_conflict_${name} 0 first)
    list(APPEND velto_resolved "${first}")
endforeach()
list(APPEND velto_resolved ${VELTO_BUNDLE_DLOPENED})
list(REMOVE_DUPLICATES velto_resolved)
list(SORT velto_resolved)

set(velto_manifest "")
set(velto_sources "")
foreach(library IN LISTS velto_resolved)
    file(REAL_PATH "${library}" real)
    get_filename_component(file_name "${real}" NAME)
    if("lib/${file_name}" IN_LIST velto_manifest)
        continue()
    endif()
    # The soname link and the file it names, as the system has them.
    file(INSTALL "${library}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib"
        TYPE SHARED_LIBRARY FOLLOW_SYMLINK_CHAIN)
    execute_process(COMMAND "${VELTO_PATCHELF}" --set-rpath "$ORIGIN"
        "${velto_prefix}/lib/${file_name}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "Bundling: patchelf failed on lib/${file_name}")
    endif()
    list(APPEND velto_manifest "lib/${file_name}")
    list(APPEND velto_sources "${real}")
endforeach()

foreach(source IN LISTS VELTO_BUNDLE_PLUGIN_SOURCES)
    get_filename_component(kind "${source}" DIRECTORY)
    get_filename_component(kind "${kind}" NAME)
    get_filename_component(file_name "${source}" NAME)
    execute_process(COMMAND "${VELTO_PATCHELF}" --set-rpath "$ORIGIN/../../lib"
        "${velto_prefix}/plugins/${kind}/${file_name}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "Bundling: patchelf failed on plugins/${kind}/${file_name}")
    endif()
    file(REAL_PATH "${source}" real)
    list(APPEND velto_manifest "plugins/${kind}/${file_name}")
    list(APPEND velto_sources "${real}")
endforeach()

# Licences: the copyright file of each Debian package a bundled file comes
# from, and which file came from which package and version.
if(NOT VELTO_DPKG_QUERY)
    message(WARNING "Bundling: no dpkg-query, so no licences in share/licenses: add them yourself")
    return()
endif()
# dpkg knows a file by the path its package ships, /lib or /usr/lib: ask for
# both at once (one query for all files; unknown paths only cost a line on
# stderr).
set(velto_candidates "")
foreach(real IN LISTS velto_sources)
    string(REGEX REPLACE "^/usr/" "/" other "${real}")
    if(other STREQUAL real)
        set(other "/usr${real}")
    endif()
    list(APPEND velto_candidates "${real}" "${other}")
endforeach()
execute_process(COMMAND "${VELTO_DPKG_QUERY}" -S ${velto_candidates}
    OUTPUT_VARIABLE velto_owners ERROR_QUIET)
string(REPLACE "\n" ";" velto_owners "${velto_owners}")
set(velto_listing "")
set(velto_packages "")
foreach(tree_file real IN ZIP_LISTS velto_manifest velto_sources)
    string(REGEX REPLACE "^/usr/" "/" short "${real}")
    set(package "")
    foreach(owner IN LISTS velto_owners)
        if(owner MATCHES "^([^:,]+)[^ ]*: (/usr)?(.*)$" AND CMAKE_MATCH_3 STREQUAL short)
            set(package "${CMAKE_MATCH_1}")
            break()
        endif()
    endforeach()
    if(NOT package)
        message(WARNING "Bundling: no Debian package owns ${real}; add its licence to share/licenses yourself")
        string(APPEND velto_listing "${tree_file}\t(unknown)\n")
        continue()
    endif()
    execute_process(COMMAND "${VELTO_DPKG_QUERY}" -W -f=\${Version} "${package}"
        OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(APPEND velto_listing "${tree_file}\t${package}\t${version}\n")
    list(APPEND velto_packages "${package}")
endforeach()
list(REMOVE_DUPLICATES velto_packages)
foreach(package IN LISTS velto_packages)
    set(copyright "/usr/share/doc/${package}/copyright")
    if(NOT EXISTS "${copyright}")
        message(FATAL_ERROR "Bundling: ${package} has no ${copyright}")
    endif()
    file(REAL_PATH "${copyright}" copyright)
    file(INSTALL "${copyright}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/licenses/${package}")
endforeach()
file(WRITE "${velto_prefix}/share/licenses/bundled.txt"
    "# Bundled file\tDebian package\tversion (sources: https://sources.debian.org/)\n${velto_listing}")
