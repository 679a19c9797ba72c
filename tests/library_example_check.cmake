# Installs the build into a scratch prefix, builds examples/pack_file against
# it with find_package(vel), runs it on files and checks that they packed to
# the bytes the installed program gives and unpacked to the originals.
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

# The example's packed files, and the program's packing of the same files:
# a text as data with method 2, a level map as a DOS COM program with method 1.
file(MAKE_DIRECTORY ${SCRATCH}/work)
foreach(run "README.TXT;d;2" "levels/LEVEL1.MAP;p;1")
  list(GET run 0 sample)
  get_filename_component(name ${sample} NAME)
  list(GET run 1 type)
  list(GET run 2 method)
  file(COPY_FILE ${SOURCE_DIR}/examples/${sample} ${SCRATCH}/work/${name})
  run(${SCRATCH}/build/pack_file ${SCRATCH}/work/${name} ${SCRATCH}/${name}.QZ ${type} ${method})
  message(STATUS "${last_output}")
  execute_process(COMMAND ${prefix}/bin/vel p -f${type} -m${method} ${name} WORKING_DIRECTORY ${SCRATCH}/work
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the installed vel did not pack ${name} (${rc})")
  endif()
  file(SHA256 ${SOURCE_DIR}/examples/${sample} original)
  file(SHA256 ${SCRATCH}/work/${name} by_program)
  file(SHA256 ${SCRATCH}/${name}.QZ by_library)
  if(by_program STREQUAL original)
    message(FATAL_ERROR "the program left ${name} unpacked")
  endif()
  if(NOT by_library STREQUAL by_program)
    message(FATAL_ERROR "the library packed ${name} to other bytes than the program")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
