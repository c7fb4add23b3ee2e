#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::api {

// Every operation of the table, in table order: `OpId::DomainService_Get`.
enum class OpId : std::uint16_t {
#define VORN_CONTAINER(Type, Field)
#define VORN_GROUP(Type, Field, Container, Count, Kind)
#define VORN_OP(Group, Name, Method, Path, Args, Query, Body, Answer, Variant) Group##_##Name,
#include "api/catalogue/operations.inc"
#undef VORN_OP
#undef VORN_GROUP
#undef VORN_CONTAINER
};

// The number of operations in the table.
inline constexpr std::size_t kOperationCount = 0
#define VORN_CONTAINER(Type, Field)
#define VORN_GROUP(Type, Field, Container, Count, Kind)
#define VORN_OP(Group, Name, Method, Path, Args, Query, Body, Answer, Variant) +1
#include "api/catalogue/operations.inc"
#undef VORN_OP
#undef VORN_GROUP
#undef VORN_CONTAINER
    ;

enum class QueryKind : std::uint8_t { None, Record, Argument };
enum class BodyKind : std::uint8_t { None, Record, Json, Form };
enum class AnswerKind : std::uint8_t { None, Record, List, Map, Raw, Json, Stream };

// One row of the table.
struct OpSpec {
  std::string_view group;  // "DomainService"
  std::string_view name;   // "Get"
  std::string_view method;
  std::string_view path;  // "v1/domains/%d"
  std::string_view args;  // "I": one letter per argument (I, S, Q)
  QueryKind queryKind;
  std::string_view query;  // the record's name, or the key of a Q argument
  BodyKind bodyKind;
  std::string_view body;
  AnswerKind answerKind;
  std::string_view answer;   // the record's name
  std::string_view variant;  // "PLAIN", or the hand-written call's variant
};

// One group of the table.
struct GroupSpec {
  std::string_view type;       // "BastionNodeService"
  std::string_view field;      // "Node"
  std::string_view container;  // "Bastion", or empty for a field of the client
  int operations;              // as the group declares it
};

std::span<const OpSpec> Operations();
std::span<const GroupSpec> Groups();
inline const OpSpec& Spec(OpId id) {
  return Operations()[static_cast<std::size_t>(id)];
}

}  // namespace vorn::api
