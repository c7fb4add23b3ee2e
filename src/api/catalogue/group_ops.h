#pragma once

// The generated part of every service group: one `Op` member per plain operation of the
// table (`DomainServiceOps`), and the group type itself for groups without hand-written
// calls (`using DomainService = DomainServiceOps`).

#include "api/catalogue/op.h"
#include "api/catalogue/records.h"

namespace vorn::api {

#include "api/catalogue/table_macros.h"

// Each group row closes the previous group's struct; this one opens the first.
struct CatalogueOpsBegin {
#define VORN_CONTAINER(Type, Field)
#define VORN_GROUP(Type, Field, Container, Count, Kind) \
  }                                                     \
  ;                                                     \
  struct Type##Ops : ServiceGroup {                     \
    using ServiceGroup::ServiceGroup;
#define VORN_OP(Group, Name, Method, Path, Args, Query, Body, Answer, Variant) \
  VORN_IF_PLAIN_##Variant(::vorn::api::Op<Answer, Query, Body, Args> Name{c, OpId::Group##_##Name};)
#include "api/catalogue/operations.inc"
#undef VORN_OP
#undef VORN_GROUP
#undef VORN_CONTAINER
};

#define VORN_ALIAS_GENERATED(Type) using Type = Type##Ops;
#define VORN_ALIAS_HANDWRITTEN(Type)
#define VORN_CONTAINER(Type, Field)
#define VORN_GROUP(Type, Field, Container, Count, Kind) VORN_ALIAS_##Kind(Type)
#define VORN_OP(Group, Name, Method, Path, Args, Query, Body, Answer, Variant)
#include "api/catalogue/operations.inc"
#undef VORN_OP
#undef VORN_GROUP
#undef VORN_CONTAINER
#undef VORN_ALIAS_GENERATED
#undef VORN_ALIAS_HANDWRITTEN

#include "api/catalogue/table_macros_end.h"

}  // namespace vorn::api
