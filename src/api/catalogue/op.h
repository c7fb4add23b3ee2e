#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/catalogue/operation_spec.h"
#include "api/list_options.h"
#include "api/response.h"
#include "util/context.h"
#include "util/error.h"

namespace vorn::api {

class Client;

// A service group: its operations and a reference back to the client that sends them.
class ServiceGroup {
 public:
  explicit ServiceGroup(Client* client) : c(client) {}
  ServiceGroup(const ServiceGroup&) = delete;
  ServiceGroup& operator=(const ServiceGroup&) = delete;

 protected:
  Client* c;
};

// One argument of an operation in call order: an identifier or a text.
struct PathArg {
  bool isText = false;
  std::int64_t id = 0;
  std::string_view text;

  static PathArg Id(std::int64_t v) { return {false, v, {}}; }
  static PathArg Text(std::string_view v) { return {true, 0, v}; }
};

// What a call hands to the generic sender.
struct Invocation {
  util::ContextPtr ctx;  // null: the request lives until it completes
  std::span<const PathArg> args;
  const Query* query = nullptr;  // the query record's keys; null: no query record
  const nlohmann::ordered_json* body = nullptr;
};

// The answer before it is turned into the operation's records.
struct RawAnswer {
  std::optional<Response> response;
  util::Status status;
  nlohmann::json json;  // answers read as JSON
  std::string raw;      // A_RAW answers
};

// Sends operation `id`: fills its path (texts as escaped segments; empty, "." and ".."
// refused), adds its query and body, authorises and checks the answer like every
// request of the client, and reads the answer as the table says.
RawAnswer Invoke(const Client& client, OpId id, const Invocation& in);

// An operation bound to a client; the typed calls below forward to `Call`.
class OpRef {
 public:
  OpRef(const Client* client, OpId id) : c_(client), id_(id) {}
  OpRef(const OpRef&) = delete;
  OpRef& operator=(const OpRef&) = delete;

  OpId Id() const { return id_; }
  const OpSpec& Spec() const { return api::Spec(id_); }
  RawAnswer Call(const Invocation& in) const { return Invoke(*c_, id_, in); }

 private:
  const Client* c_;
  OpId id_;
};

// Argument kinds of a typed call.
struct IdArg {
  using Type = std::int64_t;
  static PathArg Of(std::int64_t v) { return PathArg::Id(v); }
};
struct TextArg {
  using Type = std::string_view;
  static PathArg Of(std::string_view v) { return PathArg::Text(v); }
};
template <class... A>
struct Args {};

struct NoQuery {};
struct NoBody {};
// A JSON value passed through as the body or the answer.
using JsonValue = nlohmann::json;

// Answer kinds of a typed call: each names its result and how it is read.
struct NoAnswer {
  using Result = DoResult;
  static Result Decode(RawAnswer&& a) { return {std::move(a.response), std::move(a.status)}; }
};
struct RawBytes {
  using Result = CallResult<std::string>;
  static Result Decode(RawAnswer&& a) {
    if (!a.status) return {std::nullopt, std::move(a.response), std::move(a.status)};
    return {std::move(a.raw), std::move(a.response), util::Ok()};
  }
};
struct JsonAnswer {
  using Result = CallResult<nlohmann::json>;
  static Result Decode(RawAnswer&& a) {
    if (!a.status) return {std::nullopt, std::move(a.response), std::move(a.status)};
    return {std::move(a.json), std::move(a.response), util::Ok()};
  }
};

// Checks that `json` is an array (null: empty) or an object (null: empty) before the
// elements are read.
util::Status CheckListAnswer(const nlohmann::json& json, std::string_view record);
util::Status CheckMapAnswer(const nlohmann::json& json, std::string_view record);

template <class T>
struct One {
  using Element = T;
  using Result = CallResult<T>;
  static Result Decode(RawAnswer&& a) {
    if (!a.status) return {std::nullopt, std::move(a.response), std::move(a.status)};
    auto v = T::FromJson(a.json);
    if (!v) return {std::nullopt, std::move(a.response), util::Fail(v.error())};
    return {std::move(*v), std::move(a.response), util::Ok()};
  }
};

template <class T>
struct List {
  using Element = T;
  using Result = CallResult<std::vector<T>>;
  static Result Decode(RawAnswer&& a) {
    if (!a.status) return {std::nullopt, std::move(a.response), std::move(a.status)};
    if (auto st = CheckListAnswer(a.json, "list"); !st) {
      return {std::nullopt, std::move(a.response), std::move(st)};
    }
    std::vector<T> out;
    out.reserve(a.json.size());
    for (const auto& item : a.json) {
      auto v = T::FromJson(item);
      if (!v) return {std::nullopt, std::move(a.response), util::Fail(v.error())};
      out.push_back(std::move(*v));
    }
    return {std::move(out), std::move(a.response), util::Ok()};
  }
};

template <class T>
struct Map {
  using Element = T;
  using Result = CallResult<std::map<std::string, T>>;
  static Result Decode(RawAnswer&& a) {
    if (!a.status) return {std::nullopt, std::move(a.response), std::move(a.status)};
    if (auto st = CheckMapAnswer(a.json, "map"); !st) {
      return {std::nullopt, std::move(a.response), std::move(st)};
    }
    std::map<std::string, T> out;
    for (const auto& [key, item] : a.json.items()) {
      auto v = T::FromJson(item);
      if (!v) return {std::nullopt, std::move(a.response), util::Fail(v.error())};
      out.emplace(key, std::move(*v));
    }
    return {std::move(out), std::move(a.response), util::Ok()};
  }
};

namespace detail {
inline nlohmann::ordered_json BodyJson(const JsonValue& v) {
  return nlohmann::ordered_json(v);
}
template <class B>
nlohmann::ordered_json BodyJson(const B& b) {
  return b.ToJson();
}
}  // namespace detail

// A typed call: `client.Domain.Get(ctx, 42)`, `client.Domain.List(ctx, options)`,
// `client.Domain.Add(ctx, options)`; the context may be left out. Path arguments come
// first, then the query record (optional) and the body record.
template <class Answer, class QueryT, class BodyT, class ArgsT>
class Op;

template <class Answer, class QueryT, class BodyT, class... A>
class Op<Answer, QueryT, BodyT, Args<A...>> : public OpRef {
  static constexpr bool kQuery = !std::is_same_v<QueryT, NoQuery>;
  static constexpr bool kBody = !std::is_same_v<BodyT, NoBody>;
  using Ctx = util::ContextPtr;

