# Server RPC client: JSON-RPC transport, address normalisation, session calls, avatars.
tessal_library(tessal_rpc
  SOURCES
    services/rpc/client.cpp
    services/rpc/url.cpp
    services/rpc/session.cpp
    services/rpc/avatar.cpp
  DEPS tessal_core_base
  PKG libcurl
)
