# The demo build: the route service embeds a trust anchor made at build time (keys in the build
# tree, never in the sources) instead of the release anchor, so test programs can sign its
# configuration and issue its identities. The release anchor's values are not touched.
option(QUORVAN_DEMO_ANCHOR "Embed a trust anchor generated at build time" OFF)

set(QUORVAN_DEMO_ANCHOR_DIR "${PROJECT_BINARY_DIR}/demo-anchor")
if(QUORVAN_DEMO_ANCHOR)
  add_executable(generate-demo-anchor ${PROJECT_SOURCE_DIR}/cmake/demo-anchor/generate_demo_anchor.cpp)
  target_link_libraries(generate-demo-anchor PRIVATE OpenSSL::Crypto)
  add_custom_command(
    OUTPUT ${QUORVAN_DEMO_ANCHOR_DIR}/demo_authority.inc
    COMMAND generate-demo-anchor ${QUORVAN_DEMO_ANCHOR_DIR}
    DEPENDS generate-demo-anchor
    COMMENT "Generating the demo build's trust anchor")
  add_custom_target(demo-anchor DEPENDS ${QUORVAN_DEMO_ANCHOR_DIR}/demo_authority.inc)
endif()

# The module holding the built-in anchor compiles the generated one in a demo build.
function(quorvan_use_demo_anchor target)
  if(QUORVAN_DEMO_ANCHOR)
    add_dependencies(${target} demo-anchor)
    target_include_directories(${target} PRIVATE ${QUORVAN_DEMO_ANCHOR_DIR})
    target_compile_definitions(${target} PRIVATE QUORVAN_DEMO_ANCHOR=1)
  endif()
endfunction()
