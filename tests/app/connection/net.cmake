# The STUN client, the public-IP and geo lookups and the network facts.
plenvik_add_test(app_connection_net_test LABEL app.connection
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_world.h ${CMAKE_CURRENT_LIST_DIR}/stun_client_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/network_facts_test.cpp
  LIBS app_connection plenvik_devstack_backend Qt6::Network)
