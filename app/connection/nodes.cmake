# The node catalogue, node selection, node probe and region test, and the NodeState of the
# connection subsystem. A library of its own below the connection service, which links it.
add_library(app_connection_nodes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/node_catalogue.cpp ${CMAKE_CURRENT_LIST_DIR}/node_catalogue.h
  ${CMAKE_CURRENT_LIST_DIR}/node_probe.cpp ${CMAKE_CURRENT_LIST_DIR}/node_probe.h
  ${CMAKE_CURRENT_LIST_DIR}/node_tunnel.cpp ${CMAKE_CURRENT_LIST_DIR}/node_tunnel.h
  ${CMAKE_CURRENT_LIST_DIR}/node_state_service.cpp ${CMAKE_CURRENT_LIST_DIR}/node_state_service.h
  ${CMAKE_CURRENT_LIST_DIR}/region_test.cpp
)
target_include_directories(app_connection_nodes PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(app_connection_nodes PUBLIC app_shell app_backend app_core Qt6::Network QCoro6::Core)

# The binding to the connection service lives in the connection service's library.
if(TARGET app_connection)
  target_sources(app_connection PRIVATE ${CMAKE_CURRENT_LIST_DIR}/node_wiring.cpp ${CMAKE_CURRENT_LIST_DIR}/node_wiring.h)
endif()
