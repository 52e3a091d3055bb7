# Installs the build tree under a prefix of its own and builds a small C
# program against it twice: through the CMake package and through pkg-config.
# Both programs then run against the installed library on a simulated camera.
#
# Inputs (-D): BUILD_DIR, WORK_DIR, SOURCE_DIR, C_COMPILER, C_FLAGS (compile
# and link), C_LIBS (libraries the program needs besides the SDK's), GENERATOR,
# PKG_CONFIG, VERSION.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The library's runtime search path is not part of the installed tree.
file(GLOB_RECURSE libs ${prefix}/*/libkavrixcore.so)
list(LENGTH libs nlibs)
if(NOT nlibs EQUAL 1)
  message(FATAL_ERROR "expected one installed libkavrixcore.so, found: ${libs}")
endif()
get_filename_component(libdir ${libs} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${libdir})
set(ENV{KVRX_SIMULATION} "usb:gsense400:PKG01")

function(expect_run program)
  run(${program})
  if(NOT run_output STREQUAL "kavrixcore ${VERSION}, 1 camera(s)\n")
    message(FATAL_ERROR "${program} printed \"${run_output}\"")
  endif()
endfunction()

# find_package(kavrixcore)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${C_FLAGS}"
    "-DCMAKE_C_STANDARD_LIBRARIES=${C_LIBS}"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
expect_run(${WORK_DIR}/cmake/consumer)

# pkg-config, with the prefix the tree was installed under (not the one the
# build was configured with).
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig)
run(${PKG_CONFIG} --variable=prefix kavrixcore)
string(STRIP "${run_output}" pc_prefix)
file(REAL_PATH "${pc_prefix}" pc_prefix)
file(REAL_PATH "${prefix}" real_prefix)
if(NOT pc_prefix STREQUAL real_prefix)
  message(FATAL_ERROR "kavrixcore.pc names prefix ${pc_prefix}, installed under ${real_prefix}")
endif()
run(${PKG_CONFIG} --modversion kavrixcore)
if(NOT run_output STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "kavrixcore.pc has version ${run_output}")
endif()
run(${PKG_CONFIG} --cflags --libs kavrixcore)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(c_libs UNIX_COMMAND "${C_LIBS}")
file(MAKE_DIRECTORY ${WORK_DIR}/pkgconfig)
run(${C_COMPILER} ${c_flags} ${SOURCE_DIR}/consumer.c -o ${WORK_DIR}/pkgconfig/consumer ${pc_flags} ${c_libs})
expect_run(${WORK_DIR}/pkgconfig/consumer)

# The installed programs start with no LD_LIBRARY_PATH: their run paths name
# the installed library folder relative to themselves.
unset(ENV{LD_LIBRARY_PATH})
set(ENV{KVRX_SIMULATION} "usb:gsense4040:PKG4040,modes=binning")
file(MAKE_DIRECTORY ${WORK_DIR}/modepatch)
execute_process(COMMAND ${prefix}/bin/modepatch WORKING_DIRECTORY ${WORK_DIR}/modepatch
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "PKG4040")
  message(FATAL_ERROR "installed modepatch failed (${rc}):\n${out}\n${err}")
endif()
if(NOT EXISTS ${WORK_DIR}/modepatch/PKG4040_FIXEDConfig.bin)
  message(FATAL_ERROR "installed modepatch saved no fixed configuration:\n${out}\n${err}")
endif()

# QorFlasher has no way to end on the offscreen platform but being stopped:
# it counts as started when it is still running after a few seconds.
if(EXISTS ${prefix}/bin/QorFlasher)
  set(ENV{QT_QPA_PLATFORM} offscreen)
  set(ENV{KVRX_SIMULATION} "usb:gsense400:PKG0400")
  execute_process(COMMAND timeout 3 ${prefix}/bin/QorFlasher WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 124)
    message(FATAL_ERROR "installed QorFlasher did not keep running (${rc}):\n${out}\n${err}")
  endif()
endif()