  // Checked for every row when the client's groups are declared, so that a row whose
  // records do not fit its shape fails the build at once.
  static_assert(!kQuery || requires(const QueryT& q) {
    { q.ToQuery() } -> std::same_as<Query>;
  });
  static_assert(!kBody || std::is_same_v<BodyT, JsonValue> || requires(const BodyT& b) {
    { b.ToJson() } -> std::same_as<nlohmann::ordered_json>;
  });
  static_assert(std::is_same_v<Answer, NoAnswer> || std::is_same_v<Answer, RawBytes> ||
                std::is_same_v<Answer, JsonAnswer> ||
                requires(const nlohmann::json& j) { {Answer::Element::FromJson(j)}; });

 public:
  using Result = typename Answer::Result;
  using OpRef::OpRef;

  Result operator()(const Ctx& ctx, typename A::Type... a) const requires(!kQuery && !kBody) {
    return send(ctx, {A::Of(a)...}, nullptr, nullptr);
  }
  Result operator()(typename A::Type... a) const requires(!kQuery && !kBody) {
    return send(nullptr, {A::Of(a)...}, nullptr, nullptr);
  }

  Result operator()(const Ctx& ctx, typename A::Type... a, const QueryT& q = {}) const
      requires(kQuery && !kBody) {
    Query query = q.ToQuery();
    return send(ctx, {A::Of(a)...}, &query, nullptr);
  }
  Result operator()(typename A::Type... a, const QueryT& q = {}) const requires(kQuery && !kBody) {
    return (*this)(Ctx(), a..., q);
  }

  Result operator()(const Ctx& ctx, typename A::Type... a, const BodyT& b) const
      requires(!kQuery && kBody) {
    nlohmann::ordered_json body = detail::BodyJson(b);
    return send(ctx, {A::Of(a)...}, nullptr, &body);
  }
  Result operator()(typename A::Type... a, const BodyT& b) const requires(!kQuery && kBody) {
    return (*this)(Ctx(), a..., b);
  }

  Result operator()(const Ctx& ctx, typename A::Type... a, const QueryT& q, const BodyT& b) const
      requires(kQuery&& kBody) {
    Query query = q.ToQuery();
    nlohmann::ordered_json body = detail::BodyJson(b);
    return send(ctx, {A::Of(a)...}, &query, &body);
  }
  Result operator()(typename A::Type... a, const QueryT& q, const BodyT& b) const
      requires(kQuery&& kBody) {
    return (*this)(Ctx(), a..., q, b);
  }

 private:
  Result send(const Ctx& ctx, std::array<PathArg, sizeof...(A)> args, const Query* query,
              const nlohmann::ordered_json* body) const {
    return Answer::Decode(Call({ctx, args, query, body}));
  }
};

}  // namespace vorn::api
