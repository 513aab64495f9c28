# A runtime proper: a bare executable with its own archive appended, holding
# the boot script, Debian's Tcl library (scripts, encodings, messages and the
# module tree), the wrap tool and Debian's Thread extension (its library and
# ttrace.tcl with an index of our own, found by auto_path below lib/), made
# by the bare runtime running the wrap tool from the source tree. boot.tcl
# and init.tcl, read at every start, go first and stored: they cost less to
# read than to inflate.
#
#   packshell_runtime_archive(TARGET target BARE bare-target OUTPUT file
#       [MEMBERS name=path ...] [DEPENDS file ...])
#
# MEMBERS are added after the runtime's own (a file, or a folder whose files
# go below the name); DEPENDS are the files they come from.
set(tcl_script_library /usr/share/tcltk/tcl8.6)
set(thread_library_glob /usr/lib/tcltk/${CMAKE_LIBRARY_ARCHITECTURE}/thread2*)
if(PACKSHELL_TCL_PREFIX)
  set(tcl_script_library ${PACKSHELL_TCL_PREFIX}/share/tcltk/tcl8.6)
  set(thread_library_glob ${PACKSHELL_TCL_PREFIX}/lib/tcltk/thread2*)
endif()
set(TCL_SCRIPT_LIBRARY ${tcl_script_library} CACHE PATH "Tcl's script library, for the runtimes' archives")
set(WRAP_TOOL_DIR ${PROJECT_SOURCE_DIR}/src/wrap)
# Thread's shared library needs only the C library (readelf -d shows no other
# DT_NEEDED), so it loads from the archive through the memfd loader.
file(GLOB THREAD_LIBRARY_DIR LIST_DIRECTORIES true ${thread_library_glob})
if(NOT THREAD_LIBRARY_DIR)
  message(FATAL_ERROR "Thread extension not found (tcl-thread, scripts/install-deps.sh)")
endif()
list(GET THREAD_LIBRARY_DIR 0 THREAD_LIBRARY_DIR)
get_filename_component(THREAD_LIBRARY_NAME ${THREAD_LIBRARY_DIR} NAME)
string(REGEX REPLACE "^thread" "" THREAD_VERSION ${THREAD_LIBRARY_NAME})
file(GLOB THREAD_LIBRARY_FILE RELATIVE ${THREAD_LIBRARY_DIR}
     ${THREAD_LIBRARY_DIR}/libthread*.so)
# Thread's library and ttrace.tcl, with an index of our own (see the file).
set(THREAD_INDEX ${PROJECT_BINARY_DIR}/thread-pkgIndex.tcl)
configure_file(${CMAKE_CURRENT_LIST_DIR}/thread-pkgIndex.tcl.in ${THREAD_INDEX} @ONLY)
set(THREAD_MEMBERS
    lib/${THREAD_LIBRARY_NAME}/${THREAD_LIBRARY_FILE}=${THREAD_LIBRARY_DIR}/${THREAD_LIBRARY_FILE}
    lib/${THREAD_LIBRARY_NAME}/ttrace.tcl=${THREAD_LIBRARY_DIR}/ttrace.tcl
    lib/${THREAD_LIBRARY_NAME}/pkgIndex.tcl=${THREAD_INDEX})

function(packshell_runtime_archive)
  cmake_parse_arguments(ARG "" "TARGET;BARE;OUTPUT" "MEMBERS;DEPENDS" ${ARGN})
  file(GLOB_RECURSE tcl_library_files CONFIGURE_DEPENDS ${TCL_SCRIPT_LIBRARY}/*)
  file(GLOB wrap_tool_files CONFIGURE_DEPENDS ${WRAP_TOOL_DIR}/*.tcl)
  set(wrap_tool_members)
  foreach(file ${wrap_tool_files})
    get_filename_component(name ${file} NAME)
    list(APPEND wrap_tool_members lib/packshell/wrap/${name}=${file})
  endforeach()
  set(boot ${PROJECT_SOURCE_DIR}/src/main/boot.tcl)
  # The bare runtime writes its own archive, unless it is for another
  # processor: then the host's does, and only its bytes are the prefix.
  set(writer $<TARGET_FILE:${ARG_BARE}>)
  if(PACKSHELL_HOST_BUILD)
    set(writer ${PACKSHELL_HOST_BUILD}/packshell-bare)
  endif()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${WRAP_TOOL_DIR}/make-runtime.sh ${writer} $<TARGET_FILE:${ARG_BARE}>
            ${ARG_OUTPUT}
            --stored boot.tcl --stored lib/tcl/init.tcl
            boot.tcl=${boot}
            lib/tcl/init.tcl=${TCL_SCRIPT_LIBRARY}/init.tcl
            lib/tcl=${TCL_SCRIPT_LIBRARY}
            ${wrap_tool_members}
            ${THREAD_MEMBERS}
            ${ARG_MEMBERS}
    DEPENDS ${ARG_BARE} ${boot} ${tcl_library_files} ${wrap_tool_files}
            ${THREAD_LIBRARY_DIR}/${THREAD_LIBRARY_FILE}
            ${THREAD_LIBRARY_DIR}/ttrace.tcl ${THREAD_INDEX}
            ${WRAP_TOOL_DIR}/make-runtime.sh ${writer} ${ARG_DEPENDS}
    COMMENT "Appending the archive of ${ARG_OUTPUT}")
  add_custom_target(${ARG_TARGET} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
