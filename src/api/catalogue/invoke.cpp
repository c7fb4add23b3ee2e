/*
 * Turns an operation's table row and a call's arguments into an HTTP request, sends it, and sorts
 * the answer by the row's answer kind. Invoke runs the two steps, BuildRequest and SendRequest, in
 * one go. Callers that must change the request first, for example to add a header, run them
 * separately. Failures travel in the returned status or result.
 */
#include <vector>

#include "api/catalogue/op.h"
#include "api/catalogue/path.h"
#include "api/catalogue/send.h"
#include "api/client.h"
#include "api/json_fields.h"

namespace vorn::api {

util::Result<net::HttpRequest> BuildRequest(const Client& client, OpId id, const Invocation& in) {
  const OpSpec& spec = Spec(id);
  const auto refuse = [&] {
    return util::Fail(std::string(spec.group) + "." + std::string(spec.name) +
                      ": arguments do not match the operation");
  };
  // Must come before the loop, which indexes spec.args by the position in in.args.
  if (in.args.size() != spec.args.size()) return refuse();
  std::vector<PathArg> pathArgs;
  std::optional<Query> query;
  // A copy, because a 'Q' argument may add a key and the caller's query is const.
  if (in.query != nullptr) query = *in.query;
  for (std::size_t i = 0; i < in.args.size(); ++i) {
    const char kind = spec.args[i];
    // 'I' takes an identifier and any other kind a text. With kinds "IQ", the arguments 7 and "x"
    // pass: 7 goes to the path and "x" becomes the query value under spec.query.
    if (in.args[i].isText != (kind != 'I')) return refuse();
    if (kind == 'Q') {
      if (!query) query.emplace();
      (*query)[std::string(spec.query)] = {std::string(in.args[i].text)};
    } else {
      pathArgs.push_back(in.args[i]);
    }
  }
  auto path = FormatPath(spec.path, pathArgs);
  if (!path) return util::Fail(path.error());

  const nlohmann::ordered_json emptyBody = nlohmann::ordered_json::object();
  const nlohmann::ordered_json* body = nullptr;
  // These kinds send {} when the caller gave no body; for other kinds a given body is ignored.
  if (spec.bodyKind == BodyKind::Record || spec.bodyKind == BodyKind::Json) {
    body = in.body != nullptr ? in.body : &emptyBody;
  }
  auto request = client.NewRequest(spec.method, *path, query ? &*query : nullptr, body);
  if (!request) return request;
  request->ctx = in.ctx;
  if (query) {
    // Only displayUrl gets the redacted values; the request itself was built from the real query.
    if (auto redacted = RedactedQuery(*query)) {
      request->displayUrl =
          joinURLPath(client.BaseURL(), *path) + "?" + net::EncodeUrlValues(*redacted);
    }
  }
  return request;
}

RawAnswer SendRequest(const Client& client, const net::HttpRequest& request, AnswerKind kind) {
  RawAnswer answer;
  if (kind == AnswerKind::None) {
    auto r = client.DoRequest(request);
    answer.response = std::move(r.response);
    answer.status = std::move(r.status);
    return answer;
  }
  auto r = client.DoRequest(request, answer.raw);
  answer.response = std::move(r.response);
  answer.status = std::move(r.status);
  // A failed call also stops here, with whatever was read still in raw, so an error body is not
  // parsed as JSON.
  if (!answer.status || kind == AnswerKind::Raw) return answer;
  auto json = ParseJson(answer.raw);
  answer.raw.clear();
  if (!json) {
    // The response stays set, so the caller can still see the answer that did not parse.
    answer.status = util::Fail(json.error());
  } else {
    answer.json = std::move(*json);
  }
  return answer;
}

RawAnswer Invoke(const Client& client, OpId id, const Invocation& in) {
  auto request = BuildRequest(client, id, in);
  // No response: nothing was sent.
  if (!request) return {std::nullopt, util::Fail(request.error()), {}, {}};
  return SendRequest(client, *request, Spec(id).answerKind);
}

util::Status CheckListAnswer(const nlohmann::json& json, std::string_view record) {
  // Null counts as empty: List::Decode then loops over no elements. The record name only serves
  // the error text.
  if (json.is_null() || json.is_array()) return util::Ok();
  return util::Fail("cannot decode " + JsonTypeName(json) + " into a " + std::string(record));
}

util::Status CheckMapAnswer(const nlohmann::json& json, std::string_view record) {
  if (json.is_null() || json.is_object()) return util::Ok();
  return util::Fail("cannot decode " + JsonTypeName(json) + " into a " + std::string(record));
}

}  // namespace vorn::api
