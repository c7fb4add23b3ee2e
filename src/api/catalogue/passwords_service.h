#pragma once

#include "api/catalogue/group_ops.h"

namespace vorn::api {

// The password vault: a group with operations of its own that also holds the groups of
// folders, passwords and the user's key.
class PasswordsService : public PasswordsServiceOps {
 public:
  using PasswordsServiceOps::PasswordsServiceOps;

#define VORN_IN_CLIENT(Type, Field)
#define VORN_IN_Bastion(Type, Field)
#define VORN_IN_Capture(Type, Field)
#define VORN_IN_Secrets(Type, Field)
#define VORN_IN_Passwords(Type, Field) Type Field{c};
#define VORN_CONTAINER(Type, Field)
#define VORN_GROUP(Type, Field, Container, Count, Kind) VORN_IN_##Container(Type, Field)
#define VORN_OP(Group, Name, Method, Path, Args, Query, Body, Answer, Variant)
#include "api/catalogue/operations.inc"
#undef VORN_OP
#undef VORN_GROUP
#undef VORN_CONTAINER
#undef VORN_IN_CLIENT
#undef VORN_IN_Bastion
#undef VORN_IN_Capture
#undef VORN_IN_Secrets
#undef VORN_IN_Passwords
};

}  // namespace vorn::api
