# The management-client bundle identifiers from which the app-interface bus accepts an answer.
# Answers from any other sender are refused. A ;-separated list.
set(ZEPHRA_BUS_ACCEPTED_CLIENT_BUNDLE_IDS
    "com.norvale.agent;com.norvale.agent.enterprise;com.norvale.agent.beta;com.norvale.agent.dev;com.norvale.agent.qa;com.norvale.zephra.client;com.norvale.zephra.client.enterprise;com.norvale.zephra.client.beta;com.norvale.zephra.client.dev;com.norvale.zephra.client.qa;com.norvale.mobile.agent;com.norvale.mobile.agent.enterprise;com.norvale.mobile.agent.beta"
    CACHE STRING "Bundle identifiers of the management client accepted as senders of check-in answers (;-separated)")

list(LENGTH ZEPHRA_BUS_ACCEPTED_CLIENT_BUNDLE_IDS _zephra_bus_ids)
if(_zephra_bus_ids EQUAL 0)
  message(FATAL_ERROR "ZEPHRA_BUS_ACCEPTED_CLIENT_BUNDLE_IDS must name at least one bundle identifier")
endif()
foreach(_id IN LISTS ZEPHRA_BUS_ACCEPTED_CLIENT_BUNDLE_IDS)
  if(NOT _id MATCHES "^[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "ZEPHRA_BUS_ACCEPTED_CLIENT_BUNDLE_IDS: '${_id}' is not a bundle identifier")
  endif()
endforeach()
# Passed on as one string with ',' between the identifiers (',' never occurs in one).
string(REPLACE ";" "," _zephra_bus_ids_text "${ZEPHRA_BUS_ACCEPTED_CLIENT_BUNDLE_IDS}")
target_compile_definitions(zephra PUBLIC ZEPHRA_BUS_ACCEPTED_CLIENT_BUNDLE_IDS="${_zephra_bus_ids_text}")
