# The sources of each fuzz target without an entry point of its own: fuzz/CMakeLists.txt
# links them with libFuzzer, fuzz/replay/CMakeLists.txt with the corpus replay driver.
set(HALVRIN_FUZZ_ROOT ${CMAKE_CURRENT_LIST_DIR})
set(HALVRIN_FUZZ_TARGETS fuzz_interface fuzz_text)
# The TLS target needs the TLS library, which Linux builds have.
if(TARGET halvrin_tls_internal)
  list(APPEND HALVRIN_FUZZ_TARGETS fuzz_tls)
endif()
set(HALVRIN_FUZZ_INTERFACE_SOURCES
  ${HALVRIN_FUZZ_ROOT}/interface/DatagramSteps.cpp
  ${HALVRIN_FUZZ_ROOT}/interface/FuzzInterface.cpp
  ${HALVRIN_FUZZ_ROOT}/interface/PassingFilters.cpp
  ${HALVRIN_FUZZ_ROOT}/interface/Session.cpp
  ${HALVRIN_FUZZ_ROOT}/interface/Steps.cpp)
set(HALVRIN_FUZZ_TLS_SOURCES
  ${HALVRIN_FUZZ_ROOT}/tls/FuzzTls.cpp
  ${HALVRIN_FUZZ_ROOT}/../tests/tls/TestCertificates.cpp)
set(HALVRIN_FUZZ_TLS_LIBRARIES halvrin_tls_internal)
set(HALVRIN_FUZZ_TLS_INCLUDES ${HALVRIN_FUZZ_ROOT}/../tests/tls)
set(HALVRIN_FUZZ_TEXT_SOURCES
  ${HALVRIN_FUZZ_ROOT}/text/FuzzText.cpp
  ${HALVRIN_FUZZ_ROOT}/text/StandingPair.cpp
  ${HALVRIN_FUZZ_ROOT}/text/TextSteps.cpp)

# One fuzz target's sources as a library with an entry point still to come; only the
# public interface is reached.
function(halvrin_fuzz_sources name)
  string(REPLACE "fuzz_" "" family ${name})
  string(TOUPPER ${family} family)
  add_library(${name}_sources OBJECT ${HALVRIN_FUZZ_${family}_SOURCES})
  target_include_directories(${name}_sources PUBLIC ${HALVRIN_FUZZ_ROOT})
  target_link_libraries(${name}_sources PUBLIC halvrin_network halvrin_system ${HALVRIN_FUZZ_${family}_LIBRARIES})
  target_include_directories(${name}_sources PUBLIC ${HALVRIN_FUZZ_${family}_INCLUDES})
endfunction()
