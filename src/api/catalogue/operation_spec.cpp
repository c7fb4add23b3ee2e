/*
 * Expands the shared operations table twice, into one constant array of operations and one of
 * groups, and hands both out as spans. `Spec` uses an `OpId` as an index into the first array,
 * which holds only because the enum is expanded from the same table in the same order. The arrays
 * have static storage, so the spans stay valid after the call.
 */
#include "api/catalogue/operation_spec.h"

#include <array>

namespace vorn::api {
namespace {

// Each cell macro yields two initialisers, a kind and a text, which fill two neighbouring fields
// of `OpSpec`.
#define Q_NONE QueryKind::None, ""
#define Q_REC(R) QueryKind::Record, #R
#define Q_ARG(K) QueryKind::Argument, #K
#define B_NONE BodyKind::None, ""
#define B_REC(R) BodyKind::Record, #R
#define B_JSON BodyKind::Json, ""
#define B_FORM BodyKind::Form, ""
#define A_NONE AnswerKind::None, ""
#define A_ONE(R) AnswerKind::Record, #R
#define A_LIST(R) AnswerKind::List, #R
#define A_MAP(R) AnswerKind::Map, #R
#define A_RAW AnswerKind::Raw, ""
#define A_JSON AnswerKind::Json, ""
#define A_STREAM AnswerKind::Stream, ""

// `&(#Args)[2]` skips the two-character prefix of the cell's spelling: `P_II` becomes "II" and
// `V_PLAIN` becomes "PLAIN".
constexpr OpSpec kOperations[] = {
#define VORN_CONTAINER(Type, Field)
#define VORN_GROUP(Type, Field, Container, Count, Kind)
#define VORN_OP(Group, Name, Method, Path, Args, Query, Body, Answer, Variant) \
  {#Group, #Name, #Method, Path, &(#Args)[2], Query, Body, Answer, &(#Variant)[2]},
#include "api/catalogue/operations.inc"
#undef VORN_OP
#undef VORN_GROUP
#undef VORN_CONTAINER
};

// The table names containers as bare words; these macros turn them into strings. `#Type` and
// `#Field` are unaffected, since stringizing does not expand its operand.
#define CLIENT ""
#define Bastion "Bastion"
#define Capture "Capture"
#define Passwords "Passwords"
#define Secrets "Secrets"
constexpr GroupSpec kGroups[] = {
#define VORN_CONTAINER(Type, Field)
#define VORN_GROUP(Type, Field, Container, Count, Kind) {#Type, #Field, Container, Count},
#define VORN_OP(Group, Name, Method, Path, Args, Query, Body, Answer, Variant)
#include "api/catalogue/operations.inc"
#undef VORN_OP
#undef VORN_GROUP
#undef VORN_CONTAINER
};
#undef CLIENT
#undef Bastion
#undef Capture
#undef Passwords
#undef Secrets

}  // namespace

std::span<const OpSpec> Operations() {
  return kOperations;
}

std::span<const GroupSpec> Groups() {
  return kGroups;
}

}  // namespace vorn::api
