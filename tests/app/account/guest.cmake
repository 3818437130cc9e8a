# Guest sessions against the development backend.
plenvik_add_test(app_account_guest_test LABEL app.account
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_world.h ${CMAKE_CURRENT_LIST_DIR}/account_world.cpp
          ${CMAKE_CURRENT_LIST_DIR}/guest_session_test.cpp
  LIBS app_account_centre app_plans app_account app_connection app_shell app_backend app_core plenvik_devstack_backend Qt6::Network)
