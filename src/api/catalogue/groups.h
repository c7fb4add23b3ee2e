/*
 * Builds the three structs that hold sub-groups by reading the operation table once for each.
 * Every pass expands the same group rows, but only the macro named after the current container
 * yields a field, so each struct gets just its own groups. The fields are constructed from the
 * client pointer kept in ServiceContainer, which therefore has to outlive nothing but must be set
 * before them.
 */
#pragma once

// Every service group of the client: the generated ones, those with hand-written calls,
// and the containers that hold sub-groups.

#include "api/catalogue/group_ops.h"
#include "api/catalogue/mesh_internal_client_service.h"
#include "api/catalogue/mesh_internal_node_service.h"
#include "api/catalogue/passwords_service.h"
#include "api/catalogue/secrets_change_request_service.h"
#include "api/catalogue/secrets_config_service.h"
#include "api/catalogue/user_service.h"
#include "api/connect_service.h"
#include "api/internal_cli_service.h"

namespace vorn::api {

// A client field that only holds groups.
class ServiceContainer {
 public:
  explicit ServiceContainer(Client* client) : c(client) {}
  // Each group inside holds the client's address, so a copy would go on sending through the first
  // client.
  ServiceContainer(const ServiceContainer&) = delete;
  ServiceContainer& operator=(const ServiceContainer&) = delete;

 protected:
  // A base class member, so it is set before the fields of the derived structs, whose initialisers
  // read it.
  Client* c;
};

// Empty in all three passes: groups directly in the client or under Passwords belong to none of
// these structs.
#define VORN_IN_CLIENT(Type, Field)
#define VORN_IN_Passwords(Type, Field)
#define VORN_CONTAINER(Type, Field)
// The VORN_IN_ macro is looked up when a row is expanded, so redefining those macros between
// passes is enough. A row with container Secrets becomes VORN_IN_Secrets(Type, Field), which is a
// field in the last pass and nothing in the others. A new container name in the table needs its
// own VORN_IN_ macro in each pass.
#define VORN_GROUP(Type, Field, Container, Count, Kind) VORN_IN_##Container(Type, Field)
#define VORN_OP(Group, Name, Method, Path, Args, Query, Body, Answer, Variant)

#define VORN_IN_Bastion(Type, Field) Type Field{c};
#define VORN_IN_Capture(Type, Field)
#define VORN_IN_Secrets(Type, Field)
struct BastionServices : ServiceContainer {
  using ServiceContainer::ServiceContainer;
#include "api/catalogue/operations.inc"
};
#undef VORN_IN_Bastion
#undef VORN_IN_Capture
#undef VORN_IN_Secrets

#define VORN_IN_Bastion(Type, Field)
#define VORN_IN_Capture(Type, Field) Type Field{c};
#define VORN_IN_Secrets(Type, Field)
struct CaptureServices : ServiceContainer {
  using ServiceContainer::ServiceContainer;
#include "api/catalogue/operations.inc"
};
#undef VORN_IN_Bastion
#undef VORN_IN_Capture
#undef VORN_IN_Secrets

#define VORN_IN_Bastion(Type, Field)
#define VORN_IN_Capture(Type, Field)
#define VORN_IN_Secrets(Type, Field) Type Field{c};
struct SecretsServices : ServiceContainer {
  using ServiceContainer::ServiceContainer;
#include "api/catalogue/operations.inc"
};
#undef VORN_IN_Bastion
#undef VORN_IN_Capture
#undef VORN_IN_Secrets

#undef VORN_OP
#undef VORN_GROUP
#undef VORN_CONTAINER
#undef VORN_IN_CLIENT
#undef VORN_IN_Passwords

}  // namespace vorn::api
