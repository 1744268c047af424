# Deployment settings: compiled in, never read at run time. One preset per deployment.
set(QV_WEB_DOMAIN "quorvale.example" CACHE STRING
  "The product's web domain; the page may reach https sub-domains of it")
set(QV_PARAM_HOST "api.quorvale.example" CACHE STRING
  "Host (and optional :port) of the parameter service")
set(QV_UPDATE_URL "https://www.quorvale.example/qv.json" CACHE STRING
  "The update endpoint")
set(QV_UPDATE_PUBKEY "" CACHE STRING
  "The update public key: Base64 of the two lines of a minisign public-key file")
option(QV_UPDATE_REQUIRE_VERSION_IN_COMMENT
  "Refuse an update whose signed trusted comment does not name the offered version (for signing tools that write it there)"
  OFF)
option(QV_OFFLINE_PLAY
  "Start the installed game when the parameter service cannot be reached; OFF for a studio that requires the newest version" ON)
set(QV_EXTRA_CA_FILE "" CACHE FILEPATH
  "Demo and test builds only: a PEM file of extra trust anchors for the launcher's HTTPS requests")

if(QV_EXTRA_CA_FILE AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT QV_ALLOW_EXTRA_CA_IN_RELEASE)
  message(FATAL_ERROR "A release build carries no extra trust anchors")
endif()

if(QV_UPDATE_REQUIRE_VERSION_IN_COMMENT)
  set(QV_UPDATE_REQUIRE_VERSION_IN_COMMENT_VALUE true)
else()
  set(QV_UPDATE_REQUIRE_VERSION_IN_COMMENT_VALUE false)
endif()

set(QV_EXTRA_CA_PEM "")
if(QV_EXTRA_CA_FILE)
  file(READ "${QV_EXTRA_CA_FILE}" QV_EXTRA_CA_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QV_EXTRA_CA_FILE}")
endif()
