/*
 * Lists a client's groups and operations by pairing the table's specs with the live objects inside
 * that client. The table is expanded three times: into one accessor function per group, into the
 * group entries, and into an array of operation addresses. Specs and objects are matched by
 * position alone, so Groups() and Operations() must keep the table's row order. The entries point
 * into the client and are valid only as long as it is.
 */
#include <string>
#include <vector>

#include "api/client.h"

namespace vorn::api {
namespace {

// A group in a container gives "Secrets.X" for field X, one directly in the client just "X".
std::string GroupPath(const GroupSpec& g) {
  return g.container.empty() ? std::string(g.field)
                             : std::string(g.container) + "." + std::string(g.field);
}

// Operation specs name their group by type, so the path has to be searched for. An unknown type is
// returned unchanged.
std::string GroupPath(std::string_view type) {
  for (const GroupSpec& g : Groups()) {
    if (g.type == type) return GroupPath(g);
  }
  return std::string(type);
}

// Where each group lives in a client; the compiler checks every path against the
// client's fields.
#define VORN_PATH_CLIENT(c) (c)
#define VORN_PATH_Bastion(c) (c).Bastion
#define VORN_PATH_Capture(c) (c).Capture
#define VORN_PATH_Passwords(c) (c).Passwords
#define VORN_PATH_Secrets(c) (c).Secrets
#define VORN_CONTAINER(Type, Field)
// For a group X in Bastion with field F, this defines Group_X(c), returning (c).Bastion.F.
#define VORN_GROUP(Type, Field, Container, Count, Kind) \
  const Type& Group_##Type(const Client& c) {           \
    return VORN_PATH_##Container(c).Field;              \
  }
#define VORN_OP(Group, Name, Method, Path, Args, Query, Body, Answer, Variant)
#include "api/catalogue/operations.inc"
#undef VORN_OP
#undef VORN_GROUP
#undef VORN_CONTAINER

}  // namespace

std::vector<Client::GroupEntry> Client::ListGroups() const {
  std::vector<GroupEntry> out;
  out.reserve(Groups().size());
  std::size_t i = 0;
#define VORN_CONTAINER(Type, Field)
// The counter moves once per group row, in step with Groups().
#define VORN_GROUP(Type, Field, Container, Count, Kind)                        \
  out.push_back({&Groups()[i], GroupPath(Groups()[i]), &Group_##Type(*this)}); \
  ++i;
#define VORN_OP(Group, Name, Method, Path, Args, Query, Body, Answer, Variant)
#include "api/catalogue/operations.inc"
#undef VORN_OP
#undef VORN_GROUP
#undef VORN_CONTAINER
  return out;
}

std::vector<Client::OperationEntry> Client::ListOperations() const {
// Plain operations have an Op member whose address can be taken. The other variants have none, but
// must still yield nullptr to hold their place in the array. A new variant needs a line here, or
// its rows do not compile.
#define VORN_ADDR_V_PLAIN(Group, Name) &Group_##Group(*this).Name,
#define VORN_ADDR_V_VERSION2(Group, Name) nullptr,
#define VORN_ADDR_V_USAGE_LIMIT(Group, Name) nullptr,
#define VORN_ADDR_V_MESH_FILTER(Group, Name) nullptr,
#define VORN_ADDR_V_CONDITIONAL(Group, Name) nullptr,
#define VORN_ADDR_V_ENROL(Group, Name) nullptr,
#define VORN_ADDR_V_FORM(Group, Name) nullptr,
#define VORN_ADDR_V_RAW_DOWNLOAD(Group, Name) nullptr,
#define VORN_ADDR_V_EVENT_STREAM(Group, Name) nullptr,
#define VORN_ADDR_V_ACTION(Group, Name) nullptr,
#define VORN_CONTAINER(Type, Field)
#define VORN_GROUP(Type, Field, Container, Count, Kind)
#define VORN_OP(Group, Name, Method, Path, Args, Query, Body, Answer, Variant) \
  VORN_ADDR_##Variant(Group, Name)
  // In table order, like `Operations()`.
  const OpRef* const objects[] = {
#include "api/catalogue/operations.inc"
  };
#undef VORN_OP
#undef VORN_GROUP
#undef VORN_CONTAINER
  // Checks the count, not the order.
  static_assert(std::size(objects) == kOperationCount);

  std::vector<OperationEntry> out;
  out.reserve(std::size(objects));
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    const OpSpec& spec = Operations()[i];
    // The object is null for the variants without an Op member, so users of the entry must check
    // it.
    out.push_back({&spec, GroupPath(spec.group) + "." + std::string(spec.name), objects[i]});
  }
  return out;
}

}  // namespace vorn::api
