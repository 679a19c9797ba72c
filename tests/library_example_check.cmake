# Installs the build into a scratch prefix, builds examples/pack_file against
# it with find_package(vel), runs it on a file and checks that it packed to
# the bytes the installed program gives and unpacked to the original.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DSCRATCH=... -DCXX=... [-DLINK_FLAGS=...] -P library_example_check.cmake
foreach(v BUILD_DIR SOURCE_DIR SCRATCH CXX)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "library_example_check: ${v} not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
set(prefix ${SCRATCH}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/vel/vel.hpp)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/pack_file -B ${SCRATCH}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${SCRATCH}/build)

# The example's packed file, and the program's packing of the same file.
file(MAKE_DIRECTORY ${SCRATCH}/work)
file(COPY_FILE ${SOURCE_DIR}/examples/README.TXT ${SCRATCH}/work/README.TXT)
run(${SCRATCH}/build/pack_file ${SCRATCH}/work/README.TXT ${SCRATCH}/LIBRARY.QZ d 2)
message(STATUS "${last_output}")
execute_process(COMMAND ${prefix}/bin/vel p -m2 README.TXT WORKING_DIRECTORY ${SCRATCH}/work
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed vel did not pack README.TXT (${rc})")
endif()
file(SHA256 ${SOURCE_DIR}/examples/README.TXT original)
file(SHA256 ${SCRATCH}/work/README.TXT by_program)
file(SHA256 ${SCRATCH}/LIBRARY.QZ by_library)
if(by_program STREQUAL original)
  message(FATAL_ERROR "the program left README.TXT unpacked")
endif()
if(NOT by_library STREQUAL by_program)
  message(FATAL_ERROR "the library packed README.TXT to other bytes than the program")
endif()
file(REMOVE_RECURSE ${SCRATCH})
