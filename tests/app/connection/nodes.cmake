# The node catalogue, selection, probe and region test.
plenvik_add_test(app_connection_nodes_test LABEL app.connection
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nodes_world.h ${CMAKE_CURRENT_LIST_DIR}/node_catalogue_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/node_probe_test.cpp ${CMAKE_CURRENT_LIST_DIR}/node_state_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/region_test_test.cpp ${CMAKE_CURRENT_LIST_DIR}/node_selection_test.cpp
  LIBS app_connection plenvik_devstack_backend Qt6::Network)
add_dependencies(app_connection_nodes_test plenvik-hive)

# The region test's dialogs on the shell's views.
plenvik_add_test(app_connection_nodes_ui_test LABEL app.connection
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/region_test_ui_test.cpp
  LIBS app_connection app_screens app_shell app_backend app_core plenvik_applinks plenvik_preferences)
