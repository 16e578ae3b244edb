# Locates what the set-up script installed: PyTorch and CUTLASS in the project's
# virtual environment, the CUDA toolkit's headers and GoogleTest's sources.

find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/query_torch.py"
    OUTPUT_VARIABLE _deps OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _deps_result)
if(NOT _deps_result EQUAL 0)
    message(FATAL_ERROR "PyTorch or nvidia-cutlass is missing from ${Python3_EXECUTABLE}; "
        "install them (pip install torch nvidia-cutlass==4.2.0.0) or run scripts/setup.sh")
endif()
string(REPLACE "\n" ";" _deps "${_deps}")
list(GET _deps 0 TORCH_DIR)
list(GET _deps 1 TORCH_VERSION)
list(GET _deps 2 TORCH_CUDA_VERSION)
list(GET _deps 3 TORCH_CXX_STANDARD)
list(GET _deps 4 TORCH_CXX11_ABI)
list(GET _deps 5 CUTLASS_INCLUDE_DIR)
if(TORCH_CUDA_VERSION STREQUAL "")
    set(TORCH_CUDA_MAJOR 0)
else()
    string(REGEX MATCH "^[0-9]+" TORCH_CUDA_MAJOR "${TORCH_CUDA_VERSION}")
endif()
# Another PyTorch installed into the same environment reconfigures the build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TORCH_DIR}/version.py")
message(STATUS "PyTorch ${TORCH_VERSION} (CUDA ${TORCH_CUDA_VERSION}), C++${TORCH_CXX_STANDARD}, "
    "_GLIBCXX_USE_CXX11_ABI=${TORCH_CXX11_ABI}")

# The C++ standard PyTorch's headers require, at least C++17.
if(TORCH_CXX_STANDARD LESS 17)
    set(TORCH_CXX_STANDARD 17)
endif()
set(CMAKE_CXX_STANDARD ${TORCH_CXX_STANDARD})

# Every C++ object shares PyTorch's standard-library ABI so that std::string
# crosses library boundaries intact.
add_compile_definitions(_GLIBCXX_USE_CXX11_ABI=${TORCH_CXX11_ABI})

set(TORCH_INCLUDE_DIRS "${TORCH_DIR}/include" "${TORCH_DIR}/include/torch/csrc/api/include")
set(TORCH_LIB_DIR "${TORCH_DIR}/lib")

function(quirl_torch_library name file)
    add_library(${name} SHARED IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${TORCH_LIB_DIR}/${file}" IMPORTED_NO_SONAME OFF)
endfunction()
quirl_torch_library(torch_c10 libc10.so)
quirl_torch_library(torch_cpu libtorch_cpu.so)
quirl_torch_library(torch_all libtorch.so)
quirl_torch_library(torch_c10_cuda libc10_cuda.so)
quirl_torch_library(torch_cuda libtorch_cuda.so)

add_library(quirl_torch_cpu INTERFACE)
target_include_directories(quirl_torch_cpu SYSTEM INTERFACE ${TORCH_INCLUDE_DIRS} ${Python3_INCLUDE_DIRS})
target_link_libraries(quirl_torch_cpu INTERFACE torch_all torch_cpu torch_c10)

# CuTe and the CUTLASS element types; the host compiler needs the toolkit's CCCL.
find_path(CUDA_TOOLKIT_INCLUDE_DIR cuda_runtime_api.h
    HINTS /usr/local/cuda/include /usr/local/cuda/targets/x86_64-linux/include)
if(NOT CUDA_TOOLKIT_INCLUDE_DIR)
    message(FATAL_ERROR "The CUDA toolkit headers (cuda_runtime_api.h) were not found under /usr/local/cuda")
endif()
add_library(quirl_cutlass INTERFACE)
target_include_directories(quirl_cutlass SYSTEM INTERFACE "${CUTLASS_INCLUDE_DIR}")

if(QUIRL_BUILD_TESTS)
    # Built from source so that it shares the ABI setting above; a prebuilt
    # libgtest uses the other std::string.
    set(QUIRL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
    if(NOT EXISTS ${QUIRL_GTEST_SOURCE_DIR}/CMakeLists.txt)
        message(FATAL_ERROR "GoogleTest sources not found in ${QUIRL_GTEST_SOURCE_DIR}; the set-up script installs Debian's googletest package")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(${QUIRL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Every torch-linked module finds PyTorch's libraries next to it when installed
# into site-packages, and in the virtual environment when built in the tree.
# A relocatable build (what pip installs) carries no path of the build machine: its
# modules find PyTorch's libraries beside them in site-packages, and source paths in
# messages are relative to the clone. Built in the tree, they also find the
# environment they were built against.
option(QUIRL_RELOCATABLE "Build modules that carry no absolute path of the build machine" OFF)
if(QUIRL_RELOCATABLE)
    set(QUIRL_MODULE_RPATH "$ORIGIN/../torch/lib")
else()
    set(QUIRL_MODULE_RPATH "$ORIGIN/../torch/lib;${TORCH_LIB_DIR}")
endif()
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>
                    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>)
set(QUIRL_MODULE_SUFFIX ".${Python3_SOABI}${CMAKE_SHARED_MODULE_SUFFIX}")
set(QUIRL_HOST_OPERATOR_SOURCES
    ${CMAKE_SOURCE_DIR}/quirl_mla/quirl_mla_api.cpp
    ${CMAKE_SOURCE_DIR}/quirl_mla/decode_stages.cpp
    ${CMAKE_SOURCE_DIR}/quirl_mla/schedule_stage.cpp
    ${CMAKE_SOURCE_DIR}/quirl_mla/paged_inputs.cpp
    ${CMAKE_SOURCE_DIR}/quirl_mla/buffer_overlap.cpp
    ${CMAKE_SOURCE_DIR}/quirl_mla/size_limits.cpp
    ${CMAKE_SOURCE_DIR}/quirl_mla/sparse_inputs.cpp
    ${CMAKE_SOURCE_DIR}/quirl_mla/merge_states.cpp
    ${CMAKE_SOURCE_DIR}/quirl_mla/key_shard.cpp
    ${CMAKE_SOURCE_DIR}/quirl_mla/varlen_inputs.cpp
    ${CMAKE_SOURCE_DIR}/torch-ext/torch_binding.cpp)

function(quirl_extension_module target module_name)
    add_library(${target} MODULE ${QUIRL_HOST_OPERATOR_SOURCES})
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${module_name} PREFIX "" SUFFIX "${QUIRL_MODULE_SUFFIX}"
        LIBRARY_OUTPUT_DIRECTORY "${QUIRL_PACKAGE_DIR}"
        BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${QUIRL_MODULE_RPATH}")
    target_compile_definitions(${target} PRIVATE QUIRL_MODULE_NAME=${module_name})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    # The PyTorch the module is built against, read by the package before it loads the
    # module: a module built for another PyTorch would fail with an undefined symbol.
    file(GENERATE OUTPUT "${QUIRL_PACKAGE_DIR}/${module_name}.build.json"
        CONTENT "{\"torch\": \"${TORCH_VERSION}\", \"cuda\": \"${TORCH_CUDA_VERSION}\"}\n")
endfunction()
